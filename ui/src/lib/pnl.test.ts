import { describe, expect, it } from "vitest";
import type { Order } from "./payloads";
import { fifoPnl, isFinal, recordCloseBases, sortNewestFirst, type CloseBases, type HeldPrices } from "./pnl";

let seq = 0;
/** A filled order at minute `at`; `effect` is the first leg's position effect. */
function fill(
  side: "BUY" | "SELL",
  effect: "OPENING" | "CLOSING",
  qty: number,
  price: number,
  at: number,
  extra: Partial<Order> = {},
): Order {
  seq++;
  return {
    orderChainId: `c${seq}`,
    instrument: "ABC",
    side,
    status: "FILLED",
    filledQuantity: qty,
    averagePrice: price,
    transactionTime: `2026-12-14T15:${String(at).padStart(2, "0")}:00Z`,
    legs: [{ positionEffect: effect }],
    ...extra,
  };
}

/** `bases`: the average price each close's position was held at, by the close's key. */
const pnlOf = (orders: Order[], bases: [Order, number | null][] = [], fixed?: Map<string, number>) => {
  const map = fifoPnl(orders, new Map(bases.map(([o, b]) => [String(o.orderChainId), b])), fixed);
  return orders.map((o) => {
    const v = map.get(String(o.orderChainId ?? o.orderId));
    return v === undefined ? null : Math.round(v * 100) / 100;
  });
};

describe("FIFO P&L", () => {
  it("matches the worked example: a long closed in two parts, the second overrunning the open fill", () => {
    const orders = [fill("BUY", "OPENING", 100, 10, 1), fill("SELL", "CLOSING", 60, 10.5, 2), fill("SELL", "CLOSING", 50, 9.9, 3)];
    // The 10 shares no earlier fill covers came from what was held before: without the price the
    // position was held at when the close went out, the second close has no figure.
    expect(pnlOf(orders)).toEqual([null, 30, null]);
    expect(pnlOf(orders, [[orders[2], null]])).toEqual([null, 30, null]);
    // Held at 9.50 then: 40 × (9.90 − 10) + 10 × (9.90 − 9.50).
    expect(pnlOf(orders, [[orders[2], 9.5]])).toEqual([null, 30, 0]);
  });

  it("matches a short closed by a buy", () => {
    expect(pnlOf([fill("SELL", "OPENING", 100, 20, 1), fill("BUY", "CLOSING", 100, 19.5, 2)])).toEqual([null, 50]);
  });

  it("consumes open fills oldest first, across several of them", () => {
    const orders = [fill("BUY", "OPENING", 10, 5, 1), fill("BUY", "OPENING", 10, 6, 2), fill("SELL", "CLOSING", 15, 7, 3)];
    // 10 × (7 − 5) + 5 × (7 − 6)
    expect(pnlOf(orders)).toEqual([null, null, 25]);
  });

  it("gives no figure to a close whose open fills were used up, and +0 to a close that matched at cost", () => {
    const orders = [fill("BUY", "OPENING", 10, 5, 1), fill("SELL", "CLOSING", 10, 5, 2), fill("SELL", "CLOSING", 10, 9, 3)];
    expect(pnlOf(orders)).toEqual([null, 0, null]);
  });

  it("drops an open fill left with dust, so the next close starts on the following fill", () => {
    const orders = [
      fill("BUY", "OPENING", 10.005, 5, 1),
      fill("BUY", "OPENING", 10, 8, 2),
      fill("SELL", "CLOSING", 10, 9, 3),
      fill("SELL", "CLOSING", 1, 9, 4),
    ];
    expect(pnlOf(orders)).toEqual([null, null, 40, 1]);
  });

  // ALFA 300 held at 187.12 before the session, closed at 187.42: +90.00 whatever comes after it.
  it("fixes a close's figure from the price its position was held at when it was sent", () => {
    const close = fill("SELL", "CLOSING", 300, 187.42, 1, { instrument: "ALFA" });
    const fixed = new Map<string, number>();
    expect(pnlOf([close], [[close, 187.12]], fixed)).toEqual([90]);
    // A later buy, a later part fill, a list that no longer says what the close was held at.
    const buy = fill("BUY", "OPENING", 10, 187.43, 2, { instrument: "ALFA" });
    const part = fill("SELL", "CLOSING", 5, 190.3, 3, { instrument: "ALFA", status: "CANCELLED" });
    expect(pnlOf([close, buy, part], [[close, 187.12], [part, 187.43]], fixed)).toEqual([90, null, 14.35]);
    expect(pnlOf([close, buy, part], [], fixed)).toEqual([90, null, 14.35]);
    // A hedged short (PC-B, 50 at 231.00) bought back at 230.11.
    const cover = fill("BUY", "CLOSING", 50, 230.11, 4, { instrument: "AAPL" });
    expect(pnlOf([cover], [[cover, 231]])).toEqual([44.5]);
  });

  it("never matches a close against an opening fill that came after it, nor prices it by one", () => {
    const sell = fill("SELL", "CLOSING", 1, 187.42, 1);
    const buy = fill("BUY", "OPENING", 5, 187.43, 2);
    expect(pnlOf([sell, buy], [[sell, 187.12]])).toEqual([0.3, null]);
    expect(pnlOf([sell, buy])).toEqual([null, null]);
    expect(pnlOf([sell, buy], [[buy, 187.12]])).toEqual([null, null]);
  });

  it("lets a closing buy and a closing sell of one instrument draw on the same queue", () => {
    const orders = [fill("BUY", "OPENING", 10, 10, 1), fill("SELL", "CLOSING", 5, 11, 2), fill("BUY", "CLOSING", 5, 9, 3)];
    // The buy close reads as covering a short: (10 − 9) × 5
    expect(pnlOf(orders)).toEqual([null, 5, 5]);
  });

  it("keeps instruments apart and matches only against the same text", () => {
    const orders = [fill("BUY", "OPENING", 10, 10, 1, { instrument: "abc" }), fill("SELL", "CLOSING", 10, 11, 2)];
    expect(pnlOf(orders)).toEqual([null, null]);
  });

  it("counts a partly filled cancelled opening order as an open fill and takes the fill's absolute size", () => {
    for (const status of ["CANCELED", "CANCELLED"]) {
      const orders = [fill("BUY", "OPENING", 4, 10, 1, { status }), fill("SELL", "CLOSING", -4, 12, 2)];
      expect(pnlOf(orders)).toEqual([null, 8]);
    }
  });

  // Orders that take no part: each replaces the close (or the open) of a pair that would otherwise give +10.
  it.each<[string, (open: Order, close: Order) => void]>([
    ["close still working", (_o, c) => (c.status = "WORKING")],
    ["close without a fill", (_o, c) => (c.filledQuantity = 0)],
    ["close with a null fill", (_o, c) => (c.filledQuantity = null)],
    ["close without an average price", (_o, c) => (c.averagePrice = null)],
    ["close without legs", (_o, c) => delete c.legs],
    ["close with an empty instrument", (_o, c) => (c.instrument = "")],
    ["open still working", (o) => (o.status = "NEW")],
    ["open without legs", (o) => (o.legs = null)],
    ["open with no status", (o) => (o.status = null)],
    ["open without a key", (o) => (o.orderChainId = null)],
  ])("gives no figure when the %s", (_name, spoil) => {
    const open = fill("BUY", "OPENING", 10, 10, 1);
    const close = fill("SELL", "CLOSING", 10, 11, 2);
    spoil(open, close);
    expect(fifoPnl([open, close]).get(String(close.orderChainId))).toBeUndefined();
    // The unspoilt pair does give a figure, so the case above failed for the reason named.
    const a = fill("BUY", "OPENING", 10, 10, 1);
    const b = fill("SELL", "CLOSING", 10, 11, 2);
    expect(fifoPnl([a, b]).get(String(b.orderChainId))).toBe(10);
  });

  it("keeps nothing between runs", () => {
    const orders = [fill("BUY", "OPENING", 10, 10, 1), fill("SELL", "CLOSING", 10, 11, 2)];
    expect(pnlOf(orders)).toEqual([null, 10]);
    expect(pnlOf(orders)).toEqual([null, 10]);
  });
});

describe("the price a close's position was held at", () => {
  const position = (symbol: string, quantity: number, costBasis: number | null) => ({ symbol, quantity, costBasis });
  const closeOf = (id: string, side: "BUY" | "SELL", instrument = "AAPL"): Order => ({
    orderChainId: id, instrument, side, status: "WORKING", legs: [{ positionEffect: "CLOSING" }],
  });
  const snapshot = (positions: unknown[], orders: Order[] = []) => ({ positions, orders });

  it.each<[string, unknown[], Order, number | null]>([
    ["the one long position of its symbol, for a sell", [position("AAPL", 300, 187.12), position("MSFT", 5, 400)], closeOf("1", "SELL"), 187.12],
    ["the long of a hedged pair, for a sell", [position("AAPL", 100, 229.5), position("AAPL", -50, 231)], closeOf("1", "SELL"), 229.5],
    ["the short of a hedged pair, for a buy", [position("AAPL", 100, 229.5), position("AAPL", -50, 231)], closeOf("1", "BUY"), 231],
    ["unknown: two longs it could close", [position("AAPL", 100, 229.5), position("AAPL", 20, 230)], closeOf("1", "SELL"), null],
    ["unknown: no position listed before it showed", [], closeOf("1", "SELL"), null],
    ["unknown: only the other side held", [position("AAPL", -50, 231)], closeOf("1", "SELL"), null],
    ["unknown: no average price", [position("AAPL", 100, null)], closeOf("1", "SELL"), null],
  ])("is %s", (_what, before, close, basis) => {
    const bases: CloseBases = new Map();
    const held: HeldPrices = new Map();
    recordCloseBases(bases, held, snapshot(before));
    recordCloseBases(bases, held, snapshot([], [close]));
    expect(bases.get("1")).toBe(basis);
  });

  it("is taken once, from the position as last listed before the close showed, never from a later one", () => {
    const bases: CloseBases = new Map();
    const held: HeldPrices = new Map();
    const close = closeOf("1", "SELL");
    const opening: Order = { ...closeOf("2", "BUY"), legs: [{ positionEffect: "OPENING" }] };
    recordCloseBases(bases, held, snapshot([position("AAPL", 100, 229.5)]));
    // The platform lists the position flat before the order that flattened it.
    recordCloseBases(bases, held, snapshot([]));
    recordCloseBases(bases, held, snapshot([], [close, opening]));
    recordCloseBases(bases, held, snapshot([position("AAPL", 140, 230.9)], [{ ...close, status: "FILLED" }]));
    expect([...bases]).toEqual([["1", 229.5]]);
    // Shown first with nothing listed before it (the page opened after it was sent): "--" for good.
    const fresh: CloseBases = new Map();
    recordCloseBases(fresh, new Map(), snapshot([position("AAPL", 100, 229.5)], [closeOf("3", "SELL")]));
    recordCloseBases(fresh, held, snapshot([], [closeOf("3", "SELL")]));
    expect(fresh.get("3")).toBeNull();
  });
});

describe("order status and time order", () => {
  it.each([
    ["FILLED", true],
    ["COMPLETED", true],
    ["CANCELLED", true],
    ["CANCELED", true],
    ["REJECTED", true],
    ["EXPIRED", true],
    ["WORKING", false],
    ["filled", false],
    [null, false],
  ])("status %s is final: %s", (status, final) => {
    expect(isFinal({ status })).toBe(final);
  });

  it("sorts newest placed first by issue time, else transaction time; timeless orders last, ties keep their order", () => {
    const orders: Order[] = [
      { orderId: "none1" },
      { orderId: "a", transactionTime: "2026-12-14T10:00:00Z" },
      { orderId: "b", transactionTime: "", issueTime: "2026-12-14T11:00:00Z" },
      { orderId: "none2", transactionTime: "", issueTime: "" },
      { orderId: "c", transactionTime: "2026-12-14T10:00:00Z" },
      { orderId: "d", transactionTime: "2026-12-14T13:00:00Z", issueTime: "2026-12-14T09:00:00Z" },
    ];
    expect(sortNewestFirst(orders).map((o) => o.orderId)).toEqual(["b", "a", "c", "d", "none1", "none2"]);
  });

  // A double click on the older order's Cancel: the row under the pointer must still be that order
  // when the second click comes, after the platform reported the cancel.
  it("keeps an order's place when it changes after a newer one was placed", () => {
    const older: Order = { orderId: "older", status: "WORKING", issueTime: "2026-12-14T10:00:00Z", transactionTime: "2026-12-14T10:00:00Z" };
    const newer: Order = { orderId: "newer", status: "WORKING", issueTime: "2026-12-14T10:05:00Z", transactionTime: "2026-12-14T10:05:00Z" };
    expect(sortNewestFirst([older, newer]).map((o) => o.orderId)).toEqual(["newer", "older"]);
    const cancelled = { ...older, status: "CANCELLED", transactionTime: "2026-12-14T10:07:00Z" };
    expect(sortNewestFirst([cancelled, newer]).map((o) => o.orderId)).toEqual(["newer", "older"]);
  });

  // Interactive Brokers gives no times: its orders still read newest first, as a timed list does,
  // whichever order they reached the page in (the order log's history comes after the live ones).
  it("orders without a time go newest first by permanent id, one TWS has not accepted yet on top", () => {
    const orders: Order[] = [
      { orderId: "3", permId: "900000120" },
      { orderId: "-7", permId: "900000009" },
      { orderId: "12" },
      { orderId: "5", permId: "1000000001" },
      { orderId: "4", permId: "999999999" },
    ];
    expect(sortNewestFirst(orders).map((o) => o.orderId)).toEqual(["12", "5", "4", "3", "-7"]);
  });
});
