// The page's store: everything the page knows about the back end, one store per window. Payloads are
// kept as $state.raw and always replaced whole, so one change is one notification to the views.
import { settleCloses, type PendingClose } from "./closes";
import { createCommands, errorText, type Bridge, type Commands } from "./commands";
import { recordCloseBases, type CloseBases, type HeldPrices } from "./pnl";
import type {
  AppState,
  ClassifiedTrade,
  CompanyInfoData,
  DepthUpdatePayload,
  LuldBands,
  Order,
  ShortLocateRequest,
  TradeSide,
  TradeUpdatePayload,
} from "./payloads";

/** Display-frame callbacks: one request per pending flush, cancellable. */
export interface FrameScheduler {
  request(callback: () => void): number;
  cancel(id: number): void;
}

/** A figure that shows in frames of its own; see `UiStore.newestInFrameOfItsOwn`. */
export interface OwnFrameFigure<T> {
  post(value: T): void;
  dispose(): void;
}

/** The part of the web view's local storage the store uses. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface StoreDeps {
  bridge: Bridge;
  frames: FrameScheduler;
  storage: KeyValueStorage;
  /** Epoch milliseconds. */
  now: () => number;
  /** Runs the callback once after the delay. */
  after: (ms: number, callback: () => void) => void;
  console: Pick<Console, "log" | "error">;
}

export const STORAGE_KEYS = {
  showExchanges: "kestrix2-show-exchanges",
  showPriceColors: "kestrix2-show-price-colors",
  l2Stats: "kestrix2-l2-stats",
  lastSymbol: "kestrix2-last-symbol",
} as const;

export const TRADE_LIST_LIMIT = 200;
/** Frames the tape waits behind new snapshots and other changes before its trades go anyway. */
export const TRADE_WAIT = 3;
/** Frames a change outside the ladder and the tape waits for a frame of its own before it goes anyway. */
export const OWN_FRAME_WAIT = 30;
export const RECONNECT_DELAY_MS = 3000;
export const DISCONNECTING = "Disconnecting...";
/** The status of a disconnect the trader asked for. */
export const DISCONNECTED = "Disconnected";
/** The market-data status while the session's feed is lost. */
export const FEED_LOST = "feed lost";

type DataLevel = "l1" | "l2";

function text(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

function record(v: unknown): Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

/** "l1" only when the payload says so; anything else, or nothing, is level 2. */
function levelOf(v: unknown): DataLevel {
  return v === "l1" ? "l1" : "l2";
}

/** The side of a trade against the depth snapshot on screen when it arrived. */
export function classifyTrade(trade: TradeUpdatePayload, depth: DepthUpdatePayload | null): TradeSide {
  const price = num(trade.price);
  if (price === null || depth === null) return "neutral";
  const ask = num(depth.best_ask);
  const bid = num(depth.best_bid);
  // Ask first: in a crossed book a price at or through both sides counts as a buy.
  if (ask !== null && price >= ask) return "buy";
  if (bid !== null && price <= bid) return "sell";
  return "neutral";
}

/**
 * Key of an order in the session's orders: its permanent id where the broker gives one (there order
 * ids repeat across clients and sessions), else its chain id, else its order id, as text.
 */
export function orderKey(order: Order): string | null {
  const perm = order.permId;
  if (perm !== undefined && perm !== null && String(perm) !== "") return `perm:${String(perm)}`;
  const chain = order.orderChainId;
  if (chain !== undefined && chain !== null && String(chain) !== "") return String(chain);
  const id = order.orderId;
  if (id !== undefined && id !== null && String(id) !== "") return String(id);
  return null;
}

function orderTime(order: Order): string {
  const t = text(order.transactionTime);
  if (t) return t;
  return text(order.issueTime) ?? "";
}

export class UiStore {
  brokerConnected = $state.raw(false);
  brokerAccount = $state.raw<string | null>(null);
  brokerStatus = $state.raw("Disconnected");
  orderError = $state.raw<string | null>(null);
  tradingState = $state.raw<AppState | null>(null);
  l2Connected = $state.raw(false);
  l2Symbol = $state.raw<string | null>(null);
  /** The symbol the toolbar is changing to, while that change is under way. */
  symbolChange = $state.raw<string | null>(null);
  l2Protocol = $state.raw<string | null>(null);
  l2Status = $state.raw("Disconnected");
  /** The session's source has stopped feeding it: what is on screen no longer moves with the market. */
  l2Stale = $state.raw(false);
  depthData = $state.raw<DepthUpdatePayload | null>(null);
  trades = $state.raw<ClassifiedTrade[]>([]);
  companyInfo = $state.raw<CompanyInfoData | null>(null);
  dataLevel = $state.raw<DataLevel | null>(null);
  depthStatus = $state.raw<string | null>(null);
  luldData = $state.raw<LuldBands | null>(null);
  borrowStatus = $state.raw<"ETB" | "HTB" | null>(null);
  shortLocateDestinations = $state.raw<string[]>([]);
  shortLocateRequests = $state.raw<ShortLocateRequest[]>([]);
  configModalOpen = $state.raw(false);
  version = $state.raw("");
  brokerType = $state.raw<string | null>(null);
  showExchanges = $state.raw(true);
  showPriceColors = $state.raw(false);
  showL2Stats = $state.raw(true);
  diagLastConnEvtMs = $state.raw(0);
  diagLastLocateEvtMs = $state.raw(0);
  diagLastDestEvtMs = $state.raw(0);
  diagJsErrorCount = $state.raw(0);
  diagLastJsError = $state.raw<string | null>(null);
  /** The broker type the session in use was started with, as far as the page knew it then. */
  connectedBroker = $state.raw<string | null>(null);
  /** Broker connects under way, whoever started them: the toolbar's connect button waits for them. */
  connectsInFlight = $state.raw(0);
  /** Counts the order-log loads merged into `sessionOrders`, so the orders table shows them at once. */
  orderHistoryLoads = $state.raw(0);
  /** Closes sent from this window that may still be under way, by account and position. */
  closes = $state.raw<ReadonlyMap<string, PendingClose>>(new Map());

  // Plain fields: no view observes them.
  sessionOrders = new Map<string, Order>();
  /** What each close's position was held at when it was sent, and the P&L each close was given. */
  closeBases: CloseBases = new Map();
  closePnl = new Map<string, number>();
  heldPrices: HeldPrices = new Map();
  _pendingDepth: DepthUpdatePayload | null = null;
  _tradeBuf: ClassifiedTrade[] = [];
  _frameRaf: number | null = null;
  _listenersInitialized = false;
  private _ownFrameQueue: (() => void)[] = [];
  private _tradesWaited = 0;
  private _ownFrameWaited = 0;

  readonly commands: Commands;
  private readonly deps: StoreDeps;

  constructor(deps: StoreDeps) {
    this.deps = deps;
    this.commands = createCommands(deps.bridge);
    this.showExchanges = this.readStorage(STORAGE_KEYS.showExchanges) !== "false";
    this.showPriceColors = this.readStorage(STORAGE_KEYS.showPriceColors) === "true";
    this.showL2Stats = this.readStorage(STORAGE_KEYS.l2Stats) !== "false";
  }

  // ---- listener sets ----

  /** The main window's listeners; the positions-and-orders window leaves out the reconnect. */
  initListeners(options: { autoReconnect?: boolean } = {}): void {
    if (this._listenersInitialized) return;
    this._listenersInitialized = true;
    const on = (event: string, cb: (payload: unknown) => void) => {
      this.deps.bridge.listen(event, cb).catch(() => {});
    };
    on("connection-status", (p) => this.onConnectionStatus(p));
    if (options.autoReconnect ?? true) on("auto-reconnect", () => this.onAutoReconnect());
    on("state-update", (p) => this.onStateUpdate(p));
    on("l2-connection-status", (p) => this.onL2ConnectionStatus(p));
    on("l2-feed-status", (p) => this.onFeedStatus(p));
    on("depth-toggle", (p) => this.onDepthToggle(p));
    on("depth-update", (p) => this.onDepthUpdate(p));
    on("trade-update", (p) => this.onTrades([p]));
    on("trades-batch", (p) => this.onTrades(Array.isArray(p) ? p : []));
    on("company-info", (p) => {
      this.companyInfo = p === null || typeof p !== "object" ? null : (p as CompanyInfoData);
    });
    on("depth-status", (p) => {
      this.depthStatus = text(p) || null;
    });
    on("luld-update", (p) => {
      const r = record(p);
      this.luldData = { limitUp: num(r.limit_up), limitDown: num(r.limit_down) };
    });
    on("short-locate-update", (p) => {
      const r = record(p);
      this.deps.console.log("[DIAG] short-locate-update:", r.id, r.symbol, r.status);
      this.upsertShortLocate(p);
      this.deps.console.log("[DIAG] shortLocateRequests now:", this.shortLocateRequests.length);
    });
    on("short-locate-destinations", (p) => {
      this.deps.console.log("[DIAG] short-locate-destinations event:", p);
      this.setDestinations(p);
    });
  }

  /** The short-locate window's three listeners, each reported through the back end's log. */
  initLocatorListeners(): void {
    if (this._listenersInitialized) return;
    this._listenersInitialized = true;
    const { bridge } = this.deps;
    this.diagLog("[locator] initLocatorListeners ENTER");
    const registrations = [
      bridge.listen("connection-status", (p) => {
        this.diagLastConnEvtMs = this.deps.now();
        const r = record(p);
        this.diagLog(
          `[locator/evt] connection-status connected=${r.connected === true} ` +
            `account=${text(r.account) ?? "null"} status=${text(r.status) ?? ""}`,
        );
        this.applyConnection(r, false);
      }),
      bridge.listen("short-locate-update", (p) => {
        this.diagLastLocateEvtMs = this.deps.now();
        const r = record(p);
        this.diagLog(`[locator/evt] short-locate-update id=${r.id} sym=${r.symbol} status=${r.status}`);
        this.upsertShortLocate(p);
      }),
      bridge.listen("short-locate-destinations", (p) => {
        this.diagLastDestEvtMs = this.deps.now();
        this.diagLog(`[locator/evt] short-locate-destinations count=${Array.isArray(p) ? p.length : 0}`);
        this.setDestinations(p);
      }),
    ];
    Promise.all(registrations).then(
      () => this.diagLog("[locator] all listeners registered"),
      (e: unknown) => this.diagLog(`[locator] LISTENER REGISTRATION FAILED: ${errorText(e)}`),
    );
  }

  // ---- broker session ----

  private onConnectionStatus(payload: unknown): void {
    this.deps.console.log(
      "[DIAG] connection-status:", payload,
      "wasConnected:", this.brokerConnected,
      "prevAccount:", this.brokerAccount,
    );
    this.applyConnection(record(payload), true);
  }

  /** The short-locate window keeps no session orders, so it passes false for them. */
  private applyConnection(r: Record<string, unknown>, keepsSessionOrders: boolean): void {
    const wasConnected = this.brokerConnected;
    const prevAccount = this.brokerAccount;
    this.brokerConnected = r.connected === true;
    this.brokerAccount = text(r.account);
    this.brokerStatus = text(r.status) ?? "";
    // A session the broker ended (not the trader's own disconnect) leaves its last orders and
    // positions on screen, marked as no longer live, until a session is up again.
    if (this.brokerConnected) this.sessionLost = false;
    else if (wasConnected) this.sessionLost = this.brokerStatus !== DISCONNECTED;
    else if (this.brokerStatus === DISCONNECTED) this.sessionLost = false;
    // Saving other broker settings during a session changes the next session, not this one.
    if (this.brokerConnected && !wasConnected) this.connectedBroker = this.brokerType;
    if (!this.brokerConnected) this.connectedBroker = null;
    // A disconnect sets the account to none, so reconnecting to the same account starts afresh too.
    if (keepsSessionOrders && this.brokerAccount && this.brokerAccount !== prevAccount) {
      this.sessionOrders.clear();
      this.heldPrices.clear();
      // Every window shows the day's orders of the account in use, whenever it was opened.
      if (this.brokerConnected) void this.loadOrderHistory();
    }
    if (this.brokerConnected && !wasConnected) {
      this.shortLocateRequests = [];
      this.fetchShortLocateState();
    }
  }

  get connectBusy(): boolean {
    return this.connectsInFlight > 0;
  }

  /** The broker ended the last session: the tables keep what it last reported, marked not live. */
  sessionLost = $state.raw(false);

  /** True from a disconnect's request until its answer: a platform can take seconds to let go. */
  disconnecting = $state.raw(false);

  /**
   * disconnect_broker, shown as under way until it answers. A failed one puts the status back: the
   * session is still up.
   */
  disconnectBroker(): Promise<unknown> {
    const before = this.brokerStatus;
    this.disconnecting = true;
    this.brokerStatus = DISCONNECTING;
    return this.commands.disconnectBroker().then(
      (v) => {
        this.disconnecting = false;
        return v;
      },
      (e: unknown) => {
        this.disconnecting = false;
        if (this.brokerStatus === DISCONNECTING) this.brokerStatus = before;
        throw e;
      },
    );
  }

  /** connect_broker, counted as under way until it answers. */
  connectBroker(): Promise<unknown> {
    this.connectsInFlight += 1;
    const done = () => {
      this.connectsInFlight -= 1;
    };
    return this.commands.connectBroker().then(
      (v) => {
        done();
        return v;
      },
      (e: unknown) => {
        done();
        throw e;
      },
    );
  }

  private onAutoReconnect(): void {
    const { console: log } = this.deps;
    log.log("[auto-reconnect] Received \u2014 attempting reconnect in 3s");
    this.deps.after(RECONNECT_DELAY_MS, () => {
      this.connectBroker().catch((e: unknown) => {
        log.error("[auto-reconnect] Failed:", e);
        this.brokerStatus = `Reconnect failed: ${errorText(e)}`;
      });
    });
  }

  private onStateUpdate(payload: unknown): void {
    const state = record(payload).state;
    if (state === null || typeof state !== "object") return;
    this.tradingState = state as AppState;
    settleCloses(this, (order, basis) => {
      const key = orderKey(order);
      if (key !== null && basis !== null && (this.closeBases.get(key) ?? null) === null) this.closeBases.set(key, basis);
    });
    recordCloseBases(this.closeBases, this.heldPrices, state);
    this.applyBorrowRule(this.tradingState);
  }

  private applyBorrowRule(state: AppState): void {
    if (!this.l2Symbol || !Array.isArray(state.instruments)) return;
    const symbol = this.l2Symbol.toUpperCase();
    const instrument = state.instruments.find((i) => record(i).symbol === symbol);
    if (!instrument) return;
    const fields = instrument.additionalFields;
    if (fields === null || typeof fields !== "object") return;
    for (const [name, value] of Object.entries(fields)) {
      if (name.includes("EASY_TO_BORROW")) {
        this.borrowStatus = value === "true" ? "ETB" : "HTB";
        return;
      }
    }
  }

  /**
   * Merges orders into the session's orders; the newest version of each order stays. `history` is
   * the order log's list, newest first and never newer than what the snapshot has shown: there an
   * equal time (orders of a broker that gives none) is an earlier report and replaces nothing.
   */
  mergeOrders(orders: unknown, history = false): void {
    if (!Array.isArray(orders)) return;
    for (const item of orders) {
      if (item === null || typeof item !== "object") continue;
      const order = item as Order;
      const key = orderKey(order);
      if (key === null) continue;
      const stored = this.sessionOrders.get(key);
      // ISO-8601 texts compare in time order; in a live snapshot an equal time means a later
      // report of the same moment.
      const newer = history ? orderTime(order) > orderTime(stored ?? {}) : orderTime(order) >= orderTime(stored ?? {});
      if (stored === undefined || newer) this.sessionOrders.set(key, order);
    }
  }

  /**
   * Merges the order log's orders of today that belong to the account in use; the log also holds
   * other accounts' orders, which this account's tables do not list. An answer that comes after the
   * account has changed is dropped.
   */
  async loadOrderHistory(): Promise<void> {
    const account = this.brokerAccount;
    let orders: unknown;
    try {
      orders = await this.commands.getSessionOrders();
    } catch {
      return; // the tables show what the store holds
    }
    if (!account || this.brokerAccount !== account || !Array.isArray(orders)) return;
    const mine = orders.filter((o) => o !== null && typeof o === "object" && (o as Order).account === account);
    if (mine.length === 0) return;
    this.mergeOrders(mine, true);
    this.orderHistoryLoads += 1;
  }

  // ---- short locates ----

  private upsertShortLocate(payload: unknown): void {
    const r = record(payload);
    if (r.id === undefined) return;
    const request = payload as ShortLocateRequest;
    const list = this.shortLocateRequests;
    const at = list.findIndex((x) => x.id === request.id);
    this.shortLocateRequests = at >= 0 ? list.map((x, i) => (i === at ? request : x)) : [request, ...list];
  }

  private setDestinations(payload: unknown): void {
    if (Array.isArray(payload)) this.shortLocateDestinations = payload.filter((d) => typeof d === "string");
  }

  /** Asks for the destinations and the requests side by side; an empty answer keeps the list. */
  fetchShortLocateState(): void {
    this.diagLog("fetchShortLocateState() called");
    this.commands.getShortLocateDestinations().then(
      (result) => {
        this.diagLog(`get_short_locate_destinations resolved: ${JSON.stringify(result)}`);
        if (Array.isArray(result) && result.length > 0) this.setDestinations(result);
      },
      (e: unknown) => this.diagLog(`get_short_locate_destinations REJECTED: ${errorText(e)}`),
    );
    this.commands.getShortLocateRequests().then(
      (result) => {
        const count = Array.isArray(result) ? result.length : 0;
        this.diagLog(`get_short_locate_requests resolved: ${count} items`);
        if (Array.isArray(result) && result.length > 0) this.shortLocateRequests = result;
      },
      (e: unknown) => this.diagLog(`get_short_locate_requests REJECTED: ${errorText(e)}`),
    );
  }

  // ---- market-data session ----

  private onL2ConnectionStatus(payload: unknown): void {
    const r = record(payload);
    this.cancelPendingFrames();
    this.depthData = null;
    this.trades = [];
    const connected = r.connected === true;
    const symbol = text(r.symbol);
    this.l2Connected = connected;
    this.l2Symbol = symbol;
    this.l2Protocol = text(r.protocol);
    this.l2Stale = false;
    if (connected) {
      const level = levelOf(r.level);
      this.dataLevel = level;
      this.l2Status = this.connectedStatus(level);
    } else {
      this.dataLevel = null;
      this.l2Status = symbol !== null ? "L2 unavailable" : "Disconnected";
    }
    if (symbol) this.writeStorage(STORAGE_KEYS.lastSymbol, symbol);
  }

  /** A loss or a return of the feed of the session on screen; one of an earlier session is passed over. */
  private onFeedStatus(payload: unknown): void {
    const r = record(payload);
    if (!this.l2Connected || this.l2Symbol === null || text(r.symbol) !== this.l2Symbol) return;
    this.l2Stale = r.live !== true;
    this.l2Status = this.connectedStatus(this.dataLevel ?? "l2");
  }

  private onDepthToggle(payload: unknown): void {
    const level = levelOf(record(payload).level);
    this.dataLevel = level;
    this.l2Status = this.connectedStatus(level);
    // Level 1 keeps the ladder that is shown but must not show a snapshot that was still on its way.
    if (level === "l1") this.cancelPendingFrames();
  }

  private connectedStatus(level: DataLevel): string {
    const head = this.l2Protocol ? `${this.l2Protocol.toUpperCase()}: ` : "";
    return `${head}${level.toUpperCase()} ${this.l2Stale ? FEED_LOST : "Connected"}`;
  }

  /** The book on screen, when its feed is lost: a price worked out from it would be a guess. */
  get staleBook(): boolean {
    return this.l2Stale && this.depthData !== null;
  }

  private onDepthUpdate(payload: unknown): void {
    if (payload === null || typeof payload !== "object") return;
    this._pendingDepth = payload as DepthUpdatePayload;
    this._requestFrame();
  }

  private flushDepth(): void {
    if (this._pendingDepth !== null) {
      this.depthData = this._pendingDepth;
      this._pendingDepth = null;
    }
  }

  private onTrades(list: unknown[]): void {
    let added = false;
    for (const item of list) {
      if (item === null || typeof item !== "object") continue;
      const trade = item as TradeUpdatePayload;
      if (this._tradeBuf.length >= TRADE_LIST_LIMIT) this._tradeBuf.shift();
      this._tradeBuf.push(this._classifyTrade(trade));
      added = true;
    }
    if (added) this._requestFrame();
  }

  /** A copy of the trade with its side against the snapshot on screen (a pending one is not consulted). */
  _classifyTrade(trade: TradeUpdatePayload): ClassifiedTrade {
    return { ...trade, side: classifyTrade(trade, this.depthData) };
  }

  private _flushTrades(): void {
    if (this._tradeBuf.length > 0) {
      // The frame's trades go on top newest first, as the list below them runs.
      const next = this._tradeBuf.reverse().concat(this.trades);
      this.trades = next.length > TRADE_LIST_LIMIT ? next.slice(0, TRADE_LIST_LIMIT) : next;
      this._tradeBuf = [];
    }
  }

  /**
   * Runs `change` in a coming frame of its own, one such change a frame, in order. Under snapshots
   * every frame it waits at most OWN_FRAME_WAIT frames.
   */
  inFrameOfItsOwn(change: () => void): void {
    this._ownFrameQueue.push(change);
    this._requestFrame();
  }

  /**
   * A figure outside the ladder and the tape (a count, a clock) shown in frames of its own: drawn in
   * the same frame as another pane, WebKit repaints the one box around both, nearly the whole window.
   * Each `post` passes `show` the newest value posted by the time its frame comes; one change waits
   * at a time, and nothing shows after `dispose`.
   */
  newestInFrameOfItsOwn<T>(show: (value: T) => void): OwnFrameFigure<T> {
    let newest: T;
    let queued = false;
    let gone = false;
    return {
      post: (value) => {
        newest = value;
        if (queued || gone) return;
        queued = true;
        this.inFrameOfItsOwn(() => {
          queued = false;
          if (!gone) show(newest);
        });
      },
      dispose: () => {
        gone = true;
      },
    };
  }

  private _requestFrame(): void {
    if (this._frameRaf === null) this._frameRaf = this.deps.frames.request(() => this._drawFrame());
  }

  /**
   * Changes one pane: WebKit lays out one part of the page a frame, and two parts changed together
   * (a new ladder beside new trades, the clock or the status bar's count) lay out and repaint the
   * whole window. The newest snapshot goes first, then a change of its own, then the trades; the
   * tape and the other changes each wait a bounded number of frames.
   */
  private _drawFrame(): void {
    this._frameRaf = null;
    const depth = this._pendingDepth !== null;
    const trades = this._tradeBuf.length > 0;
    const own = this._ownFrameQueue.length > 0;
    let pick: "depth" | "trades" | "own" | null;
    if (trades && this._tradesWaited >= TRADE_WAIT) pick = "trades";
    else if (own && this._ownFrameWaited >= OWN_FRAME_WAIT) pick = "own";
    else pick = depth ? "depth" : own ? "own" : trades ? "trades" : null;
    this._tradesWaited = trades && pick !== "trades" ? this._tradesWaited + 1 : 0;
    this._ownFrameWaited = own && pick !== "own" ? this._ownFrameWaited + 1 : 0;
    try {
      if (pick === "depth") this.flushDepth();
      else if (pick === "trades") this._flushTrades();
      else if (pick === "own") this._ownFrameQueue.shift()?.();
    } finally {
      if (this._pendingDepth !== null || this._tradeBuf.length > 0 || this._ownFrameQueue.length > 0) this._requestFrame();
    }
  }

  /** Drops the snapshot and the trades still on their way; changes of their own still go. */
  cancelPendingFrames(): void {
    this._pendingDepth = null;
    this._tradeBuf = [];
    this._tradesWaited = 0;
    if (this._frameRaf !== null && this._ownFrameQueue.length === 0) {
      this.deps.frames.cancel(this._frameRaf);
      this._frameRaf = null;
    }
  }

  // ---- display switches ----

  toggleExchanges(): void {
    this.showExchanges = !this.showExchanges;
    this.writeStorage(STORAGE_KEYS.showExchanges, String(this.showExchanges));
  }

  togglePriceColors(): void {
    this.showPriceColors = !this.showPriceColors;
    this.writeStorage(STORAGE_KEYS.showPriceColors, String(this.showPriceColors));
  }

  /** The settings dialog's switch for the depth statistics. */
  setShowL2Stats(on: boolean): void {
    this.showL2Stats = on;
    this.writeStorage(STORAGE_KEYS.l2Stats, String(on));
  }

  /** The symbol of the last market-data session, kept across restarts. */
  lastSymbol(): string | null {
    return this.readStorage(STORAGE_KEYS.lastSymbol);
  }

  // ---- helpers ----

  /** Sent without waiting; a failure of the log line is of no use to anyone. */
  private diagLog(msg: string): void {
    this.commands.diagLog(msg).catch(() => {});
  }

  private readStorage(key: string): string | null {
    try {
      return this.deps.storage.getItem(key);
    } catch {
      return null;
    }
  }

  private writeStorage(key: string, value: string): void {
    try {
      this.deps.storage.setItem(key, value);
    } catch {
      // A full or disabled storage loses the switch for the next start only.
    }
  }
}
