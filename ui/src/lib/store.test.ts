import { describe, expect, it } from "vitest";
import type { DepthUpdatePayload, Order, TradeUpdatePayload } from "./payloads";
import { classifyTrade, OWN_FRAME_WAIT, RECONNECT_DELAY_MS, STORAGE_KEYS, TRADE_LIST_LIMIT, TRADE_WAIT } from "./store.svelte";
import { makeStore, settle, type Harness } from "./testing/harness";

function depth(bid: number | null, ask: number | null): DepthUpdatePayload {
  return {
    bids: bid === null ? [] : [{ price: bid, total_size: 100, exchanges: [["Q", 100]] }],
    asks: ask === null ? [] : [{ price: ask, total_size: 100, exchanges: [["P", 100]] }],
    spread: bid !== null && ask !== null ? ask - bid : null,
    best_bid: bid,
    best_ask: ask,
    update_count: 1,
    pressure: 1,
    pressure_z: null,
    cum100: 0,
    cum20: 0,
    cum5: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
  };
}

function trade(name: string, price = 10.01): TradeUpdatePayload {
  return { time: name, price, size: 100, exchange: "Q" };
}

function listening(opts: Parameters<Harness["store"]["initListeners"]>[0] = {}, storage = {}): Harness {
  const h = makeStore(storage);
  h.store.initListeners(opts);
  return h;
}

/** A market-data session that shows the given book. */
function showing(h: Harness, bid: number | null, ask: number | null): void {
  h.shell.emit("l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
  h.shell.emit("depth-update", depth(bid, ask));
  h.frames.frame();
}

const times = (h: Harness) => h.store.trades.map((t) => t.time);

/** Runs frames until none is requested. */
function drain(h: Harness): void {
  for (let i = 0; h.frames.waiting > 0 && i < 1000; i++) h.frames.frame();
}

describe("listener sets", () => {
  const mainEvents = [
    "connection-status",
    "auto-reconnect",
    "state-update",
    "l2-connection-status",
    "l2-feed-status",
    "depth-toggle",
    "depth-update",
    "trade-update",
    "trades-batch",
    "company-info",
    "depth-status",
    "luld-update",
    "short-locate-update",
    "short-locate-destinations",
  ];

  it.each([
    ["main window", { autoReconnect: true }, mainEvents],
    ["positions-and-orders window", { autoReconnect: false }, mainEvents.filter((e) => e !== "auto-reconnect")],
  ])("the %s registers its listeners once, in order", (_w, opts, expected) => {
    const h = listening(opts);
    h.store.initListeners(opts);
    h.store.initLocatorListeners();
    expect(h.shell.registered).toEqual(expected);
  });

  it("the short-locate window registers three and reports them through the back end's log", async () => {
    const h = makeStore();
    h.store.initLocatorListeners();
    h.store.initListeners();
    await settle();
    expect(h.shell.registered).toEqual(["connection-status", "short-locate-update", "short-locate-destinations"]);
    expect(h.shell.diagLines()).toEqual(["[locator] initLocatorListeners ENTER", "[locator] all listeners registered"]);
  });

  it("a failed registration is reported in the short-locate window and silent elsewhere", async () => {
    const locator = makeStore();
    locator.shell.failingRegistrations.set("short-locate-update", "no such window");
    locator.store.initLocatorListeners();
    const main = makeStore();
    main.shell.failingRegistrations.set("depth-update", "no such window");
    main.store.initListeners();
    await settle();
    expect(locator.shell.diagLines()).toEqual([
      "[locator] initLocatorListeners ENTER",
      "[locator] LISTENER REGISTRATION FAILED: no such window",
    ]);
    expect(main.shell.calls).toEqual([]);
    expect(main.errors).toEqual([]);
  });
});

describe("depth flush", () => {
  it("shows only the newest snapshot of a frame, with one frame request", () => {
    const h = listening();
    h.shell.emit("depth-update", depth(1, 2));
    h.shell.emit("depth-update", depth(3, 4));
    h.shell.emit("depth-update", depth(5, 6));
    expect(h.store.depthData).toBeNull();
    expect(h.frames.requested).toBe(1);
    h.frames.frame();
    expect(h.store.depthData?.best_bid).toBe(5);
    expect(h.store._frameRaf).toBeNull();
    h.shell.emit("depth-update", depth(7, 8));
    h.frames.frame();
    expect(h.store.depthData?.best_bid).toBe(7);
    expect(h.frames.requested).toBe(2);
  });

  // Each case: events within one frame after a shown book (1 / 2), then the best bid shown after it.
  it.each<[string, [string, unknown][], number | null, string]>([
    ["a new session drops a snapshot on its way", [["depth-update", depth(3, 4)], ["l2-connection-status", { connected: true, symbol: "XYZ", protocol: "ws", level: "l2" }]], null, "WS: L2 Connected"],
    ["a new snapshot after the new session is shown", [["l2-connection-status", { connected: true, symbol: "XYZ", protocol: "ws" }], ["depth-update", depth(9, 10)]], 9, "WS: L2 Connected"],
    ["level 1 keeps the shown book and drops the pending one", [["depth-update", depth(3, 4)], ["depth-toggle", { level: "l1" }]], 1, "QUIC: L1 Connected"],
    ["level 2 again keeps the pending one", [["depth-update", depth(3, 4)], ["depth-toggle", { level: "l2" }]], 3, "QUIC: L2 Connected"],
    ["a toggle without level counts as level 2", [["depth-update", depth(3, 4)], ["depth-toggle", {}]], 3, "QUIC: L2 Connected"],
    ["a lost session clears the book", [["l2-connection-status", { connected: false, symbol: "ABC", protocol: null }]], null, "L2 unavailable"],
  ])("%s", (_name, events, bid, status) => {
    const h = listening();
    showing(h, 1, 2);
    for (const [e, p] of events) h.shell.emit(e, p);
    h.frames.frame();
    expect(h.store.depthData?.best_bid ?? null).toBe(bid);
    expect(h.store.l2Status).toBe(status);
    expect(h.frames.waiting).toBe(0);
  });
});

describe("one pane a frame", () => {
  /** Runs frames until nothing waits (at most `limit`); for each, what it changed: the ladder, the tape, the changes run. */
  function panes(h: Harness, ran: string[] = [], limit = 1000): string[][] {
    const out: string[][] = [];
    while (h.frames.waiting > 0 && out.length < limit) out.push(onePane(h, ran));
    return out;
  }
  function onePane(h: Harness, ran: string[]): string[] {
    const depth = h.store.depthData;
    const trades = h.store.trades;
    const done = ran.length;
    h.frames.frame();
    return [...(h.store.depthData !== depth ? ["depth"] : []), ...(h.store.trades !== trades ? ["trades"] : []), ...ran.slice(done)];
  }
  function feed(h: Harness, ran: string[], step: string, n = 0): void {
    if (step === "depth") h.shell.emit("depth-update", depth(3 + n, 4 + n));
    else if (step === "trades") h.shell.emit("trades-batch", [trade(`t${n}`)]);
    else h.store.inFrameOfItsOwn(() => ran.push(step));
  }

  // Events within one frame after a shown book, then what each following frame changes.
  it.each<[string, string[], string[][]]>([
    ["a snapshot and trades", ["depth", "trades"], [["depth"], ["trades"]]],
    ["trades before the snapshot", ["trades", "depth"], [["depth"], ["trades"]]],
    ["a snapshot before a change", ["depth", "change"], [["depth"], ["change"]]],
    ["a change before a snapshot", ["change", "depth"], [["depth"], ["change"]]],
    ["a change alone", ["change"], [["change"]]],
    ["trades alone", ["trades"], [["trades"]]],
    ["trades and a change", ["trades", "change"], [["change"], ["trades"]]],
    ["all three", ["trades", "change", "depth"], [["depth"], ["change"], ["trades"]]],
    ["changes go one a frame, in order; the tape within its bound", ["a", "depth", "b", "trades", "c"], [["depth"], ["a"], ["b"], ["trades"], ["c"]]],
  ])("%s", (_, steps, expected) => {
    const h = listening();
    showing(h, 1, 2);
    const ran: string[] = [];
    for (const step of steps) feed(h, ran, step);
    expect(panes(h, ran)).toEqual(expected);
    expect(h.store.depthData?.best_bid).toBe(steps.includes("depth") ? 3 : 1);
  });

  // Every frame brings what the steps name; the tape, a change and a snapshot each get a frame within
  // their bound: the longest run of frames they waited.
  it.each<[string, string[], string, number]>([
    ["trades beside a snapshot every frame", ["depth", "trades"], "trades", TRADE_WAIT],
    ["trades beside a change every frame", ["change", "trades"], "trades", TRADE_WAIT],
    ["a change beside a snapshot every frame", ["depth"], "change", OWN_FRAME_WAIT],
    ["a change beside a snapshot and trades every frame", ["depth", "trades"], "change", OWN_FRAME_WAIT + 1],
    ["a change beside trades every frame", ["trades"], "change", 1],
    ["a snapshot beside trades every frame", ["trades"], "depth", 1],
    ["a snapshot beside trades and a change every frame", ["trades", "change"], "depth", 2],
  ])("%s", (_, steps, waits, bound) => {
    const h = listening();
    showing(h, 1, 2);
    const ran: string[] = [];
    const seen: string[][] = [];
    let lastBid = 1;
    const give = (step: string, n: number) => {
      if (step === "depth") lastBid = 3 + n;
      feed(h, ran, step, n);
    };
    let n = 0;
    // The one that waits arrives after the first frame of the flow, then again each time it was drawn.
    for (const step of steps) give(step, n);
    seen.push(onePane(h, ran));
    let since = 0;
    let longest = 0;
    let pending = false;
    for (; n < 4 * (OWN_FRAME_WAIT + 2); n++) {
      if (!pending) give(waits, n);
      pending = true;
      for (const step of steps) give(step, n);
      const changed = onePane(h, ran);
      seen.push(changed);
      if (changed.includes(waits)) {
        longest = Math.max(longest, since);
        since = 0;
        pending = false;
      } else since++;
    }
    expect(seen.every((f) => f.length === 1)).toBe(true);
    expect(longest).toBe(bound);
    // Whatever waited still goes: every change ran, every trade shows, the last snapshot is on screen.
    panes(h, ran);
    expect(ran.every((r) => r === "change")).toBe(true);
    expect(h.store.depthData?.best_bid).toBe(lastBid);
    expect(h.frames.waiting).toBe(0);
  });

  // A figure posted in these steps (a number posts it; "frame" runs one; "dispose" is the view's end),
  // then what each frame changes until nothing waits: the ladder, the tape, the figure shown.
  it.each<[string, (number | string)[], string[][]]>([
    ["the newest of three posts shows, in one frame", [1, 2, 3], [["3"]]],
    ["a post after its frame shows in another", [1, "frame", 2, 3], [["1"], ["3"]]],
    ["after a pending snapshot", [1, "depth", 2], [["depth"], ["2"]]],
    ["before the trades", ["trades", 1], [["1"], ["trades"]]],
    ["posts while it waits behind snapshots", ["depth", 1, "frame", "depth", 2, "frame", 3], [["depth"], ["depth"], ["3"]]],
    ["gone before its frame", [1, "dispose"], [[]]],
    ["gone behind a snapshot, posted again", ["depth", 1, "dispose", 2], [["depth"], []]],
  ])("a figure of its own: %s", (_, steps, expected) => {
    const h = listening();
    showing(h, 1, 2);
    const ran: string[] = [];
    const figure = h.store.newestInFrameOfItsOwn((v: number) => ran.push(String(v)));
    const seen: string[][] = [];
    for (const step of steps) {
      if (typeof step === "number") figure.post(step);
      else if (step === "frame") seen.push(onePane(h, ran));
      else if (step === "dispose") figure.dispose();
      else feed(h, ran, step);
    }
    expect([...seen, ...panes(h, ran)]).toEqual(expected);
    expect(h.frames.waiting).toBe(0);
  });

  it("loses, reorders and reclassifies no trade whatever comes between", () => {
    const h = listening();
    showing(h, 10, 10.02);
    const ran: string[] = [];
    const queued: string[] = [];
    const sent: { time: string; side: string }[] = [];
    let seed = 7;
    const next = (k: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % k;
    };
    for (let i = 0; i < 600; i++) {
      const what = next(5);
      if (what === 0) {
        // The ask falls and rises, so a trade's side depends on the book on screen when it arrives.
        const ask = 10.0 + next(3) * 0.01;
        h.shell.emit("depth-update", depth(ask - 0.01, ask));
      } else if (what === 1) {
        const batch = Array.from({ length: next(4) + 1 }, (_, j) => trade(`${i}.${j}`, 10.0 + next(3) * 0.01));
        for (const t of batch) sent.push({ time: t.time, side: classifyTrade(t, h.store.depthData) });
        h.shell.emit("trades-batch", batch);
      } else if (what === 2) {
        const name = `c${i}`;
        queued.push(name);
        h.store.inFrameOfItsOwn(() => ran.push(name));
      } else {
        expect(onePane(h, ran).length).toBeLessThanOrEqual(1);
      }
    }
    expect(panes(h, ran).every((f) => f.length === 1)).toBe(true);
    expect(sent.length).toBeGreaterThan(100);
    expect(sent.length).toBeLessThan(TRADE_LIST_LIMIT);
    expect(h.store.trades.map((t) => ({ time: t.time, side: t.side }))).toEqual(sent.reverse());
    expect(new Set(sent.map((t) => t.side))).toEqual(new Set(["buy", "sell", "neutral"]));
    expect(ran).toEqual(queued);
  });

  // A new session or level 1 drops the snapshot and trades on their way; a change of its own still goes.
  it.each<[string, [string, unknown], string[], string[][]]>([
    ["a new session", ["l2-connection-status", { connected: true, symbol: "XYZ", protocol: "ws", level: "l2" }], [], []],
    ["a new session, a change queued", ["l2-connection-status", { connected: true, symbol: "XYZ", protocol: "ws", level: "l2" }], ["change"], [["change"]]],
    ["level 1", ["depth-toggle", { level: "l1" }], [], []],
    ["level 1, a change queued", ["depth-toggle", { level: "l1" }], ["change"], [["change"]]],
  ])("%s", (_, [event, payload], extra, expected) => {
    const h = listening();
    showing(h, 1, 2);
    h.shell.emit("trades-batch", [trade("shown")]);
    h.frames.frame();
    const ran: string[] = [];
    // Trades that have waited behind snapshots, then a cancel: nothing of them shows, the next ones do.
    for (let i = 0; i < TRADE_WAIT; i++) {
      feed(h, ran, "depth", i);
      feed(h, ran, "trades", i);
      h.frames.frame();
    }
    feed(h, ran, "depth", 9);
    feed(h, ran, "trades", 9);
    for (const step of extra) feed(h, ran, step);
    h.shell.emit(event, payload);
    expect(panes(h, ran)).toEqual(expected);
    expect(h.frames.waiting).toBe(0);
    if (event === "depth-toggle") {
      expect(h.store.depthData?.best_bid).toBe(3 + TRADE_WAIT - 1);
      expect(times(h)).toEqual(["shown"]);
    } else {
      expect(h.store.depthData).toBeNull();
      expect(times(h)).toEqual([]);
    }
    // After a cancel the tape waits its full bound again, not what it had waited before.
    feed(h, ran, "depth", 20);
    feed(h, ran, "trades", 20);
    expect(panes(h, ran)).toEqual([["depth"], ["trades"]]);
  });
});

describe("trade classification", () => {
  // [case, best bid, best ask, price, side]
  it.each<[string, number | null, number | null, number | null, string]>([
    ["at the ask", 10.0, 10.02, 10.02, "buy"],
    ["through the ask", 10.0, 10.02, 10.5, "buy"],
    ["at the bid", 10.0, 10.02, 10.0, "sell"],
    ["through the bid", 10.0, 10.02, 9.5, "sell"],
    ["inside the spread", 10.0, 10.02, 10.01, "neutral"],
    ["crossed: at or through both sides", 10.05, 10.0, 10.02, "buy"],
    ["crossed: at the higher bid", 10.05, 10.0, 10.05, "buy"],
    ["crossed: below the lower ask", 10.05, 10.0, 9.99, "sell"],
    ["no ask: above the bid", 10.0, null, 10.01, "neutral"],
    ["no ask: at the bid", 10.0, null, 10.0, "sell"],
    ["no bid: below the ask", null, 10.02, 10.0, "neutral"],
    ["no price", 10.0, 10.02, null, "neutral"],
  ])("%s", (_name, bid, ask, price, side) => {
    expect(classifyTrade({ time: "t", price, size: 1, exchange: "" }, depth(bid, ask))).toBe(side);
    const h = listening();
    showing(h, bid, ask);
    h.shell.emit("trade-update", { time: "t", price, size: 1, exchange: "" });
    h.frames.frame();
    expect(h.store.trades.map((t) => t.side)).toEqual([side]);
  });

  it("without a shown snapshot every trade is neutral, even with one on its way", () => {
    const h = listening();
    h.shell.emit("depth-update", depth(10, 10.02));
    h.shell.emit("trades-batch", [trade("a", 10.02), trade("b", 10)]);
    drain(h);
    expect(h.store.trades.map((t) => t.side)).toEqual(["neutral", "neutral"]);
    // The next trade meets the snapshot that the same frame put on screen.
    h.shell.emit("trade-update", trade("c", 10.02));
    drain(h);
    expect(h.store.trades.map((t) => t.side)).toEqual(["buy", "neutral", "neutral"]);
  });

  it("is fixed on arrival and keeps every field of the trade", () => {
    const h = listening();
    showing(h, 10, 10.02);
    h.shell.emit("trade-update", { time: "09:30:00.125", price: 10.02, size: 300, exchange: "N" });
    showing(h, 10.5, 10.6); // a new session empties the list...
    h.shell.emit("trade-update", { time: "09:30:01", price: 10.02, size: 1, exchange: "" });
    h.shell.emit("depth-update", depth(10.0, 10.01)); // ...and a later book changes nothing already classified
    drain(h);
    expect(h.store.trades).toEqual([{ time: "09:30:01", price: 10.02, size: 1, exchange: "", side: "sell" }]);
  });
});

describe("trade flush", () => {
  it("puts the trades of one frame, newest first, in front of the earlier list", () => {
    const h = listening();
    h.shell.emit("trade-update", trade("X"));
    h.frames.frame();
    h.shell.emit("trade-update", trade("A"));
    h.shell.emit("trades-batch", [trade("B"), trade("C")]);
    expect(times(h)).toEqual(["X"]);
    expect(h.frames.waiting).toBe(1);
    h.frames.frame();
    expect(times(h)).toEqual(["C", "B", "A", "X"]);
  });

  it("keeps the newest 200 of a 512-trade batch and nothing of the earlier list", () => {
    const h = listening();
    h.shell.emit("trades-batch", [trade("old-1"), trade("old-2")]);
    h.frames.frame();
    const batch = Array.from({ length: 512 }, (_, i) => trade(`n${i}`));
    h.shell.emit("trades-batch", batch);
    expect(h.store._tradeBuf).toHaveLength(TRADE_LIST_LIMIT);
    h.frames.frame();
    expect(times(h)).toEqual(batch.slice(312).reverse().map((t) => t.time));
  });

  it("cuts the list to 200 entries, newest frame first", () => {
    const h = listening();
    h.shell.emit("trades-batch", Array.from({ length: 150 }, (_, i) => trade(`p${i}`)));
    h.frames.frame();
    h.shell.emit("trades-batch", Array.from({ length: 100 }, (_, i) => trade(`q${i}`)));
    h.frames.frame();
    const expected = [...Array.from({ length: 100 }, (_, i) => `q${99 - i}`), ...Array.from({ length: 100 }, (_, i) => `p${149 - i}`)];
    expect(times(h)).toEqual(expected);
  });

  it("drops the oldest buffered trades across several events of one frame", () => {
    const h = listening();
    for (let i = 0; i < 3; i++) h.shell.emit("trades-batch", Array.from({ length: 100 }, (_, j) => trade(`${i}-${j}`)));
    h.shell.emit("trade-update", trade("last"));
    h.frames.frame();
    expect(h.store.trades).toHaveLength(200);
    expect(times(h)[0]).toBe("last");
    expect(times(h)[199]).toBe("1-1");
  });

  it("drops buffered trades when a new session starts in the same frame", () => {
    const h = listening();
    h.shell.emit("trade-update", trade("before"));
    h.shell.emit("l2-connection-status", { connected: true, symbol: "XYZ", protocol: "quic", level: "l2" });
    h.shell.emit("trade-update", trade("after"));
    h.frames.frame();
    expect(times(h)).toEqual(["after"]);
  });

  it("leaves an empty batch and a malformed one without a frame", () => {
    const h = listening();
    h.shell.emit("trades-batch", []);
    h.shell.emit("trades-batch", { not: "a list" });
    h.shell.emit("trades-batch", [null, 3]);
    expect(h.frames.requested).toBe(0);
  });
});

describe("market-data session", () => {
  // [payload, l2Status, dataLevel, l2Symbol, l2Protocol, stored last symbol]
  it.each<[unknown, string, string | null, string | null, string | null, string | null]>([
    [{ connected: true, symbol: "ABC", protocol: "quic", level: "l2" }, "QUIC: L2 Connected", "l2", "ABC", "quic", "ABC"],
    [{ connected: true, symbol: "ABC", protocol: "broker", level: "l1" }, "BROKER: L1 Connected", "l1", "ABC", "broker", "ABC"],
    [{ connected: true, symbol: "ABC", protocol: "quic-tunnel" }, "QUIC-TUNNEL: L2 Connected", "l2", "ABC", "quic-tunnel", "ABC"],
    [{ connected: false, symbol: "ABC", protocol: null }, "L2 unavailable", null, "ABC", null, "ABC"],
    [{ connected: false, symbol: "ABC", protocol: null, level: null }, "L2 unavailable", null, "ABC", null, "ABC"],
    [{ connected: false, symbol: null, protocol: null }, "Disconnected", null, null, null, null],
    [{ connected: false }, "Disconnected", null, null, null, null],
    [{ connected: false, symbol: "", protocol: null }, "L2 unavailable", null, "", null, null],
  ])("%j", (payload, status, level, symbol, protocol, stored) => {
    const h = listening();
    h.shell.emit("l2-connection-status", payload);
    const s = h.store;
    expect([s.l2Status, s.dataLevel, s.l2Symbol, s.l2Protocol]).toEqual([status, level, symbol, protocol]);
    expect(s.l2Connected).toBe((payload as { connected: boolean }).connected);
    expect(h.storage.map.get(STORAGE_KEYS.lastSymbol) ?? null).toBe(stored);
  });

  it("a toggle without a protocol names the level only", () => {
    const h = listening();
    h.shell.emit("depth-toggle", { level: "l1" });
    expect([h.store.l2Status, h.store.dataLevel]).toEqual(["L1 Connected", "l1"]);
  });

  it("keeps the LULD bands across sessions until the next update", () => {
    const h = listening();
    h.shell.emit("luld-update", { symbol: "ABC", limit_up: 11, limit_down: 9, indicator: null });
    h.shell.emit("l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
    expect(h.store.luldData).toEqual({ limitUp: 11, limitDown: 9 });
    h.shell.emit("luld-update", { symbol: "ABC", limit_up: 12, limit_down: 10, indicator: null });
    expect(h.store.luldData).toEqual({ limitUp: 12, limitDown: 10 });
  });

  it.each([
    ["Depth limited", "Depth limited"],
    ["", null],
    [null, null],
  ])("depth-status %j gives %j", (payload, shown) => {
    const h = listening();
    h.shell.emit("depth-status", "earlier");
    h.shell.emit("depth-status", payload);
    expect(h.store.depthStatus).toBe(shown);
  });
});

describe("a lost feed", () => {
  // [events after a Level 2 QUIC session for ABC showing a book, stale, l2Status]
  it.each<[string, [string, unknown][], boolean, string]>([
    ["lost", [["l2-feed-status", { symbol: "ABC", live: false }]], true, "QUIC: L2 feed lost"],
    ["lost and back", [["l2-feed-status", { symbol: "ABC", live: false }], ["l2-feed-status", { symbol: "ABC", live: true }]], false, "QUIC: L2 Connected"],
    ["lost, then depth off", [["l2-feed-status", { symbol: "ABC", live: false }], ["depth-toggle", { level: "l1" }]], true, "QUIC: L1 feed lost"],
    ["a loss of an earlier session's symbol", [["l2-feed-status", { symbol: "OLD", live: false }]], false, "QUIC: L2 Connected"],
    ["lost, then a new session", [["l2-feed-status", { symbol: "ABC", live: false }],
      ["l2-connection-status", { connected: true, symbol: "XYZ", protocol: "ws", level: "l2" }]], false, "WS: L2 Connected"],
    ["lost after the session ended", [["l2-connection-status", { connected: false, symbol: "ABC", protocol: null }],
      ["l2-feed-status", { symbol: "ABC", live: false }]], false, "L2 unavailable"],
    ["a payload that is no status", [["l2-feed-status", "lost"]], false, "QUIC: L2 Connected"],
  ])("%s", (_name, events, stale, status) => {
    const h = listening();
    showing(h, 10, 10.02);
    for (const [event, payload] of events) h.shell.emit(event, payload);
    expect([h.store.l2Stale, h.store.l2Status]).toEqual([stale, status]);
    // Only a book on screen whose feed is lost counts as stale for pricing.
    expect(h.store.staleBook).toBe(stale && h.store.depthData !== null);
  });

  it("keeps the book on screen while its feed is lost", () => {
    const h = listening();
    showing(h, 10, 10.02);
    h.shell.emit("l2-feed-status", { symbol: "ABC", live: false });
    drain(h);
    expect(h.store.depthData?.best_bid).toBe(10);
  });
});

describe("broker connection", () => {
  const connected = (account: string | null) => ({ connected: true, account, status: "dxTrade: Connected" });
  const disconnected = { connected: false, account: null, status: "Disconnected" };
  const order = (id: string): Order => ({ orderChainId: id, transactionTime: "2026-12-14T14:00:00Z" });

  // Events after an order was merged under account A-1; whether the session's orders survive.
  it.each<[string, unknown[], boolean]>([
    ["the same account again while connected", [connected("A-1")], true],
    ["a switch to another account", [connected("A-2")], false],
    ["a disconnect", [disconnected], true],
    ["a reconnect to the same account", [disconnected, connected("A-1")], false],
    ["a connect without an account", [disconnected, connected(null)], true],
  ])("%s", (_name, events, kept) => {
    const h = listening();
    h.shell.emit("connection-status", connected("A-1"));
    h.store.mergeOrders([order("1")]);
    for (const e of events) h.shell.emit("connection-status", e);
    expect(h.store.sessionOrders.has("1")).toBe(kept);
  });

  it("a disconnect changes only the three connection fields", () => {
    const h = listening();
    h.shell.emit("connection-status", connected("A-1"));
    h.shell.emit("state-update", { state: { instruments: [], orders: [] } });
    h.shell.emit("short-locate-update", { id: "L1", symbol: "ABC", status: "PENDING" });
    h.shell.emit("connection-status", { connected: false, account: null, status: "Disconnected \u2014 reconnecting..." });
    const s = h.store;
    expect([s.brokerConnected, s.brokerAccount, s.brokerStatus]).toEqual([false, null, "Disconnected \u2014 reconnecting..."]);
    expect(s.tradingState).not.toBeNull();
    expect(s.shortLocateRequests.map((r) => r.id)).toEqual(["L1"]);
  });

  it("a new session empties the short locates and asks for them once", async () => {
    const h = listening();
    h.shell.emit("short-locate-update", { id: "old", symbol: "ABC", status: "PENDING" });
    h.shell.emit("connection-status", connected("A-1"));
    expect(h.store.shortLocateRequests).toEqual([]);
    h.shell.emit("connection-status", connected("A-1"));
    await settle();
    expect(h.shell.commandsCalled("get_short_locate_requests")).toHaveLength(1);
    expect(h.shell.commandsCalled("get_short_locate_destinations")).toHaveLength(1);
    expect(h.logs.filter((l) => l[0] === "[DIAG] connection-status:")).toEqual([
      ["[DIAG] connection-status:", connected("A-1"), "wasConnected:", false, "prevAccount:", null],
      ["[DIAG] connection-status:", connected("A-1"), "wasConnected:", true, "prevAccount:", "A-1"],
    ]);
  });

  it("the short-locate window follows the connection but keeps no session orders", async () => {
    const h = makeStore();
    h.store.initLocatorListeners();
    h.store.mergeOrders([order("1")]);
    h.clock.now = 42;
    h.shell.emit("connection-status", connected("A-1"));
    h.shell.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
    await settle();
    expect(h.store.diagLastConnEvtMs).toBe(42);
    expect(h.store.sessionOrders.size).toBe(1);
    expect(h.shell.diagLines()).toContain("[locator/evt] connection-status connected=true account=A-1 status=dxTrade: Connected");
    expect(h.shell.diagLines()).toContain("[locator/evt] connection-status connected=false account=null status=Disconnected");
    expect(h.shell.commandsCalled("get_short_locate_requests")).toHaveLength(1);
  });
});

describe("automatic reconnect", () => {
  it("connects once, 3 s after the event, and leaves success to the events", async () => {
    const h = listening();
    h.shell.emit("auto-reconnect", {});
    expect(h.timers.delays).toEqual([RECONNECT_DELAY_MS]);
    expect(h.shell.commandsCalled("connect_broker")).toHaveLength(0);
    h.timers.runAll();
    await settle();
    expect(h.shell.commandsCalled("connect_broker")).toHaveLength(1);
    expect(h.store.brokerStatus).toBe("Disconnected");
    expect(h.logs).toContainEqual(["[auto-reconnect] Received \u2014 attempting reconnect in 3s"]);
  });

  it("a failure shows its plain text", async () => {
    const h = listening();
    h.shell.answer("connect_broker", () => {
      throw new Error("Connection failed: refused");
    });
    h.shell.emit("auto-reconnect", {});
    h.timers.runAll();
    await settle();
    expect(h.store.brokerStatus).toBe("Reconnect failed: Connection failed: refused");
    expect(h.errors).toEqual([["[auto-reconnect] Failed:", "Connection failed: refused"]]);
  });

  it("the positions-and-orders window leaves it to the main window", () => {
    const h = listening({ autoReconnect: false });
    h.shell.emit("auto-reconnect", {});
    expect(h.timers.delays).toEqual([]);
  });
});

describe("borrow rule", () => {
  const snapshot = (instruments: unknown) => ({ state: { instruments } });
  const abc = (fields: unknown) => ({ symbol: "ABC", additionalFields: fields });

  // [l2 symbol, instruments, borrow status after "state-update" from "HTB"... starting at none]
  it.each<[string, string | null, unknown, string | null]>([
    ["easy to borrow", "ABC", [abc({ EASY_TO_BORROW: "true" })], "ETB"],
    ["hard to borrow", "ABC", [abc({ EASY_TO_BORROW: "false" })], "HTB"],
    ["any other value is hard", "ABC", [abc({ EASY_TO_BORROW: "TRUE" })], "HTB"],
    ["a name that contains the key", "ABC", [abc({ IS_EASY_TO_BORROW_FLAG: "true" })], "ETB"],
    ["the first such member decides", "ABC", [abc({ A_EASY_TO_BORROW: "false", EASY_TO_BORROW: "true" })], "HTB"],
    ["the session symbol in upper case", "abc", [abc({ EASY_TO_BORROW: "true" })], "ETB"],
    ["the first instrument of the symbol", "ABC", [abc({ EASY_TO_BORROW: "true" }), abc({ EASY_TO_BORROW: "false" })], "ETB"],
    ["no such member keeps the badge", "ABC", [abc({ MARGINABLE: "true" })], null],
    ["no fields keep the badge", "ABC", [abc(null)], null],
    ["another symbol keeps the badge", "ABC", [{ symbol: "XYZ", additionalFields: { EASY_TO_BORROW: "true" } }], null],
    ["no session symbol keeps the badge", null, [abc({ EASY_TO_BORROW: "true" })], null],
    ["no instruments keep the badge", "ABC", undefined, null],
  ])("%s", (_name, symbol, instruments, status) => {
    const h = listening();
    if (symbol !== null) h.shell.emit("l2-connection-status", { connected: true, symbol, protocol: "quic", level: "l2" });
    h.shell.emit("state-update", snapshot(instruments));
    expect(h.store.borrowStatus).toBe(status);
    expect(h.store.tradingState).toEqual({ instruments });
  });

  it("keeps a badge set earlier when the snapshot says nothing", () => {
    const h = listening();
    h.shell.emit("l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
    h.shell.emit("state-update", snapshot([abc({ EASY_TO_BORROW: "true" })]));
    h.shell.emit("state-update", snapshot([abc({})]));
    expect(h.store.borrowStatus).toBe("ETB");
  });
});

describe("mergeOrders", () => {
  const T1 = "2026-12-14T14:00:00.000Z";
  const T2 = "2026-12-14T14:00:01.000Z";
  // [case, stored version, new version, which one stays ("old" | "new")]
  it.each<[string, Order, Order, "old" | "new"]>([
    ["a later time replaces", { orderChainId: "7", transactionTime: T1 }, { orderChainId: "7", transactionTime: T2 }, "new"],
    ["an equal time replaces", { orderChainId: "7", transactionTime: T1 }, { orderChainId: "7", transactionTime: T1 }, "new"],
    ["an earlier time does not", { orderChainId: "7", transactionTime: T2 }, { orderChainId: "7", transactionTime: T1 }, "old"],
    ["the issue time stands in", { orderChainId: "7", issueTime: T1 }, { orderChainId: "7", transactionTime: "", issueTime: T2 }, "new"],
    ["the transaction time comes first", { orderChainId: "7", issueTime: T2 }, { orderChainId: "7", transactionTime: T1, issueTime: T2 }, "old"],
    ["no times never replace a timed one", { orderChainId: "7", issueTime: T1 }, { orderChainId: "7" }, "old"],
    ["any version replaces one without times", { orderChainId: "7" }, { orderChainId: "7", transactionTime: null }, "new"],
    ["the order id keys an empty chain id", { orderId: "7", transactionTime: T1 }, { orderChainId: "", orderId: "7", transactionTime: T2 }, "new"],
    ["a chain id and an order id are one key space", { orderChainId: "7", transactionTime: T2 }, { orderId: "7", transactionTime: T1 }, "old"],
  ])("%s", (_name, stored, next, stays) => {
    const h = makeStore();
    h.store.mergeOrders([stored]);
    h.store.mergeOrders([next]);
    expect(h.store.sessionOrders.size).toBe(1);
    expect(h.store.sessionOrders.get("7")).toBe(stays === "new" ? next : stored);
  });

  it("skips orders without a key and anything that is not an order, in one list", () => {
    const h = makeStore();
    h.store.mergeOrders([
      { orderChainId: null, orderId: null },
      {},
      { orderChainId: "", orderId: "" },
      null,
      "x",
      { orderChainId: 12, transactionTime: T1 } as unknown as Order,
      { orderId: "9", transactionTime: T1 },
    ]);
    h.store.mergeOrders({ not: "a list" });
    expect([...h.store.sessionOrders.keys()]).toEqual(["12", "9"]);
  });

  // Orders of a broker that gives no times (Interactive Brokers): the log lists them newest first.
  const ib = (status: string, filledQuantity: number) => ({ orderId: "5", status, filledQuantity }) as Order;
  it.each<[string, Order[], Order[], string]>([
    ["the log's newest row stands", [], [ib("WORKING", 60), ib("PENDING", 0)], "WORKING"],
    ["the snapshot's state outlives the log", [ib("FILLED", 100)], [ib("FILLED", 100), ib("WORKING", 60), ib("PENDING", 0)], "FILLED"],
    ["a lone logged row fills the gap", [], [ib("WORKING", 60)], "WORKING"],
  ])("in history: %s", (_name, live, logged, status) => {
    const h = makeStore();
    h.store.mergeOrders(live);
    h.store.mergeOrders(logged, true);
    expect(h.store.sessionOrders.get("5")?.status).toBe(status);
    h.store.mergeOrders([ib("CANCELLED", 60)]);
    expect(h.store.sessionOrders.get("5")?.status).toBe("CANCELLED");
  });

  it("takes a logged row with a later time over the snapshot's", () => {
    const h = makeStore();
    h.store.mergeOrders([{ orderChainId: "7", transactionTime: T1, status: "WORKING" } as Order]);
    h.store.mergeOrders([{ orderChainId: "7", transactionTime: T2, status: "FILLED" } as Order], true);
    expect(h.store.sessionOrders.get("7")?.status).toBe("FILLED");
  });

  it("keeps orders that have left the snapshot and notifies nobody", () => {
    const h = listening();
    h.store.mergeOrders([{ orderChainId: "1", transactionTime: T1 }]);
    h.store.mergeOrders([{ orderChainId: "2", transactionTime: T1 }]);
    expect([...h.store.sessionOrders.keys()]).toEqual(["1", "2"]);
    expect(h.store.tradingState).toBeNull();
  });
});

describe("short locates", () => {
  const req = (id: string, status: string) => ({ id, symbol: "ABC", requestedQuantity: 100, destination: "D", status, quote: null, createdAt: "" });

  it("puts a new id first and replaces a known one in place", () => {
    const h = listening();
    h.shell.emit("short-locate-update", req("a", "PENDING"));
    h.shell.emit("short-locate-update", req("b", "PENDING"));
    h.shell.emit("short-locate-update", req("c", "PENDING"));
    const before = h.store.shortLocateRequests;
    h.shell.emit("short-locate-update", req("b", "QUOTED"));
    expect(h.store.shortLocateRequests.map((r) => `${r.id}:${r.status}`)).toEqual(["c:PENDING", "b:QUOTED", "a:PENDING"]);
    expect(h.store.shortLocateRequests).not.toBe(before);
    expect(h.logs.at(-1)).toEqual(["[DIAG] shortLocateRequests now:", 3]);
  });

  it("the short-locate window applies its events with timed diagnostics", async () => {
    const h = makeStore();
    h.store.initLocatorListeners();
    h.clock.now = 7;
    h.shell.emit("short-locate-update", req("a", "PENDING"));
    h.clock.now = 8;
    h.shell.emit("short-locate-destinations", ["D1", "D2"]);
    h.shell.emit("short-locate-destinations", { bad: 1 });
    await settle();
    expect([h.store.diagLastLocateEvtMs, h.store.diagLastDestEvtMs]).toEqual([7, 8]);
    expect(h.store.shortLocateRequests.map((r) => r.id)).toEqual(["a"]);
    expect(h.store.shortLocateDestinations).toEqual(["D1", "D2"]);
    expect(h.shell.diagLines().slice(1, 4)).toEqual([
      "[locator/evt] short-locate-update id=a sym=ABC status=PENDING",
      "[locator/evt] short-locate-destinations count=2",
      "[locator/evt] short-locate-destinations count=0",
    ]);
  });

  it.each([
    ["destinations first", ["get_short_locate_destinations", "get_short_locate_requests"]],
    ["requests first", ["get_short_locate_requests", "get_short_locate_destinations"]],
  ])("fetchShortLocateState fills both lists whichever answers first (%s)", async (_name, order) => {
    const h = makeStore();
    h.shell.hold("get_short_locate_destinations");
    h.shell.hold("get_short_locate_requests");
    h.store.fetchShortLocateState();
    const answers: Record<string, unknown> = {
      get_short_locate_destinations: ["D1"],
      get_short_locate_requests: [req("x", "QUOTED"), req("y", "PENDING")],
    };
    for (const cmd of order) {
      h.shell.settle(cmd, { ok: answers[cmd] });
      await settle();
    }
    expect(h.store.shortLocateDestinations).toEqual(["D1"]);
    expect(h.store.shortLocateRequests.map((r) => r.id)).toEqual(["x", "y"]);
    expect(h.shell.diagLines()).toEqual([
      "fetchShortLocateState() called",
      ...order.map((c) =>
        c === "get_short_locate_destinations"
          ? 'get_short_locate_destinations resolved: ["D1"]'
          : "get_short_locate_requests resolved: 2 items",
      ),
    ]);
  });

  it("fetchShortLocateState keeps the lists on empty answers and on failures", async () => {
    const h = listening();
    h.shell.emit("short-locate-destinations", ["D1"]);
    h.shell.emit("short-locate-update", req("a", "PENDING"));
    h.shell.answer("get_short_locate_destinations", () => []);
    h.shell.answer("get_short_locate_requests", () => []);
    h.store.fetchShortLocateState();
    await settle();
    h.shell.answer("get_short_locate_destinations", () => {
      throw new Error("Not connected");
    });
    h.shell.answer("get_short_locate_requests", () => {
      throw "Not connected";
    });
    h.store.fetchShortLocateState();
    await settle();
    expect(h.store.shortLocateDestinations).toEqual(["D1"]);
    expect(h.store.shortLocateRequests.map((r) => r.id)).toEqual(["a"]);
    expect(h.shell.diagLines()).toEqual([
      "fetchShortLocateState() called",
      "get_short_locate_destinations resolved: []",
      "get_short_locate_requests resolved: 0 items",
      "fetchShortLocateState() called",
      "get_short_locate_destinations REJECTED: Not connected",
      "get_short_locate_requests REJECTED: Not connected",
    ]);
  });

  it("a failing log line is ignored", async () => {
    const h = makeStore();
    h.shell.answer("diag_log", () => {
      throw new Error("gone");
    });
    h.store.initLocatorListeners();
    h.store.fetchShortLocateState();
    await settle();
    expect(h.errors).toEqual([]);
  });
});

describe("display switches", () => {
  // [stored values, showExchanges, showPriceColors, showL2Stats]
  it.each<[Record<string, string>, boolean, boolean, boolean]>([
    [{}, true, false, true],
    [{ [STORAGE_KEYS.showExchanges]: "false", [STORAGE_KEYS.showPriceColors]: "true", [STORAGE_KEYS.l2Stats]: "false" }, false, true, false],
    [{ [STORAGE_KEYS.showExchanges]: "no", [STORAGE_KEYS.showPriceColors]: "yes", [STORAGE_KEYS.l2Stats]: "" }, true, false, true],
  ])("read at start from %j", (stored, exchanges, colors, stats) => {
    const h = makeStore(stored);
    expect([h.store.showExchanges, h.store.showPriceColors, h.store.showL2Stats]).toEqual([exchanges, colors, stats]);
  });

  it("toggles write the new value at once", () => {
    const h = makeStore();
    h.store.toggleExchanges();
    h.store.togglePriceColors();
    h.store.setShowL2Stats(false);
    expect(Object.fromEntries(h.storage.map)).toEqual({
      [STORAGE_KEYS.showExchanges]: "false",
      [STORAGE_KEYS.showPriceColors]: "true",
      [STORAGE_KEYS.l2Stats]: "false",
    });
    h.store.toggleExchanges();
    expect(h.storage.map.get(STORAGE_KEYS.showExchanges)).toBe("true");
    expect(h.store.showExchanges).toBe(true);
  });

  it("a storage that refuses keeps the defaults and the switches working", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    const h = makeStore({}, { storage: broken });
    h.store.initListeners();
    h.store.toggleExchanges();
    h.shell.emit("l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
    expect([h.store.showExchanges, h.store.showPriceColors, h.store.showL2Stats, h.store.l2Symbol]).toEqual([false, false, true, "ABC"]);
    expect(h.store.lastSymbol()).toBeNull();
  });
});
