// The settings dialog's form: what it loads, what each tab saves and the live stream tuning. It lives
// as long as the main window, so closing the dialog neither saves nor discards an edit.
import { errorText, type Json } from "../../lib/commands";
import {
  appActions,
  builtinHotkeys,
  loadHotkeys,
  normalizeHotkey,
  readBinding,
  type HotkeyBinding,
} from "../../lib/hotkeys";
import { DISCONNECTED, type UiStore } from "../../lib/store.svelte";

export type SettingsTab = "broker" | "orders" | "app-hotkeys" | "trade-hotkeys" | "debug";

export const tradeActions: readonly string[] = [
  "limit_buy", "limit_sell", "market_buy", "market_sell", "close_position", "close_half",
];

/** The app actions in the order the App Keys tab lists them. */
export const appActionChoices: readonly string[] = [
  "connect", "disconnect", "toggle_orders", "toggle_locates", "toggle_detached", "toggle_compact",
  "toggle_aot", "toggle_depth", "refresh", "help", "config", "close",
];

export const DEFAULT_LOG_FILE = "./kestrix2-debug.log";
/** The keyring's failure that a market-data settings save reports beside its success, if any. */
export function keyringErrorOf(answer: unknown): string | null {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return null;
  const text = (answer as Record<string, unknown>).keyringError;
  return typeof text === "string" ? text : null;
}

/** Whether that failure leaves the key perhaps stored after all (the keyring may still make the change). */
export function keyMayBeStored(answer: unknown): boolean {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return false;
  return (answer as Record<string, unknown>).apiKeyMayBeStored === true;
}

/** What the back end says the keyring holds of a secret. */
export type SecretState = "stored" | "none" | "unknown";

/** What a save does with a secret: nothing, store the field's text, or remove the stored one. */
export type SecretAction = "keep" | "replace" | "delete";

/** A secret field as loaded: what it showed and what the keyring holds. */
interface SecretSeen {
  shown: string;
  state: SecretState;
  why: string | null;
}

function secretSeen(text: unknown, state: unknown, why: unknown): SecretSeen {
  const shown = str(text);
  if (state === "unknown") {
    // Nothing is shown for a secret that could not be read; left empty, it is kept.
    return { shown: "", state, why: typeof why === "string" ? why : null };
  }
  if (state === "stored" || state === "none") return { shown, state, why: null };
  // A back end that names no state shows a stored secret as non-empty text.
  return { shown, state: shown === "" ? "none" : "stored", why: null };
}

/** A field left as it was loaded keeps the secret; emptied, it deletes it; other text replaces it. */
export function secretAction(field: string, seen: SecretSeen): SecretAction {
  if (field === seen.shown) return "keep";
  return field === "" ? "delete" : "replace";
}

/** The line shown under a secret field whose stored value could not be read, or null. */
function unknownNote(seen: SecretSeen): string | null {
  if (seen.state !== "unknown") return null;
  const why = seen.why ? ` (${seen.why})` : "";
  return `Not known whether one is stored: the keyring could not be read${why}. Left empty, it is kept.`;
}

export const NOT_LOADED = "settings were never loaded from the back end, nothing was saved";

/** Seconds at or above this are the back end's way of saying "never". */
const DISABLED_SECS = 1_000_000_000;

export interface HotkeyRow {
  key: string;
  action: string;
  quantity: number | null;
  price_offset: number | null;
}

export interface FormDeps {
  store: UiStore;
  /** Runs the callback once after the delay. */
  after(ms: number, cb: () => void): void;
  /** Local time of day, for the "applied at" text. */
  timeOfDay(): string;
}

function str(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}
function flag(v: unknown): boolean {
  return v === true;
}
function numOr(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}
function numOrNull(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}
function obj(v: unknown): Json {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {};
}
/** An emptied number field holds none, which counts as 0 where a number must be sent. */
function wholeAtLeast(v: number | null, min: number): number {
  const n = typeof v === "number" && Number.isFinite(v) ? Math.floor(v) : 0;
  return Math.max(n, min);
}

export class SettingsForm {
  tab = $state<SettingsTab>("broker");

  broker_type = $state("dxtrade");
  base_url = $state("");
  username = $state("");
  password = $state("");
  gateway_address = $state("");
  client_id = $state<number | null>(null);
  account_id = $state("");
  allow_live = $state(false);
  auto_connect_broker = $state(false);
  auto_reconnect = $state(false);
  debug_log_file = $state("");
  // Kept as loaded so that saving the login does not clear a theme chosen elsewhere.
  private theme: string | null = null;

  marketDataSource = $state("ibkr");
  remote = $state("");
  apiKey = $state("");
  quicUrl = $state("");
  tunnelQuicUrl = $state("");
  tunnelIbkrHost = $state("");
  protocol = $state("quic");
  brokerTunnel = $state(false);
  luldEnabled = $state(false);
  showL2Stats = $state(true);

  default_order_type = $state("limit");
  default_quantity = $state<number | null>(1);
  default_tif = $state("DAY");
  default_price_offset = $state<number | null>(0);
  close_order_type = $state("limit");
  close_price_offset = $state<number | null>(0);

  appRows = $state<HotkeyRow[]>([]);
  tradeRows = $state<HotkeyRow[]>([]);

  keepaliveSecs = $state<number | null>(0);
  httpRefreshSecs = $state<number | null>(0);
  periodicLogSecs = $state<number | null>(30);
  wireLog = $state(true);
  reuseHttpSession = $state(false);
  reuseTrackingId = $state(false);

  saving = $state(false);
  status = $state("");
  tuningStatus = $state("");
  showPassword = $state(false);
  showApiKey = $state(false);

  // The secrets as loaded, which tell an edit from a field left alone.
  usernameSeen = $state<SecretSeen>({ shown: "", state: "none", why: null });
  passwordSeen = $state<SecretSeen>({ shown: "", state: "none", why: null });
  apiKeySeen = $state<SecretSeen>({ shown: "", state: "none", why: null });

  get usernameNote(): string | null {
    return unknownNote(this.usernameSeen);
  }
  get passwordNote(): string | null {
    return unknownNote(this.passwordSeen);
  }
  get apiKeyNote(): string | null {
    return unknownNote(this.apiKeySeen);
  }

  // What has been loaded: a save never writes fields that the back end did not fill first.
  configLoaded = false;
  l2Loaded = false;
  ordersLoaded = false;
  hotkeysLoaded = false;

  private readonly deps: FormDeps;
  private statusSeq = 0;
  private loading: Promise<void> | null = null;

  constructor(deps: FormDeps) {
    this.deps = deps;
    this.showL2Stats = deps.store.showL2Stats;
  }

  private get c() {
    return this.deps.store.commands;
  }

  /** At mount: the login and connection, then the market-data settings. A load under way is shared. */
  load(): Promise<void> {
    this.loading ??= this.loadOnce().finally(() => {
      this.loading = null;
    });
    return this.loading;
  }

  private async loadOnce(): Promise<void> {
    if (!this.configLoaded) {
      try {
        this.applyConfig(await this.c.getConfig());
        this.configLoaded = true;
      } catch {
        // The fields keep what they hold; the load is tried again when the dialog opens.
      }
    }
    if (!this.l2Loaded) {
      try {
        this.applyL2(await this.c.getL2Settings());
        this.l2Loaded = true;
      } catch {
        // As above.
      }
    }
  }

  private applyConfig(answer: unknown): void {
    const r = obj(answer);
    this.broker_type = str(r.broker_type, "dxtrade") || "dxtrade";
    this.base_url = str(r.base_url);
    this.applyLogin(r);
    this.gateway_address = str(r.gateway_address);
    this.client_id = numOrNull(r.client_id);
    this.account_id = str(r.account_id);
    this.allow_live = flag(r.allow_live);
    this.auto_connect_broker = flag(r.auto_connect_broker);
    this.auto_reconnect = flag(r.auto_reconnect);
    this.debug_log_file = str(r.debug_log_file, DEFAULT_LOG_FILE);
    this.theme = typeof r.theme === "string" ? r.theme : null;
  }

  /** `only` picks the secrets to take: by default, both. */
  private applyLogin(r: Json, only: (seen: SecretSeen, field: string) => boolean = () => true): void {
    const why = typeof r.keyring_error === "string" ? r.keyring_error : null;
    if (only(this.usernameSeen, this.username)) {
      this.usernameSeen = secretSeen(r.username, r.username_state, why);
      this.username = this.usernameSeen.shown;
    }
    if (only(this.passwordSeen, this.password)) {
      this.passwordSeen = secretSeen(r.password, r.password_state, why);
      this.password = this.passwordSeen.shown;
    }
  }

  private applyApiKey(r: Json): void {
    this.apiKeySeen = secretSeen(r.api_key, r.api_key_state, r.api_key_error);
    this.apiKey = this.apiKeySeen.shown;
  }

  /**
   * Reads again the secrets the keyring could not read, so that one that has recovered shows what it
   * holds. A field typed into meanwhile keeps what was typed.
   */
  async rereadUnknownSecrets(): Promise<void> {
    const unread = (seen: SecretSeen, field: string) => seen.state === "unknown" && field === seen.shown;
    if (unread(this.usernameSeen, this.username) || unread(this.passwordSeen, this.password)) {
      try {
        this.applyLogin(obj(await this.c.getConfig()), unread);
      } catch {
        // The notes stay: still not known.
      }
    }
    if (unread(this.apiKeySeen, this.apiKey)) {
      try {
        const r = obj(await this.c.getL2Settings());
        if (unread(this.apiKeySeen, this.apiKey)) this.applyApiKey(r);
      } catch {
        // As above.
      }
    }
  }

  /**
   * Saves the general settings with the login. A failed save may have left the keyring other than
   * the fields say, so they show what it holds again, read back from it; the error stays the news.
   */
  private async saveConfig(): Promise<void> {
    try {
      await this.c.saveConfig(this.configPayload());
    } catch (e) {
      try {
        this.applyLogin(obj(await this.c.getConfig()));
      } catch {
        // The fields keep what was typed; the error below says the save failed.
      }
      throw e;
    }
    this.loginSaved();
  }

  private applyL2(answer: unknown): void {
    const r = obj(answer);
    this.marketDataSource = str(r.market_data_source, "ibkr") || "ibkr";
    this.remote = str(r.remote);
    this.applyApiKey(r);
    this.quicUrl = str(r.quic_url);
    this.tunnelQuicUrl = str(r.tunnel_quic_url);
    this.tunnelIbkrHost = str(r.tunnel_ibkr_host);
    this.protocol = str(r.protocol, "quic") || "quic";
    this.brokerTunnel = flag(r.broker_tunnel);
    this.luldEnabled = flag(r.luld_enabled);
  }

  async showTab(tab: SettingsTab): Promise<void> {
    this.tab = tab;
    if (tab === "orders" && !this.ordersLoaded) await this.loadOrders();
    else if ((tab === "app-hotkeys" || tab === "trade-hotkeys") && !this.hotkeysLoaded) await this.loadHotkeyRows();
    else if (tab === "debug") await this.loadTunables();
  }

  private async loadOrders(): Promise<void> {
    try {
      const r = obj(await this.c.getOrderSettings());
      this.default_order_type = str(r.default_order_type, "limit");
      this.default_quantity = numOr(r.default_quantity, 1);
      this.default_tif = str(r.default_tif, "DAY");
      this.default_price_offset = numOr(r.default_price_offset, 0);
      this.close_order_type = str(r.close_order_type, "limit");
      this.close_price_offset = numOr(r.close_price_offset, 0);
      this.ordersLoaded = true;
    } catch {
      // Tried again on the next visit.
    }
  }

  private async loadHotkeyRows(): Promise<void> {
    let answer: unknown;
    try {
      answer = await this.c.getHotkeys();
    } catch {
      return;
    }
    if (!Array.isArray(answer)) return;
    const loaded = answer.map(readBinding).filter((b): b is HotkeyBinding => b !== null);
    const row = (b: HotkeyBinding): HotkeyRow => ({
      key: b.key,
      action: b.action,
      quantity: b.quantity ?? null,
      price_offset: b.price_offset ?? null,
    });
    const named = new Set(loaded.map((b) => b.action));
    const app = loaded.filter((b) => appActions.includes(b.action));
    const builtins = builtinHotkeys.filter((b) => appActions.includes(b.action) && !named.has(b.action));
    this.appRows = [...app, ...builtins].map(row);
    this.tradeRows = loaded.filter((b) => tradeActions.includes(b.action)).map(row);
    this.hotkeysLoaded = true;
  }

  async loadTunables(): Promise<void> {
    try {
      const r = obj(await this.c.dxtradeGetTunables());
      const secs = (v: unknown) => {
        const n = numOr(v, 0);
        return n > DISABLED_SECS ? 0 : n;
      };
      this.keepaliveSecs = secs(r.keepalive_secs);
      this.httpRefreshSecs = secs(r.http_refresh_secs);
      this.periodicLogSecs = numOr(r.periodic_log_secs, 30);
      this.wireLog = flag(r.wire_log_enabled);
      this.reuseHttpSession = flag(r.reuse_http_session);
      this.reuseTrackingId = flag(r.reuse_tracking_id);
      this.tuningStatus =
        `loaded keepalive=${this.keepaliveSecs}s http_refresh=${this.httpRefreshSecs}s ` +
        `log=${this.periodicLogSecs}s wire=${this.wireLog} reuse_http=${this.reuseHttpSession} ` +
        `reuse_track=${this.reuseTrackingId}`;
    } catch (e) {
      this.tuningStatus = `load failed: ${errorText(e)}`;
    }
  }

  /** One setter after the other; the first failure stops the rest. */
  async applyTunables(): Promise<void> {
    const c = this.c;
    try {
      await c.dxtradeSetKeepaliveSecs(wholeAtLeast(this.keepaliveSecs, 0));
      await c.dxtradeSetHttpRefreshSecs(wholeAtLeast(this.httpRefreshSecs, 0));
      await c.dxtradeSetPeriodicLogSecs(wholeAtLeast(this.periodicLogSecs, 1));
      await c.dxtradeSetWireLog(this.wireLog);
      await c.dxtradeSetReuseHttpSession(this.reuseHttpSession);
      await c.dxtradeSetReuseTrackingId(this.reuseTrackingId);
      this.tuningStatus = `applied at ${this.deps.timeOfDay()}`;
    } catch (e) {
      this.tuningStatus = `apply failed: ${errorText(e)}`;
    }
  }

  addAppRow(): void {
    this.appRows = [...this.appRows, { key: "", action: "connect", quantity: null, price_offset: null }];
  }
  addTradeRow(): void {
    this.tradeRows = [...this.tradeRows, { key: "", action: "limit_buy", quantity: null, price_offset: null }];
  }
  removeAppRow(i: number): void {
    this.appRows = this.appRows.filter((_, j) => j !== i);
  }
  removeTradeRow(i: number): void {
    this.tradeRows = this.tradeRows.filter((_, j) => j !== i);
  }

  configPayload(): Json {
    const config: Json = {
      broker_type: this.broker_type,
      base_url: this.base_url,
      username: this.username,
      password: this.password,
      gateway_address: this.gateway_address,
      client_id: this.client_id,
      account_id: this.account_id,
      allow_live: this.allow_live,
      auto_connect_broker: this.auto_connect_broker,
      auto_reconnect: this.auto_reconnect,
      debug_log_file: this.debug_log_file,
      username_action: secretAction(this.username, this.usernameSeen),
      password_action: secretAction(this.password, this.passwordSeen),
    };
    if (this.theme !== null) config.theme = this.theme;
    return config;
  }

  /** After a save the keyring holds what the fields hold, so they count as loaded again. */
  private loginSaved(): void {
    const seen = (field: string): SecretSeen => ({ shown: field, state: field === "" ? "none" : "stored", why: null });
    if (secretAction(this.username, this.usernameSeen) !== "keep") this.usernameSeen = seen(this.username);
    if (secretAction(this.password, this.passwordSeen) !== "keep") this.passwordSeen = seen(this.password);
  }

  hotkeyPayload(): Json[] {
    return [...this.appRows, ...this.tradeRows]
      .filter((r) => r.key.trim() !== "")
      .map((r) => ({
        key: normalizeHotkey(r.key),
        action: r.action,
        quantity: numOrNull(r.quantity),
        price_offset: numOrNull(r.price_offset),
      }));
  }

  /** Loads a tab's save needs that never arrived; false when they still have not. */
  private async ready(tab: SettingsTab): Promise<boolean> {
    if (tab === "broker" || tab === "debug") {
      await this.load();
      return this.configLoaded && (tab === "debug" || this.l2Loaded);
    }
    if (tab === "orders") return this.ordersLoaded;
    return this.hotkeysLoaded;
  }

  async save(): Promise<void> {
    const { store } = this.deps;
    const c = this.c;
    const tab = this.tab;
    this.saving = true;
    this.status = "";
    const seq = ++this.statusSeq;
    try {
      if (!(await this.ready(tab))) throw NOT_LOADED;
      if (tab === "broker") {
        await this.saveConfig();
        store.brokerType = this.broker_type;
        const apiKeyAction = secretAction(this.apiKey, this.apiKeySeen);
        const l2 = await c.saveL2Settings({
          remote: this.remote,
          apiKey: this.apiKey,
          apiKeyAction,
          protocol: this.protocol,
          quicUrl: this.quicUrl,
          tunnelQuicUrl: this.tunnelQuicUrl,
          tunnelIbkrHost: this.tunnelIbkrHost,
          brokerTunnel: this.brokerTunnel,
          luldEnabled: this.luldEnabled,
          marketDataSource: this.marketDataSource,
        });
        store.setShowL2Stats(this.showL2Stats);
        const keyring = keyringErrorOf(l2);
        if (keyring !== null) {
          // The settings are stored; the key is not, or not known to be, and the user must know. The
          // field still counts as edited, so saving again tries again.
          this.status = keyMayBeStored(l2)
            ? `Error: settings saved, but it is not known whether the API key was stored: ${keyring}`
            : `Error: settings saved, but the API key was not stored: ${keyring}`;
          return;
        }
        if (apiKeyAction !== "keep") {
          this.apiKeySeen = { shown: this.apiKey, state: this.apiKey === "" ? "none" : "stored", why: null };
        }
        // A failed connect's advice (save the login first, say) no longer holds once this is saved.
        if (!store.brokerConnected && store.brokerStatus.startsWith("Error")) store.brokerStatus = DISCONNECTED;
      } else if (tab === "orders") {
        await c.saveOrderSettings({
          default_order_type: this.default_order_type,
          default_quantity: numOr(this.default_quantity, 0),
          default_tif: this.default_tif,
          default_price_offset: numOr(this.default_price_offset, 0),
          close_order_type: this.close_order_type,
          close_price_offset: numOr(this.close_price_offset, 0),
        });
      } else if (tab === "debug") {
        await this.saveConfig();
      } else {
        await c.saveHotkeys(this.hotkeyPayload());
        await loadHotkeys(c);
      }
      this.status = "Saved";
      this.deps.after(2000, () => {
        if (this.statusSeq === seq && this.status === "Saved") this.status = "";
      });
    } catch (e) {
      this.status = `Error: ${errorText(e)}`;
    } finally {
      this.saving = false;
    }
  }
}
