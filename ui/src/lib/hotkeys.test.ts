import { describe, expect, it } from "vitest";
import {
  chordFromEvent,
  displayHotkey,
  handleHotkey,
  HotkeyTable,
  hotkeyLabel,
  loadHotkeys,
  normalizeHotkey,
  NO_PRICE_TEXT,
  splashLists,
  type HotkeyContext,
  type MainViewHooks,
} from "./hotkeys";
import { makeStore, settle, type Harness } from "./testing/harness";
import { DEFAULT_BINDINGS as defaultBindings } from "./testing/bindings";
import type { AppState, DepthUpdatePayload } from "./payloads";
import { STALE_BOOK_TEXT } from "./prices";
import { closePrice } from "../views/main/layout";

const key = (k: string, mods: { ctrl?: boolean; alt?: boolean; shift?: boolean } = {}) => ({
  key: k,
  ctrlKey: !!mods.ctrl,
  altKey: !!mods.alt,
  shiftKey: !!mods.shift,
});

describe("chordFromEvent", () => {
  it.each([
    ["plain letter", key("c"), "c"],
    ["Shift with a letter", key("D", { shift: true }), "Shift+D"],
    ["Caps Lock letter, no Shift", key("D"), "D"],
    ["Caps Lock with Shift gives the lower case", key("d", { shift: true }), "d"],
    ["Shift+1 is the symbol alone", key("!", { shift: true }), "!"],
    ["Shift+/ is ?", key("?", { shift: true }), "?"],
    ["Alt with a digit", key("1", { alt: true }), "Alt+1"],
    ["Ctrl and Alt order", key("x", { alt: true, ctrl: true }), "Ctrl+Alt+x"],
    ["Ctrl+Shift+letter", key("X", { ctrl: true, shift: true }), "Ctrl+Shift+X"],
    ["named key with Shift", key("F5", { shift: true }), "F5"],
    ["Shift+= is +", key("+", { shift: true }), "+"],
  ])("%s", (_name, e, chord) => {
    expect(chordFromEvent(e)).toBe(chord);
  });

  it("leaves Meta out", () => {
    expect(chordFromEvent({ ...key("c"), metaKey: true } as ReturnType<typeof key>)).toBe("c");
  });
});

describe("normalizeHotkey and displayHotkey", () => {
  it.each([
    ["c", "c", "c"],
    ["Shift+1", "!", "Shift+!"],
    ["Shift+!", "!", "Shift+!"],
    ["Ctrl+Shift+1", "Ctrl+!", "Ctrl+Shift+!"],
    ["Shift+C", "Shift+C", "Shift+C"],
    ["Shift+/", "?", "Shift+?"],
    ["Shift+=", "+", "Shift++"],
    ["Ctrl+Shift+=", "Ctrl++", "Ctrl+Shift++"],
    ["Alt+1", "Alt+1", "Alt+1"],
    ["Shift+F5", "Shift+F5", "Shift+F5"],
    ["Shift+'", '"', 'Shift+"'],
  ])("%s is entered as %s and shown as %s", (stored, chord, shown) => {
    expect(normalizeHotkey(stored)).toBe(chord);
    expect(displayHotkey(chord)).toBe(shown);
  });
});

describe("hotkeyLabel", () => {
  it.each([
    [{ key: "Alt+1", action: "limit_sell", quantity: 1, price_offset: 0.05 }, "Limit Sell (1, +0.05)"],
    [{ key: "@", action: "limit_buy", quantity: 2, price_offset: null }, "Limit Buy (2)"],
    [{ key: "@", action: "limit_buy", quantity: 2, price_offset: 0 }, "Limit Buy (2)"],
    [{ key: "x", action: "market_buy", quantity: null, price_offset: 0.1 }, "Market Buy (+0.1)"],
    [{ key: "Shift+D", action: "toggle_debug" }, "Toggle debug logging"],
    [{ key: "F8", action: "no_such_action" }, "no_such_action"],
    [{ key: "F9", action: "fill_half_bp" }, "50% BP Fill"],
  ])("%o reads %s", (b, text) => {
    expect(hotkeyLabel(b)).toBe(text);
  });
});


describe("the hotkey table", () => {
  it("holds the built-in bindings and then the configured ones under their chords", () => {
    const t = new HotkeyTable();
    t.load(defaultBindings);
    expect(t.bindings().map((b) => b.key)).toEqual([
      "c", "d", "o", "r", "b", "?", "l", "m", "t", "a", "Shift+D", "!", "@", "Alt+1", "Alt+2", "Shift+C", "Shift+X",
    ]);
    expect(t.get("!")).toMatchObject({ key: "!", action: "limit_buy", quantity: 1 });
  });

  it("lets a configured binding take a built-in chord in its place", () => {
    const t = new HotkeyTable();
    t.load([{ key: "c", action: "disconnect" }]);
    expect(t.bindings()[0]).toMatchObject({ key: "c", action: "disconnect" });
    expect(t.bindings()).toHaveLength(11);
  });

  it("drops a binding that a later load no longer returns", () => {
    const t = new HotkeyTable();
    t.load(defaultBindings);
    t.load(defaultBindings.filter((b) => b.key !== "Alt+1"));
    expect(t.get("Alt+1")).toBeUndefined();
    expect(t.get("Alt+2")).toBeDefined();
  });

  it("keeps its bindings when the load fails or answers no list, and skips malformed entries", async () => {
    const h = makeStore();
    const t = new HotkeyTable();
    h.shell.answer("get_hotkeys", () => defaultBindings);
    await loadHotkeys(h.store.commands, t);
    h.shell.answer("get_hotkeys", () => {
      throw "config locked";
    });
    await loadHotkeys(h.store.commands, t);
    h.shell.answer("get_hotkeys", () => ({ not: "a list" }));
    await loadHotkeys(h.store.commands, t);
    expect(t.get("!")).toBeDefined();
    t.load([null, 7, { key: "", action: "connect" }, { key: "F2" }, { key: "F3", action: "refresh", quantity: "x" }]);
    expect(t.bindings()).toHaveLength(12);
    expect(t.get("F3")).toMatchObject({ action: "refresh", quantity: null });
  });

  it("splits into app bindings by chord and trading bindings in table order, the debug switch among the app keys", () => {
    const t = new HotkeyTable();
    t.load([...defaultBindings, { key: "F9", action: "fill_half_bp" }, { key: "F2", action: "config" }]);
    const { app, trading } = splashLists(t);
    expect(app.map((b) => b.key)).toEqual(["?", "a", "b", "c", "d", "F2", "l", "m", "o", "r", "Shift+D", "t"]);
    expect(app.map(hotkeyLabel)).toContain("Toggle debug logging");
    expect(trading.map((b) => b.action)).toEqual([
      "limit_buy", "limit_buy", "limit_sell", "limit_sell", "close_half", "close_position", "fill_half_bp",
    ]);
  });
});

// ---- actions through the key handler ----

function depth(bid: number | null, ask: number | null): DepthUpdatePayload {
  return { best_bid: bid, best_ask: ask, bids: [], asks: [] } as unknown as DepthUpdatePayload;
}

function state(partial: Partial<AppState>): AppState {
  return { positions: [], orders: [], instruments: [], prices: {}, ...partial } as AppState;
}

/** Timers run by hand, one at a time or all. */
class Later {
  readonly due: { ms: number; cb: () => void }[] = [];
  after = (ms: number, cb: () => void): void => void this.due.push({ ms, cb });
  get delays(): number[] {
    return this.due.map((d) => d.ms);
  }
  runFirst(): void {
    this.due.shift()?.cb();
  }
  runAll(): void {
    for (const d of this.due.splice(0)) d.cb();
  }
}

interface Rig extends Harness {
  ctx: HotkeyContext;
  table: HotkeyTable;
  later: Later;
  hooks: string[];
  splash: { shown: boolean };
  press(k: string, mods?: { ctrl?: boolean; alt?: boolean; shift?: boolean; repeat?: boolean; tag?: string }): boolean;
}

function rig(): Rig {
  const h = makeStore();
  const later = new Later();
  const hooks: string[] = [];
  const splash = { shown: false };
  const view: MainViewHooks = {
    togglePositionsOrders: () => void hooks.push("orders"),
    toggleLocatorPanel: () => void hooks.push("locates"),
    cycleLayout: () => void hooks.push("layout"),
    toggleAlwaysOnTop: () => void hooks.push("aot"),
    toggleDetachedPanel: () => void hooks.push("detached"),
    getClosePrice: (side) => (side === "BUY" ? 10.04 : 9.98),
    showSplash: (on) => {
      splash.shown = on;
    },
  };
  const ctx: HotkeyContext = {
    store: h.store,
    view,
    overviewShown: () => splash.shown,
    after: later.after,
    console: { error: () => {} },
  };
  const table = new HotkeyTable();
  table.load(defaultBindings);
  const press: Rig["press"] = (k, mods = {}) => {
    let prevented = false;
    handleHotkey(
      {
        ...key(k, mods),
        repeat: !!mods.repeat,
        target: mods.tag ? ({ tagName: mods.tag } as unknown as EventTarget) : null,
        preventDefault: () => {
          prevented = true;
        },
      },
      ctx,
      table,
    );
    return prevented;
  };
  return { ...h, ctx, table, later, hooks, splash, press };
}

function trading(r: Rig, d: DepthUpdatePayload | null, s: Partial<AppState> = {}) {
  r.store.brokerConnected = true;
  r.store.l2Symbol = "abc";
  r.store.depthData = d;
  r.store.tradingState = state(s);
}

describe("order hotkeys", () => {
  it.each([
    ["Shift+1 buys 1 at the bid", "!", { shift: true }, depth(10, 10.1), {}, { side: "BUY", orderType: "LIMIT", quantity: 1, price: 10 }],
    ["Alt+1 sells at the ask less the offset, on the cent", "1", { alt: true }, depth(10, 10.1), {}, { side: "SELL", quantity: 1, price: 10.05 }],
    ["the quote stands in for missing depth", "@", { shift: true }, null, { prices: { ABC: { bid: 4.2, ask: 4.3 } } }, { side: "BUY", quantity: 2, price: 4.2 }],
    ["the instrument's increment rounds the price", "1", { alt: true }, depth(10, 10.3),
      { instruments: [{ symbol: "ABC", priceIncrement: 0.1 }] }, { price: 10.3 }],
    ["a sub-dollar bid keeps its hundredths of a cent", "!", { shift: true }, depth(0.515, 0.516), {}, { side: "BUY", price: 0.515 }],
    ["an off-tick sell goes up to the tick, not through the bid", "1", { alt: true }, depth(10, 10.07),
      { instruments: [{ symbol: "ABC", priceIncrement: 0.05 }] }, { side: "SELL", price: 10.05 }],
  ])("%s", async (_n, k, mods, d, s, expected) => {
    const r = rig();
    trading(r, d, s);
    expect(r.press(k, mods)).toBe(true);
    await settle();
    const sent = r.shell.commandsCalled("place_order");
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ symbol: "abc", stopPrice: null, tif: "DAY", ...expected });
  });

  it("sends a market order without a price, and refuses a limit order without one for 5 s", async () => {
    const r = rig();
    r.table.load([...defaultBindings, { key: "F4", action: "market_sell" }]);
    trading(r, null);
    r.press("1", { alt: true });
    expect(r.store.orderError).toBe(NO_PRICE_TEXT);
    expect(r.later.delays).toEqual([5000]);
    r.press("F4");
    await settle();
    expect(r.shell.commandsCalled("place_order")).toEqual([
      { symbol: "abc", side: "SELL", orderType: "MARKET", quantity: 1, price: null, stopPrice: null, tif: "DAY" },
    ]);
    // The success cleared the text; the old timer must not touch a newer one.
    expect(r.store.orderError).toBeNull();
    r.store.orderError = "newer";
    r.later.runAll();
    expect(r.store.orderError).toBe("newer");
  });

  it("shows a refusal for 8 s, and a repeated refusal outlives the first timer", async () => {
    const r = rig();
    trading(r, depth(10, 10.1));
    r.shell.answer("place_order", () => {
      throw "Insufficient buying power";
    });
    r.press("!", { shift: true });
    await settle();
    r.press("!", { shift: true });
    await settle();
    expect(r.store.orderError).toBe("Insufficient buying power");
    expect(r.later.delays).toEqual([8000, 8000]);
    r.later.runFirst();
    expect(r.store.orderError).toBe("Insufficient buying power");
    r.later.runAll();
    expect(r.store.orderError).toBeNull();
  });

  it("ignores auto-repeat of an order key but still swallows it", async () => {
    const r = rig();
    trading(r, depth(10, 10.1));
    r.press("!", { shift: true });
    expect(r.press("!", { shift: true, repeat: true })).toBe(true);
    expect(r.press("!", { shift: true, repeat: true })).toBe(true);
    await settle();
    expect(r.shell.commandsCalled("place_order")).toHaveLength(1);
  });

  it.each([
    ["not connected", (r: Rig) => (r.store.brokerConnected = false)],
    ["no symbol", (r: Rig) => (r.store.l2Symbol = null)],
  ])("sends nothing when %s", async (_n, spoil) => {
    const r = rig();
    trading(r, depth(10, 10.1));
    spoil(r);
    r.press("!", { shift: true });
    r.press("X", { shift: true });
    await settle();
    expect(r.shell.calls.map((c) => c.cmd)).toEqual([]);
  });

  it.each([
    ["a long position closes with SELL", [{ symbol: "ABC", quantity: 100 }], "X", 1, "SELL", 9.98],
    ["a short position closes half with BUY", [{ symbol: "abc", quantity: -50 }], "C", 0.5, "BUY", 10.04],
    ["no position still sends a BUY close", [{ symbol: "XYZ", quantity: 5 }], "X", 1, "BUY", 10.04],
  ])("%s", async (_n, positions, k, fraction, _side, price) => {
    const r = rig();
    trading(r, depth(10, 10.1), { positions });
    r.press(k, { shift: true });
    await settle();
    expect(r.shell.commandsCalled("close_symbol_position")).toEqual([{ symbol: "abc", fraction, price }]);
  });

  it("prices nothing from a book whose feed is lost: limit orders and limit closes are refused", async () => {
    const r = rig();
    r.table.load([...defaultBindings, { key: "F4", action: "market_sell" }]);
    trading(r, depth(10, 10.1), { positions: [{ symbol: "ABC", quantity: 100 }] });
    r.ctx.view.getClosePrice = (side) =>
      closePrice(side, {
        closeOrderType: "limit",
        closePriceOffset: 0.02,
        depth: r.store.depthData,
        stale: r.store.l2Stale,
        state: r.store.tradingState,
        symbol: r.store.l2Symbol,
      });
    r.store.l2Connected = true;
    r.store.l2Stale = true;
    for (const [k, mods] of [["!", { shift: true }], ["1", { alt: true }], ["X", { shift: true }]] as const) {
      r.press(k, mods);
      expect(r.store.orderError, k).toBe(STALE_BOOK_TEXT);
    }
    // A market order takes no price from the book.
    r.press("F4");
    await settle();
    expect(r.shell.calls.map((c) => c.cmd)).toEqual(["place_order"]);
    expect(r.shell.commandsCalled("place_order")[0]).toMatchObject({ orderType: "MARKET", price: null });
    // Back: the same keys trade again.
    r.store.l2Stale = false;
    r.press("!", { shift: true });
    r.press("X", { shift: true });
    await settle();
    expect(r.shell.commandsCalled("place_order")[1]).toMatchObject({ orderType: "LIMIT", price: 10 });
    expect(r.shell.commandsCalled("close_symbol_position")).toEqual([{ symbol: "abc", fraction: 1, price: 9.98 }]);
  });

  it("closes only a position the trader can tell apart: the symbol's one position, by its code", async () => {
    const r = rig();
    const a = { symbol: "ABC", quantity: 100, positionKey: { positionCode: "PC-A" } };
    const b = { symbol: "ABC", quantity: -50, positionKey: { positionCode: "PC-B" } };
    trading(r, depth(10, 10.1), { positions: [a, b, { symbol: "XYZ", quantity: 5 }] });
    for (const k of ["X", "C"]) {
      r.press(k, { shift: true });
      expect(r.store.orderError).toBe("ABC is held in 2 positions: close one with its X in Positions");
    }
    await settle();
    expect(r.shell.commandsCalled("close_symbol_position")).toEqual([]);
    r.store.tradingState = state({ positions: [b] });
    r.press("C", { shift: true });
    await settle();
    expect(r.shell.commandsCalled("close_symbol_position")).toEqual([{ symbol: "abc", fraction: 0.5, price: 10.04, positionCode: "PC-B" }]);
  });

  it("sends one close of a position until the platform tells that close's fate or the close fails", async () => {
    const r = rig();
    const position = { symbol: "ABC", quantity: 100 };
    trading(r, depth(10, 10.1), { positions: [position] });
    r.shell.answer("close_symbol_position", () => {
      throw "Order rejected: market closed";
    });
    // Refused: the next key sends again.
    r.press("X", { shift: true });
    await settle();
    r.shell.answer("close_symbol_position", () => "accepted");
    r.press("X", { shift: true });
    await settle();
    expect(r.shell.commandsCalled("close_symbol_position")).toHaveLength(2);
    // Taken, and the platform has shown nothing of it yet: neither key sends another.
    r.press("X", { shift: true });
    r.press("C", { shift: true });
    expect(r.store.orderError).toBe("Close of ABC already sent: waiting for the platform");
    await settle();
    expect(r.shell.commandsCalled("close_symbol_position")).toHaveLength(2);
    // Half of it filled, the close works on for the rest: still that one close.
    const close = { orderChainId: "9", instrument: "ABC", side: "SELL", status: "WORKING", quantity: 100, filledQuantity: 50 };
    r.store.tradingState = state({ positions: [{ ...position, quantity: 50 }], orders: [close] });
    r.press("X", { shift: true });
    await settle();
    expect(r.shell.commandsCalled("close_symbol_position")).toHaveLength(2);
    // Its rest cancelled: the 50 left can be closed.
    r.store.tradingState = state({ positions: [{ ...position, quantity: 50 }], orders: [{ ...close, status: "CANCELLED" }] });
    r.press("X", { shift: true });
    await settle();
    expect(r.shell.commandsCalled("close_symbol_position")).toHaveLength(3);
  });

  it("shows the back end's refusal of a close for 8 s", async () => {
    const r = rig();
    trading(r, depth(10, 10.1));
    r.shell.answer("close_symbol_position", () => {
      throw "No position for ABC";
    });
    r.press("X", { shift: true });
    await settle();
    expect(r.store.orderError).toBe("No position for ABC");
    expect(r.later.delays).toEqual([8000]);
  });
});

describe("key handling", () => {
  it("ignores keys typed into fields, and while the dialog or the overview is up, but Escape still works", async () => {
    const r = rig();
    r.store.brokerConnected = true;
    expect(r.press("o", { tag: "INPUT" })).toBe(false);
    expect(r.press("o", { tag: "SELECT" })).toBe(false);
    r.press("Escape", { tag: "INPUT" });
    expect(r.store.configModalOpen).toBe(true);
    expect(r.press("o")).toBe(false);
    r.press("Escape");
    r.splash.shown = true;
    expect(r.press("o")).toBe(false);
    r.splash.shown = false;
    expect(r.press("o")).toBe(true);
    expect(r.hooks).toEqual(["orders"]);
  });

  it("closes the application on Ctrl+w whatever has focus", async () => {
    const r = rig();
    r.store.configModalOpen = true;
    expect(r.press("w", { ctrl: true, tag: "INPUT" })).toBe(true);
    await settle();
    expect(r.shell.calls.map((c) => c.cmd)).toEqual(["close_window"]);
  });

  it("does nothing for Caps Lock d, and swallows a fill key that does nothing", async () => {
    const r = rig();
    r.table.load([{ key: "F9", action: "fill_half_bp" }]);
    r.store.brokerConnected = true;
    r.store.l2Symbol = "ABC";
    expect(r.press("D")).toBe(false);
    expect(r.press("F9")).toBe(true);
    await settle();
    expect(r.shell.calls).toEqual([]);
  });

  it.each([
    ["o", {}, "orders"],
    ["l", {}, "locates"],
    ["m", {}, "layout"],
    ["a", {}, "aot"],
    ["t", {}, "detached"],
  ])("%s runs the view's %s", (k, mods, hook) => {
    const r = rig();
    r.press(k, mods);
    expect(r.hooks).toEqual([hook]);
  });

  // After a restart the key brings the last symbol back whole, depth included, as the toolbar does.
  it("connects: market data for the last symbol first, then the broker, then the locates", async () => {
    const r = rig();
    r.storage.map.set("kestrix2-last-symbol", "XYZ");
    r.press("c");
    expect(r.store.brokerStatus).toBe("Connecting...");
    await settle();
    expect(r.shell.calls.map((c) => c.cmd).slice(0, 3)).toEqual(["connect_symbol", "connect_broker", "diag_log"]);
    expect(r.shell.commandsCalled("connect_symbol")).toEqual([{ symbol: "XYZ" }]);
    expect(r.shell.commandsCalled("connect_l1")).toEqual([]);
    expect(r.shell.commandsCalled("get_short_locate_destinations")).toHaveLength(1);
  });

  it.each([
    ["succeeds", { ok: null }],
    ["fails", { err: "Connection failed: refused" }],
  ] as const)("marks the connect under way until it %s, and a second press meanwhile sends nothing", async (_n, outcome) => {
    const r = rig();
    r.shell.hold("connect_broker");
    r.press("c");
    expect(r.store.connectBusy).toBe(true);
    r.press("c");
    expect(r.shell.commandsCalled("connect_broker")).toHaveLength(1);
    r.shell.settle("connect_broker", outcome);
    await settle();
    expect(r.store.connectBusy).toBe(false);
  });

  it("reports a failed connect in the broker status and leaves a connected broker alone", async () => {
    const r = rig();
    r.shell.answer("connect_broker", () => {
      throw "Connection failed: refused";
    });
    r.press("c");
    await settle();
    expect(r.store.brokerStatus).toBe("Error: Connection failed: refused");
    expect(r.shell.commandsCalled("connect_symbol")).toEqual([]);
    r.store.brokerConnected = true;
    r.press("c");
    expect(r.shell.commandsCalled("connect_broker")).toHaveLength(1);
  });

  it.each([
    ["l2", "toggle_depth_off"],
    ["l1", "toggle_depth_on"],
  ])("toggles depth from %s with %s", async (level, cmd) => {
    const r = rig();
    r.store.l2Symbol = "ABC";
    r.store.l2Connected = true;
    r.store.dataLevel = level as "l1" | "l2";
    r.press("b");
    r.store.l2Connected = false;
    r.press("b");
    await settle();
    expect(r.shell.calls.map((c) => c.cmd)).toEqual([cmd]);
  });

  it("shows the debug state for 3 s", async () => {
    const r = rig();
    r.shell.answer("toggle_debug", () => ({ enabled: true, log_file: "/tmp/k.log" }));
    r.press("D", { shift: true });
    await settle();
    expect(r.store.depthStatus).toBe("Debug ON \u2192 /tmp/k.log");
    r.later.runAll();
    expect(r.store.depthStatus).toBeNull();
    r.shell.answer("toggle_debug", () => ({ enabled: false, log_file: null }));
    r.press("D", { shift: true });
    await settle();
    r.store.depthStatus = "L2 reconnecting";
    r.later.runAll();
    expect(r.store.depthStatus).toBe("L2 reconnecting");
  });
});
