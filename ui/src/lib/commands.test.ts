// The command client over the page's real bridge module, with the shell's message handler answering
// in the shell's own reply form: JSON text holding {"ok": result} or {"err": text}.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Bridge, Commands } from "./commands";

type Sent = { kind: string; cmd?: string; op?: string; args: Record<string, unknown> };

const sent: Sent[] = [];
let reply: (msg: Sent) => unknown = () => '{"ok":null}';
let commands: Commands;
let bridge: Bridge;

beforeAll(async () => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = {
    webkit: {
      messageHandlers: {
        kestrix: {
          postMessage: async (text: string) => {
            const msg = JSON.parse(text) as Sent;
            sent.push(msg);
            return reply(msg);
          },
        },
      },
    },
  };
  bridge = (await import("./bridge")).shellBridge;
  commands = (await import("./commands")).createCommands(bridge);
});

beforeEach(() => {
  sent.length = 0;
  reply = () => '{"ok":null}';
});

describe("command client", () => {
  // [call, command name, argument object]
  const table: [string, (c: Commands) => Promise<unknown>, string, Record<string, unknown>][] = [
    ["connectBroker", (c) => c.connectBroker(), "connect_broker", {}],
    ["disconnectBroker", (c) => c.disconnectBroker(), "disconnect_broker", {}],
    ["switchAccount", (c) => c.switchAccount("A-2"), "switch_account", { accountId: "A-2" }],
    [
      "placeOrder",
      (c) => c.placeOrder({ symbol: "ABC", side: "BUY", orderType: "LIMIT", quantity: 100, price: 12.5, stopPrice: null, tif: "DAY" }),
      "place_order",
      { symbol: "ABC", side: "BUY", orderType: "LIMIT", quantity: 100, price: 12.5, stopPrice: null, tif: "DAY" },
    ],
    [
      "placeOrder for an account",
      (c) => c.placeOrder({ symbol: "ABC", side: "SELL", orderType: "MARKET", quantity: 1, price: null, stopPrice: null, tif: "DAY" }, "A-1"),
      "place_order",
      { symbol: "ABC", side: "SELL", orderType: "MARKET", quantity: 1, price: null, stopPrice: null, tif: "DAY", accountId: "A-1" },
    ],
    ["cancelOrder", (c) => c.cancelOrder("77"), "cancel_order", { orderChainId: "77" }],
    ["cancelOrder for an account", (c) => c.cancelOrder("77", "A-1"), "cancel_order", { orderChainId: "77", accountId: "A-1" }],
    ["closeSymbolPosition", (c) => c.closeSymbolPosition("ABC", 0.5, null), "close_symbol_position", { symbol: "ABC", fraction: 0.5, price: null }],
    [
      "closeSymbolPosition for an account",
      (c) => c.closeSymbolPosition("ABC", 1, 9.5, "A-1"),
      "close_symbol_position",
      { symbol: "ABC", fraction: 1, price: 9.5, accountId: "A-1" },
    ],
    [
      "closeSymbolPosition of one position",
      (c) => c.closeSymbolPosition("ABC", 1, null, "A-1", "PC-B"),
      "close_symbol_position",
      { symbol: "ABC", fraction: 1, price: null, positionCode: "PC-B", accountId: "A-1" },
    ],
    ["searchSymbol", (c) => c.searchSymbol("abc"), "search_symbol", { query: "abc" }],
    ["refresh", (c) => c.refresh(), "refresh", {}],
    ["getTradingState", (c) => c.getTradingState(), "get_trading_state", {}],
    ["getSessionOrders", (c) => c.getSessionOrders(), "get_session_orders", {}],
    ["connectL1", (c) => c.connectL1("ABC"), "connect_l1", { symbol: "ABC" }],
    ["connectSymbol", (c) => c.connectSymbol("ABC"), "connect_symbol", { symbol: "ABC" }],
    ["setL2Depth", (c) => c.setL2Depth(20), "set_l2_depth", { depth: 20 }],
    ["toggleDepthOn", (c) => c.toggleDepthOn(), "toggle_depth_on", {}],
    ["toggleDepthOff", (c) => c.toggleDepthOff(), "toggle_depth_off", {}],
    ["requestShortLocate 2.5", (c) => c.requestShortLocate("ABC", 2.5, "D1"), "request_short_locate", { symbol: "ABC", quantity: 3, destination: "D1" }],
    ["requestShortLocate 99.4", (c) => c.requestShortLocate("ABC", 99.4, "D1"), "request_short_locate", { symbol: "ABC", quantity: 99, destination: "D1" }],
    ["acceptShortLocate", (c) => c.acceptShortLocate("L1"), "accept_short_locate", { locateId: "L1" }],
    ["declineShortLocate", (c) => c.declineShortLocate("L1"), "decline_short_locate", { locateId: "L1" }],
    ["getShortLocateDestinations", (c) => c.getShortLocateDestinations(), "get_short_locate_destinations", {}],
    ["getShortLocateRequests", (c) => c.getShortLocateRequests(), "get_short_locate_requests", {}],
    ["diagLog", (c) => c.diagLog("hello"), "diag_log", { msg: "hello" }],
    ["diagGetWindowLabel", (c) => c.diagGetWindowLabel(), "diag_get_window_label", {}],
    ["diagPingLocator", (c) => c.diagPingLocator(3), "diag_ping_locator", { tick: 3 }],
    ["dxtradeGetTunables", (c) => c.dxtradeGetTunables(), "dxtrade_get_tunables", {}],
    ["dxtradeSetKeepaliveSecs", (c) => c.dxtradeSetKeepaliveSecs(15), "dxtrade_set_keepalive_secs", { secs: 15 }],
    ["dxtradeSetHttpRefreshSecs", (c) => c.dxtradeSetHttpRefreshSecs(60), "dxtrade_set_http_refresh_secs", { secs: 60 }],
    ["dxtradeSetPeriodicLogSecs", (c) => c.dxtradeSetPeriodicLogSecs(0), "dxtrade_set_periodic_log_secs", { secs: 0 }],
    ["dxtradeSetWireLog", (c) => c.dxtradeSetWireLog(true), "dxtrade_set_wire_log", { enabled: true }],
    ["dxtradeSetReuseHttpSession", (c) => c.dxtradeSetReuseHttpSession(false), "dxtrade_set_reuse_http_session", { enabled: false }],
    ["dxtradeSetReuseTrackingId", (c) => c.dxtradeSetReuseTrackingId(true), "dxtrade_set_reuse_tracking_id", { enabled: true }],
    ["getConfig", (c) => c.getConfig(), "get_config", {}],
    ["saveConfig", (c) => c.saveConfig({ broker_type: "ibkr" }), "save_config", { config: { broker_type: "ibkr" } }],
    ["getL2Settings", (c) => c.getL2Settings(), "get_l2_settings", {}],
    [
      "saveL2Settings",
      (c) =>
        c.saveL2Settings({ remote: "r", apiKey: "k", protocol: "quic", quicUrl: "q", tunnelQuicUrl: "t", tunnelIbkrHost: "h", brokerTunnel: false, luldEnabled: true, marketDataSource: "remote" }),
      "save_l2_settings",
      { remote: "r", apiKey: "k", protocol: "quic", quicUrl: "q", tunnelQuicUrl: "t", tunnelIbkrHost: "h", brokerTunnel: false, luldEnabled: true, marketDataSource: "remote" },
    ],
    ["getHotkeys", (c) => c.getHotkeys(), "get_hotkeys", {}],
    ["saveHotkeys", (c) => c.saveHotkeys([{ key: "F1" }]), "save_hotkeys", { hotkeys: [{ key: "F1" }] }],
    ["getOrderSettings", (c) => c.getOrderSettings(), "get_order_settings", {}],
    ["saveOrderSettings", (c) => c.saveOrderSettings({ default_tif: "DAY" }), "save_order_settings", { settings: { default_tif: "DAY" } }],
    ["getUiSettings", (c) => c.getUiSettings(), "get_ui_settings", {}],
    ["getVersion", (c) => c.getVersion(), "get_version", {}],
    ["closeWindow", (c) => c.closeWindow(), "close_window", {}],
    ["openDetachedPanel", (c) => c.openDetachedPanel(true), "open_detached_panel", { alwaysOnTop: true }],
    ["closeDetachedPanel", (c) => c.closeDetachedPanel(), "close_detached_panel", {}],
    ["openLocatorPanel", (c) => c.openLocatorPanel(false), "open_locator_panel", { alwaysOnTop: false }],
    ["closeLocatorPanel", (c) => c.closeLocatorPanel(), "close_locator_panel", {}],
    ["toggleDebug", (c) => c.toggleDebug(), "toggle_debug", {}],
  ];

  it.each(table)("%s sends %s with its argument keys", async (_name, call, cmd, args) => {
    await call(commands);
    expect(sent).toEqual([{ kind: "invoke", cmd, args }]);
    // The argument keys leave in the order the back end's readers document them.
    expect(Object.keys(sent[0].args)).toEqual(Object.keys(args));
  });

  it("reaches 46 distinct commands", () => {
    expect(new Set(table.map((row) => row[2])).size).toBe(46);
  });

  it("resolves with the result as the back end wrote it, key order included", async () => {
    reply = () => '{"ok":{"symbol":"ABC","borrow_status":"ETB","description":""}}';
    const result = await commands.searchSymbol("abc");
    expect(Object.keys(result as object)).toEqual(["symbol", "borrow_status", "description"]);
  });

  it.each([
    ["an error reply", () => '{"err":"Order rejected: insufficient buying power"}', "Order rejected: insufficient buying power"],
    ["an error text that itself begins with Error", () => '{"err":"Error: stale session"}', "Error: stale session"],
    ["a reply that is not text", () => ({ ok: 1 }), "malformed reply from the shell"],
    ["a handler that throws", () => {
      throw new Error("web process gone");
    }, "web process gone"],
  ])("a failure rejects with its plain text: %s", async (_name, answer, text) => {
    reply = answer;
    const failure = await commands.placeOrder({ symbol: "ABC", side: "BUY", orderType: "MARKET", quantity: 1, price: null, stopPrice: null, tif: "DAY" }).then(
      () => "resolved",
      (e: unknown) => e,
    );
    expect(failure).toBe(text);
    expect(`Error: ${failure}`).toBe(`Error: ${text}`);
  });

  it("sets the calling window always on top through the shell's window operation", async () => {
    await commands.setAlwaysOnTop(true);
    expect(sent).toEqual([{ kind: "window", op: "set_always_on_top", args: { on: true } }]);
    reply = () => '{"err":"not permitted"}';
    await expect(commands.setAlwaysOnTop(false)).rejects.toBe("not permitted");
  });

  it("delivers events to every listener, past one that throws", async () => {
    const seen: unknown[] = [];
    await bridge.listen("depth-status", () => {
      throw new Error("view failed");
    });
    await bridge.listen("depth-status", (p) => seen.push(p));
    const w = (globalThis as unknown as { window: { __kx_event: (n: string, p: unknown) => void } }).window;
    const quiet = console.error;
    console.error = () => {};
    try {
      w.__kx_event("depth-status", "Depth limited");
    } finally {
      console.error = quiet;
    }
    expect(seen).toEqual(["Depth limited"]);
  });
});
