import { describe, expect, it } from "vitest";
import { makeStore, settle, type Harness } from "../../lib/testing/harness";
import { hotkeyTable } from "../../lib/hotkeys";
import { STORED_CONFIG, STORED_L2 } from "../../lib/testing/configs";
import { NOT_LOADED, SettingsForm } from "./form.svelte";

const storedConfig = STORED_CONFIG;
const storedL2 = STORED_L2;

interface Rig extends Harness {
  form: SettingsForm;
  due: (() => void)[];
}

function rig(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}): Rig {
  const h = makeStore();
  h.shell.answer("get_config", () => storedConfig);
  h.shell.answer("get_l2_settings", () => storedL2);
  for (const [cmd, fn] of Object.entries(answers)) h.shell.answer(cmd, fn);
  const due: (() => void)[] = [];
  const form = new SettingsForm({ store: h.store, after: (_ms, cb) => void due.push(cb), timeOfDay: () => "14:03:09" });
  return { ...h, form, due };
}

const fail = (text: string) => () => {
  throw text;
};

/** The commands the back end received, without the store's own log lines. */
const sent = (r: Rig) => r.shell.calls.filter((c) => c.cmd !== "diag_log");

describe("settings save", () => {
  it("saves the broker tab as config, then market data, then the stats switch", async () => {
    const r = rig();
    await r.form.load();
    r.form.base_url = "https://other.example.test";
    r.form.broker_type = "ibkr";
    r.form.brokerTunnel = true;
    r.form.gateway_address = "10.0.0.5:4001";
    r.form.showL2Stats = false;
    await r.form.save();
    expect(sent(r).slice(2)).toEqual([
      {
        cmd: "save_config",
        args: {
          config: {
            broker_type: "ibkr",
            base_url: "https://other.example.test",
            username: "trader",
            password: "********",
            gateway_address: "10.0.0.5:4001",
            client_id: null,
            account_id: "ACC-1",
            allow_live: false,
            auto_connect_broker: true,
            auto_reconnect: false,
            debug_log_file: "/var/log/k.log",
            username_action: "keep",
            password_action: "keep",
            theme: "dark",
          },
        },
      },
      {
        cmd: "save_l2_settings",
        args: {
          remote: "wss://md.example.test",
          apiKey: "********",
          apiKeyAction: "keep",
          protocol: "ws",
          quicUrl: "",
          tunnelQuicUrl: "",
          tunnelIbkrHost: "",
          brokerTunnel: true,
          luldEnabled: true,
          marketDataSource: "ibkr",
        },
      },
    ]);
    expect(r.store.brokerType).toBe("ibkr");
    expect(r.store.showL2Stats).toBe(false);
    expect(r.storage.map.get("kestrix2-l2-stats")).toBe("false");
    expect(r.form.status).toBe("Saved");
    r.due.forEach((cb) => cb());
    expect(r.form.status).toBe("");
  });

  it("says when the market-data settings were saved but the keyring refused the key, or may still store it", async () => {
    const cases = [
      {
        answer: { keyringError: "No Secret Service on the session bus" },
        status: "Error: settings saved, but the API key was not stored: No Secret Service on the session bus",
      },
      {
        answer: {
          keyringError: "Failed to save API key: keyring did not answer; the change may still be made",
          apiKeyMayBeStored: true,
        },
        status:
          "Error: settings saved, but it is not known whether the API key was stored: " +
          "Failed to save API key: keyring did not answer; the change may still be made",
      },
    ];
    for (const c of cases) {
      const r = rig({ save_l2_settings: () => c.answer });
      await r.form.load();
      r.form.apiKey = "new-key";
      await r.form.save();
      expect(r.shell.commandsCalled("save_l2_settings")).toHaveLength(1);
      expect(r.form.status).toBe(c.status);
      expect(r.form.saving).toBe(false);
      expect(r.due).toEqual([]);
    }
  });

  it("stops after a failed config save and shows the error until the next save", async () => {
    const r = rig({ save_config: fail("Failed to save config: disk full") });
    await r.form.load();
    await r.form.save();
    // The login is read back: the fields show what the keyring holds after the failure.
    expect(sent(r).map((c) => c.cmd)).toEqual(["get_config", "get_l2_settings", "save_config", "get_config"]);
    expect(r.form.status).toBe("Error: Failed to save config: disk full");
    expect(r.form.saving).toBe(false);
    expect(r.due).toEqual([]);
  });

  it("saves nothing over the stored configuration after a failed load, and saves once a retry loads it", async () => {
    let down = true;
    const r = rig({
      get_config: () => {
        if (down) throw "config locked";
        return storedConfig;
      },
    });
    await r.form.load();
    expect(r.form.username).toBe("");
    for (const tab of ["broker", "debug"] as const) {
      r.form.tab = tab;
      await r.form.save();
      expect(r.form.status).toBe(`Error: ${NOT_LOADED}`);
    }
    expect(r.shell.commandsCalled("save_config")).toEqual([]);
    down = false;
    await r.form.save();
    expect(r.form.status).toBe("Saved");
    expect(r.shell.commandsCalled("save_config")[0]).toMatchObject({ config: { username: "trader" } });
  });

  it("shares a load under way instead of asking twice", async () => {
    const r = rig();
    r.shell.hold("get_config");
    const first = r.form.load();
    const second = r.form.load();
    r.shell.settle("get_config", { ok: storedConfig });
    await Promise.all([first, second]);
    expect(r.shell.commandsCalled("get_config")).toHaveLength(1);
    expect(r.form.username).toBe("trader");
  });

  it("saves the debug tab with the broker fields as the form holds them", async () => {
    const r = rig({ get_config: () => ({ broker_type: "dxtrade", username: "trader" }) });
    await r.form.load();
    await r.form.showTab("debug");
    r.form.base_url = "edited";
    await r.form.save();
    expect(r.shell.commandsCalled("save_config")).toEqual([
      {
        config: expect.objectContaining({ base_url: "edited", username: "trader", debug_log_file: "./kestrix2-debug.log" }),
      },
    ]);
    expect(r.shell.commandsCalled("save_l2_settings")).toEqual([]);
  });

  it("loads the order settings once and saves the six fields", async () => {
    const r = rig({
      get_order_settings: () => ({
        default_order_type: "market",
        default_quantity: 300,
        default_tif: "GTC",
        default_price_offset: 0.02,
        close_order_type: "market",
        close_price_offset: 0,
      }),
    });
    await r.form.showTab("orders");
    await r.form.showTab("broker");
    await r.form.showTab("orders");
    expect(r.shell.commandsCalled("get_order_settings")).toHaveLength(1);
    r.form.default_quantity = null;
    await r.form.save();
    expect(r.shell.commandsCalled("save_order_settings")).toEqual([
      {
        settings: {
          default_order_type: "market",
          default_quantity: 0,
          default_tif: "GTC",
          default_price_offset: 0.02,
          close_order_type: "market",
          close_price_offset: 0,
        },
      },
    ]);
  });

  it("refuses to save order settings it could not load, and loads them on the next visit", async () => {
    let down = true;
    const r = rig({
      get_order_settings: () => {
        if (down) throw "busy";
        return { default_order_type: "limit", default_quantity: 5 };
      },
    });
    await r.form.showTab("orders");
    await r.form.save();
    expect(r.form.status).toBe(`Error: ${NOT_LOADED}`);
    down = false;
    await r.form.showTab("orders");
    expect(r.form.default_quantity).toBe(5);
  });
});

describe("hotkey rows", () => {
  const configured = [
    { key: "F2", action: "connect", quantity: null, price_offset: null },
    { key: "Shift+1", action: "limit_buy", quantity: 1, price_offset: null },
    { key: "Alt+1", action: "limit_sell", quantity: 1, price_offset: 0.05 },
    { key: "Shift+D", action: "toggle_debug", quantity: null, price_offset: null },
    { key: "F9", action: "fill_half_bp", quantity: null, price_offset: null },
  ];

  it("lists configured app keys before the built-ins of the other app actions, and trade keys apart", async () => {
    const r = rig({ get_hotkeys: () => configured });
    await r.form.showTab("app-hotkeys");
    expect(r.form.appRows.map((row) => `${row.key}:${row.action}`)).toEqual([
      "F2:connect", "d:disconnect", "o:toggle_orders", "r:refresh", "b:toggle_depth", "?:help", "l:toggle_locates",
      "m:toggle_compact", "t:toggle_detached", "a:toggle_aot",
    ]);
    expect(r.form.tradeRows.map((row) => row.key)).toEqual(["Shift+1", "Alt+1"]);
  });

  it("saves both kinds from either tab, normalised, without blank keys or unknown actions, then reloads the table", async () => {
    let stored: unknown[] = configured;
    const r = rig({
      get_hotkeys: () => stored,
      save_hotkeys: (args) => {
        stored = args.hotkeys as unknown[];
        return null;
      },
    });
    await r.form.showTab("trade-hotkeys");
    r.form.addTradeRow();
    r.form.addTradeRow();
    r.form.tradeRows[2].key = "Ctrl+Shift+2";
    r.form.tradeRows[2].quantity = 3;
    r.form.removeAppRow(1);
    await r.form.save();
    const saved = r.shell.commandsCalled("save_hotkeys")[0].hotkeys as { key: string; action: string }[];
    expect(saved.map((b) => `${b.key}:${b.action}`)).toEqual([
      "F2:connect", "o:toggle_orders", "r:refresh", "b:toggle_depth", "?:help", "l:toggle_locates",
      "m:toggle_compact", "t:toggle_detached", "a:toggle_aot",
      "!:limit_buy", "Alt+1:limit_sell", "Ctrl+@:limit_buy",
    ]);
    expect(saved[11]).toEqual({ key: "Ctrl+@", action: "limit_buy", quantity: 3, price_offset: null });
    await settle();
    expect(r.shell.calls.at(-1)?.cmd).toBe("get_hotkeys");
    expect(hotkeyTable.get("Ctrl+@")?.quantity).toBe(3);
    expect(hotkeyTable.get("F9")).toBeUndefined();
  });

  it("will not save hotkeys it never loaded: the save would drop every trade binding", async () => {
    const r = rig({ get_hotkeys: fail("config locked") });
    await r.form.showTab("app-hotkeys");
    await r.form.save();
    expect(r.shell.commandsCalled("save_hotkeys")).toEqual([]);
    expect(r.form.status).toBe(`Error: ${NOT_LOADED}`);
  });
});

describe("stream tuning", () => {
  it("shows a never as 0 and reports what it loaded, on every visit of the tab", async () => {
    const r = rig({
      dxtrade_get_tunables: () => ({
        keepalive_secs: 18446744073709551615,
        http_refresh_secs: 120,
        periodic_log_secs: 15,
        wire_log_enabled: false,
        reuse_http_session: true,
        reuse_tracking_id: false,
      }),
    });
    await r.form.showTab("debug");
    await r.form.showTab("debug");
    expect(r.shell.commandsCalled("dxtrade_get_tunables")).toHaveLength(2);
    expect(r.form.keepaliveSecs).toBe(0);
    expect(r.form.tuningStatus).toBe(
      "loaded keepalive=0s http_refresh=120s log=15s wire=false reuse_http=true reuse_track=false",
    );
  });

  it("reports a failed load", async () => {
    const r = rig({ dxtrade_get_tunables: fail("not connected") });
    await r.form.loadTunables();
    expect(r.form.tuningStatus).toBe("load failed: not connected");
  });

  it("applies the six values in order, whole and within their floors", async () => {
    const r = rig();
    r.form.keepaliveSecs = 7.9;
    r.form.httpRefreshSecs = null;
    r.form.periodicLogSecs = 0;
    r.form.wireLog = false;
    r.form.reuseHttpSession = true;
    await r.form.applyTunables();
    expect(sent(r)).toEqual([
      { cmd: "dxtrade_set_keepalive_secs", args: { secs: 7 } },
      { cmd: "dxtrade_set_http_refresh_secs", args: { secs: 0 } },
      { cmd: "dxtrade_set_periodic_log_secs", args: { secs: 1 } },
      { cmd: "dxtrade_set_wire_log", args: { enabled: false } },
      { cmd: "dxtrade_set_reuse_http_session", args: { enabled: true } },
      { cmd: "dxtrade_set_reuse_tracking_id", args: { enabled: false } },
    ]);
    expect(r.form.tuningStatus).toBe("applied at 14:03:09");
  });

  it("stops at the first failed setter", async () => {
    const r = rig({ dxtrade_set_periodic_log_secs: fail("bad value") });
    await r.form.applyTunables();
    expect(sent(r).map((c) => c.cmd)).toEqual([
      "dxtrade_set_keepalive_secs", "dxtrade_set_http_refresh_secs", "dxtrade_set_periodic_log_secs",
    ]);
    expect(r.form.tuningStatus).toBe("apply failed: bad value");
  });
});

describe("stored secrets", () => {
  const MASK = "\u2022".repeat(8);
  // The password and the API key answered as stored, not stored, or unreadable by the keyring.
  const answers = {
    stored: {
      config: { ...storedConfig, password: MASK, password_state: "stored", username_state: "stored" },
      l2: { ...storedL2, api_key: MASK, api_key_state: "stored", api_key_error: null },
    },
    none: {
      config: { ...storedConfig, password: "", password_state: "none", username_state: "stored" },
      l2: { ...storedL2, api_key: "", api_key_state: "none", api_key_error: null },
    },
    unknown: {
      config: {
        ...storedConfig,
        username: "",
        password: MASK,
        username_state: "unknown",
        password_state: "unknown",
        keyring_error: "keyring did not answer",
      },
      l2: { ...storedL2, api_key: MASK, api_key_state: "unknown", api_key_error: "keyring did not answer" },
    },
  };

  async function saved(state: keyof typeof answers, edit: (f: SettingsForm) => void) {
    const r = rig({ get_config: () => answers[state].config, get_l2_settings: () => answers[state].l2 });
    await r.form.load();
    edit(r.form);
    await r.form.save();
    expect(r.form.status).toBe("Saved");
    const config = sent(r).find((c) => c.cmd === "save_config")?.args.config as Record<string, unknown>;
    const l2 = sent(r).find((c) => c.cmd === "save_l2_settings")?.args as Record<string, unknown>;
    return { r, config, l2 };
  }

  const cases: { state: keyof typeof answers; edit: string | null; action: string }[] = [
    { state: "stored", edit: null, action: "keep" },
    { state: "stored", edit: "", action: "delete" },
    { state: "stored", edit: "typed-new", action: "replace" },
    { state: "none", edit: null, action: "keep" },
    { state: "none", edit: "typed-new", action: "replace" },
    { state: "unknown", edit: null, action: "keep" },
    { state: "unknown", edit: "typed-new", action: "replace" },
  ];
  it.each(cases)("a $state secret edited to $edit is sent as $action", async ({ state, edit, action }) => {
    const { config, l2 } = await saved(state, (f) => {
      if (edit !== null) {
        f.password = edit;
        f.apiKey = edit;
      }
    });
    expect(config.password_action).toBe(action);
    expect(l2.apiKeyAction).toBe(action);
    if (action === "replace") {
      expect(config.password).toBe("typed-new");
      expect(l2.apiKey).toBe("typed-new");
    }
  });

  it("shows nothing for a secret the keyring could not read, says why, and keeps the unread user name", async () => {
    const { r, config } = await saved("unknown", () => {});
    expect(r.form.password).toBe("");
    expect(r.form.apiKey).toBe("");
    expect(r.form.passwordNote).toContain("keyring did not answer");
    expect(r.form.apiKeyNote).toContain("keyring did not answer");
    expect(r.form.usernameNote).toContain("keyring did not answer");
    expect(config.username_action).toBe("keep");
    const known = rig();
    await known.form.load();
    expect([known.form.passwordNote, known.form.apiKeyNote, known.form.usernameNote]).toEqual([null, null, null]);
  });

  it("shows the login the keyring holds after a login save that failed", async () => {
    const r = rig({
      get_config: () => answers.stored.config,
      save_config: fail(
        "Failed to save credentials: config error: Failed to save password to keyring: keyring did not answer; " +
          "the login stored before is kept",
      ),
    });
    await r.form.load();
    r.form.username = "u9";
    r.form.password = "p9";
    await r.form.save();
    expect(r.form.status).toContain("the login stored before is kept");
    expect([r.form.username, r.form.password]).toEqual(["trader", MASK]);
    // Sent again as shown, it keeps the stored login.
    await r.form.save();
    const actions = sent(r)
      .filter((c) => c.cmd === "save_config")
      .map((c) => {
        const config = c.args.config as Record<string, unknown>;
        return [config.username_action, config.password_action];
      });
    expect(actions).toEqual([["replace", "replace"], ["keep", "keep"]]);
  });

  it("keeps a secret once it was saved, and tries again after the keyring refused it", async () => {
    let refuse = true;
    const r = rig({
      get_l2_settings: () => answers.stored.l2,
      save_l2_settings: () => (refuse ? { keyringError: "Failed to save API key: keyring did not answer" } : null),
    });
    await r.form.load();
    r.form.apiKey = "typed-new";
    r.form.password = "pw-new";
    await r.form.save();
    expect(r.form.status).toContain("the API key was not stored");
    refuse = false;
    await r.form.save();
    await r.form.save();
    const l2 = sent(r).filter((c) => c.cmd === "save_l2_settings").map((c) => c.args.apiKeyAction);
    const pw = sent(r)
      .filter((c) => c.cmd === "save_config")
      .map((c) => (c.args.config as Record<string, unknown>).password_action);
    expect(l2).toEqual(["replace", "replace", "keep"]);
    expect(pw).toEqual(["replace", "keep", "keep"]);
  });
});
