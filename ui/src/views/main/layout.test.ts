import { describe, expect, it } from "vitest";
import type { AppState, DepthUpdatePayload } from "../../lib/payloads";
import { STALE_BOOK_TEXT } from "../../lib/prices";
import {
  arrangementOf,
  closePrice,
  debounce,
  dragSize,
  initialLayout,
  columnHeights,
  initialSizes,
  ladderMinHeight,
  shownHeights,
  nextLayout,
  parseGeometry,
  PANES,
  tsPaneSide,
  type LayoutMode,
} from "./layout";

function storage(entries: Record<string, string>) {
  const map = new Map(Object.entries(entries));
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
}

describe("initial layout", () => {
  it.each([
    [{}, "standard"],
    [{ "kestrix2-layout": "wide" }, "wide"],
    [{ "kestrix2-layout": "compact", "kestrix2-compact": "false" }, "compact"],
    [{ "kestrix2-layout": "standard", "kestrix2-compact": "true" }, "standard"],
    [{ "kestrix2-layout": "grid", "kestrix2-compact": "true" }, "compact"],
    [{ "kestrix2-layout": "grid" }, "standard"],
    [{ "kestrix2-layout": "Wide" }, "standard"],
    [{ "kestrix2-compact": "yes" }, "standard"],
  ])("%j starts as %s", (entries, mode) => {
    expect(initialLayout(storage(entries as Record<string, string>))).toBe(mode);
  });

  it("a storage that throws gives the standard layout", () => {
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => {} };
    expect(initialLayout(broken)).toBe("standard");
  });
});

describe("layout cycle and arrangement", () => {
  it("three steps from standard pass wide and compact and come back", () => {
    const seen: LayoutMode[] = [];
    let mode: LayoutMode = "standard";
    for (let i = 0; i < 3; i++) seen.push((mode = nextLayout(mode)));
    expect(seen).toEqual(["wide", "compact", "standard"]);
  });

  it.each([
    ["compact", false, "compact"],
    ["compact", true, "compact"],
    ["standard", false, "standard"],
    ["standard", true, "wide"],
    ["wide", false, "wide"],
    ["wide", true, "wide"],
  ] as const)("mode %s with the side window open=%s is arranged %s", (mode, detached, arrangement) => {
    expect(arrangementOf(mode, detached)).toBe(arrangement);
  });
});

describe("divider drags", () => {
  it("the time-and-sales divider follows the pointer before and after a swap", () => {
    // Ladder on top: the pane is below its divider, so dragging up grows it.
    expect(dragSize("tsHeight", 400, -1000, tsPaneSide(true))).toBe(800);
    expect(dragSize("tsHeight", 400, 1000, tsPaneSide(true))).toBe(100);
    expect(dragSize("tsHeight", 400, -50, tsPaneSide(true))).toBe(450);
    // Swapped: the pane is above its divider, so dragging down grows it.
    expect(dragSize("tsHeight", 400, 50, tsPaneSide(false))).toBe(450);
    expect(dragSize("tsHeight", 400, -1000, tsPaneSide(false))).toBe(100);
  });

  it.each(Object.entries(PANES))("%s stays within its bounds", (name, b) => {
    const pane = name as keyof typeof PANES;
    expect(dragSize(pane, b.initial, 10_000, "before")).toBe(b.max);
    expect(dragSize(pane, b.initial, -10_000, "before")).toBe(b.min);
    expect(dragSize(pane, b.initial, 10_000, "after")).toBe(b.min);
    expect(dragSize(pane, b.initial, 0, "after")).toBe(b.initial);
  });
});

describe("stored window geometry", () => {
  it.each([
    ['{"width":1200,"height":800,"x":10,"y":20}', { width: 1200, height: 800 }, { x: 10, y: 20 }],
    ['{"width":0,"height":600,"x":10,"y":20}', null, { x: 10, y: 20 }],
    ['{"width":1200,"height":-5,"x":0,"y":0}', null, { x: 0, y: 0 }],
    ['{"width":1200,"height":800,"x":10}', { width: 1200, height: 800 }, null],
    ['{"width":"1200","height":800,"x":null,"y":3}', null, null],
    ["not json", null, null],
    ["[1,2,3]", null, null],
    ["null", null, null],
    ["", null, null],
  ])("%s", (text, size, position) => {
    expect(parseGeometry(text)).toEqual({ size, position });
  });

  it("nothing stored restores nothing", () => {
    expect(parseGeometry(null)).toEqual({ size: null, position: null });
  });

  it("many notifications within the delay cause one save, the delay after the last", () => {
    let now = 0;
    const timers: { at: number; cb: () => void; id: number }[] = [];
    let nextId = 1;
    const clock = {
      set: (ms: number, cb: () => void) => {
        const id = nextId++;
        timers.push({ at: now + ms, cb, id });
        return id;
      },
      clear: (id: unknown) => {
        const i = timers.findIndex((t) => t.id === id);
        if (i >= 0) timers.splice(i, 1);
      },
    };
    const advance = (to: number) => {
      now = to;
      for (const t of timers.filter((t) => t.at <= now)) {
        timers.splice(timers.indexOf(t), 1);
        t.cb();
      }
    };
    const saves: number[] = [];
    const schedule = debounce(500, () => saves.push(now), clock);
    for (const t of [0, 100, 300, 450, 700]) {
      advance(t);
      schedule();
    }
    advance(1199);
    expect(saves).toEqual([]);
    advance(1200);
    expect(saves).toEqual([1200]);
    advance(5000);
    expect(saves).toEqual([1200]);
    schedule();
    advance(5500);
    expect(saves).toEqual([1200, 5500]);
  });
});

describe("close price", () => {
  const quoteState = { prices: { ABC: { bid: 10.0, ask: 10.02 } } } as unknown as AppState;
  const base = { closeOrderType: "limit", closePriceOffset: 0.02, depth: null, stale: false, state: quoteState, symbol: "abc" };
  const book = (bid: number | null, ask: number | null) => ({ best_bid: bid, best_ask: ask }) as DepthUpdatePayload;
  const withTick = (tick: number) =>
    ({ ...quoteState, instruments: [{ symbol: "ABC", priceIncrement: tick }] }) as unknown as AppState;

  // Each price is compared exactly: the decimal goes to the broker, never its binary neighbour.
  it.each([
    ["the quote without a book, moved by the offset towards a fill", {}, 10.04, 9.98],
    ["the top of the book before the quote", { depth: book(9.5, 9.6) }, 9.62, 9.48],
    ["the quote for a side the book lacks", { depth: book(null, 9.6) }, 9.62, 9.98],
    ["a sum that is not exact in binary", { depth: book(187.44, 187.46) }, 187.48, 187.42],
    ["the instrument's finer tick", { depth: book(2.1234, 2.1236), closePriceOffset: 0.0003, state: withTick(0.0001) }, 2.1239, 2.1231],
    ["the instrument's coarser tick", { depth: book(50.25, 50.5), closePriceOffset: 0.1, state: withTick(0.25) }, 50.5, 50.25],
    ["an offset off the cent, on the cent short of it", { closePriceOffset: 0.015 }, 10.03, 9.99],
  ])("prices from %s", (_, change, buy, sell) => {
    expect(closePrice("BUY", { ...base, ...change })).toBe(buy);
    expect(closePrice("SELL", { ...base, ...change })).toBe(sell);
  });

  it.each([
    ["a market close setting", { closeOrderType: "market" }],
    ["no quote for the symbol", { symbol: "XYZ" }],
    ["no symbol", { symbol: null }],
    ["no snapshot", { state: null }],
  ])("answers none with %s", (_, change) => {
    expect(closePrice("BUY", { ...base, ...change })).toBeNull();
    expect(closePrice("SELL", { ...base, ...change })).toBeNull();
  });

  // A stale book must not price a limit close, nor turn it into a market one.
  it("refuses a limit close from a book whose feed is lost, and leaves the others", () => {
    const stale = { ...base, depth: book(9.5, 9.6), stale: true };
    for (const side of ["BUY", "SELL"] as const) {
      expect(() => closePrice(side, stale)).toThrow(STALE_BOOK_TEXT);
      expect(closePrice(side, { ...stale, closeOrderType: "market" })).toBeNull();
      // Without a book on screen the broker's quote prices it, as before.
      expect(closePrice(side, { ...stale, depth: null })).toBe(side === "BUY" ? 10.04 : 9.98);
    }
  });
});

describe("the ladder's share of a column", () => {
  it("keeps five levels of rows, three exchange rows a level while the breakdown is on", () => {
    expect(ladderMinHeight(false)).toBe(126 + 5 * 17);
    expect(ladderMinHeight(true)).toBe(126 + 15 * 17);
  });

  const ts = (size: number) => ({ size, floor: 0 });
  const bottom = (size: number) => ({ size, floor: 60 });
  it.each([
    ["room for all: every pane keeps its size", 1000, [ts(400), bottom(160)], [400, 160]],
    ["time and sales gives way first", 700, [ts(400), bottom(160)], [240, 160]],
    ["then the next pane, down to its floor", 450, [ts(400), bottom(160)], [0, 150]],
    ["never below the floors, though the ladder gets less", 300, [ts(400), bottom(160)], [0, 60]],
    ["a floor above the size leaves the size", 100, [bottom(40)], [40]],
    ["an unmeasured column leaves every size", 0, [ts(400), bottom(160)], [400, 160]],
    ["a pane left without a whole row gives way entirely", 340, [{ size: 400, floor: 0, whole: 46 }], [0]],
    ["a pane left with a whole row stays", 350, [{ size: 400, floor: 0, whole: 46 }], [50]],
  ])("%s", (_n, available, panes, shown) => {
    expect(shownHeights(available, 300, panes)).toEqual(shown);
  });

  // The default sizes: time and sales 400, compact bottom 160, wide bottom 180, positions part 80.
  const single = ladderMinHeight(false);
  const full = ladderMinHeight(true);
  it.each([
    ["tall: every pane keeps its size", "standard", false, 1200, { ts: 400, bottom: 0 }],
    ["time and sales gives way to five levels of exchange rows", "standard", false, 22 + full + 100, { ts: 100, bottom: 0 }],
    ["the breakdown gives way to a whole trade row", "standard", false, 22 + full + 20, { ts: 20 + full - single, bottom: 0 }],
    ["time and sales without room for a row gives way entirely", "standard", false, 22 + single + 40, { ts: 0, bottom: 0 }],
    ["compact: time and sales first, then the bottom block", "compact", true, 25 + single + 100, { ts: 0, bottom: 100 }],
    ["compact: a bottom block without a whole row gives way entirely", "compact", true, 25 + single + 40, { ts: 0, bottom: 0 }],
    ["wide: the bottom block shrinks beside five single levels", "wide", true, 3 + single + 70, { ts: 400, bottom: 70 }],
    ["wide: five levels of exchange rows where the bottom keeps its size", "wide", true, 3 + full + 180, { ts: 400, bottom: 180 }],
  ] as const)("%s", (_n, arrangement, bottomShown, panesHeight, want) => {
    const h = columnHeights({ arrangement, bottomShown, panesHeight, sizes: initialSizes(), breakdown: true });
    expect({ ts: h.ts, bottom: h.bottom }).toEqual(want);
  });

  it.each([
    ["room for both tables", 200, 80],
    ["the positions give way to the orders' whole row", 110, 55],
    ["the positions without a whole row give way entirely", 100, 0],
  ])("the bottom block: %s", (_n, bottom, positions) => {
    const h = columnHeights({ arrangement: "wide", bottomShown: true, panesHeight: 3 + single + bottom, sizes: { ...initialSizes(), wideBottomHeight: bottom }, breakdown: false });
    expect([h.bottom, h.positions]).toEqual([bottom, positions]);
  });
});
