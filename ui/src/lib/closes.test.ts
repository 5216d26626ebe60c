import { describe, expect, it } from "vitest";
import { answeredOrderId, beginClose, closing, settleCloses } from "./closes";
import type { AppState, Order } from "./payloads";
import type { PendingClose } from "./closes";

const long = { symbol: "AAPL", quantity: 100, costBasis: 229.5, positionKey: { positionCode: "PC-A" } };
const short = { symbol: "AAPL", quantity: -50, costBasis: 231, positionKey: { positionCode: "PC-B" } };
const earlier: Order = { orderChainId: "1", instrument: "AAPL", side: "SELL", status: "CANCELLED" };
const answer = JSON.stringify({ orderId: "2", status: "ACCEPTED" });
const lost = new Error("HTTP error: Order sent, but its answer was lost (timed out): it may be working.");
const close = (status: string, extra: Partial<Order> = {}): Order => ({
  orderId: "2", orderChainId: "2", instrument: "AAPL", side: "SELL", status, ...extra,
});

function store(positions: Record<string, unknown>[], orders: Order[] = [earlier]) {
  return {
    brokerAccount: "ACC-1" as string | null,
    closes: new Map() as ReadonlyMap<string, PendingClose>,
    tradingState: { positions, orders } as unknown as AppState,
  };
}
type Store = ReturnType<typeof store>;

/** The snapshots the platform streams, one after another, with the long position as it then is. */
function stream(s: Store, snapshots: [number, Order[]][]): boolean[] {
  return snapshots.map(([quantity, orders]) => {
    s.tradingState = { positions: [{ ...long, quantity }, short], orders } as unknown as AppState;
    settleCloses(s);
    return closing(s, { ...long, quantity });
  });
}

describe("a close under way", () => {
  // After SELL 100 of the long position was sent and answered as order 2, the platform streams…
  it.each<[string, [number, Order[]][], boolean[], boolean]>([
    ["nothing yet", [], [], true],
    ["the close working", [[100, [earlier, close("WORKING")]]], [true], true],
    ["the close filled in part, then whole", [[60, [earlier, close("WORKING", { filledQuantity: 40 })]], [0, [earlier, close("FILLED")]]], [true, false], false],
    ["the close cancelled, unfilled", [[100, [earlier, close("CANCELLED", { instrument: "aapl" })]]], [false], false],
    ["the close rejected, then left out of the list", [[100, [earlier, close("REJECTED")]], [100, [earlier]]], [false, false], false],
    ["the close listed, then gone", [[100, [earlier, close("WORKING")]], [100, [earlier]]], [true, false], false],
    ["a list without it", [[100, [earlier, { ...close("WORKING"), orderId: "3", orderChainId: "3" }]]], [false], false],
    ["a list with only another symbol's order 2", [[100, [earlier, close("FILLED", { instrument: "MSFT" })]]], [false], false],
  ])("with the platform streaming %s", (_what, snapshots, held, heldAtEnd) => {
    const s = store([long, short]);
    const ticket = beginClose(s, long, "aapl", "SELL");
    expect(ticket).not.toBeNull();
    ticket!.answered(answer);
    expect(stream(s, snapshots)).toEqual(held);
    expect(closing(s, s.tradingState.positions![0])).toBe(heldAtEnd);
    // A second close goes out exactly when the first no longer holds the position.
    expect(beginClose(s, s.tradingState.positions![0], "AAPL", "SELL") === null).toBe(heldAtEnd);
  });

  it("lets go at its answer of a close that came and went from the list before the answer did", () => {
    const s = store([long, short]);
    const ticket = beginClose(s, long, "AAPL", "SELL");
    expect(stream(s, [[100, [earlier]]])).toEqual([true]);
    ticket!.answered(answer);
    expect(closing(s, long)).toBe(false);
  });

  it("holds the position while the close is on its way, whatever the platform streams meanwhile", () => {
    const s = store([long, short]);
    beginClose(s, long, "AAPL", "SELL");
    expect(stream(s, [[100, []], [100, [earlier, { ...close("WORKING"), side: "BUY" }]]])).toEqual([true, true]);
    // Before its answer the close is the first sell of the symbol that was not there when it was sent.
    expect(stream(s, [[60, [earlier, close("WORKING", { filledQuantity: 40 })]], [0, [earlier, close("FILLED")]]])).toEqual([true, false]);
  });

  it("keeps a close whose answer was lost until the platform lists it, or lists its orders without it", () => {
    const s = store([long, short]);
    beginClose(s, long, "AAPL", "SELL")!.failed(lost);
    expect(closing(s, long)).toBe(true);
    expect(stream(s, [[60, [earlier, close("WORKING", { filledQuantity: 40 })]], [0, [earlier, close("FILLED")]]])).toEqual([
      true,
      false,
    ]);
    // Never listed: the next snapshot without it lets it go here (the back end still waits for the
    // platform's next list).
    beginClose(s, short, "AAPL", "BUY")!.failed(lost);
    expect(closing(s, short)).toBe(true);
    stream(s, [[100, [earlier]]]);
    expect(closing(s, short)).toBe(false);
  });

  it("holds each of a symbol's positions on its own, and lets one go again when its close is refused", () => {
    const s = store([long, short]);
    const refused = beginClose(s, long, "AAPL", "SELL");
    expect(refused).not.toBeNull();
    expect(closing(s, short)).toBe(false);
    expect(beginClose(s, short, "AAPL", "BUY")).not.toBeNull();
    refused!.failed(new Error("HTTP error: Order rejected: market closed"));
    expect(closing(s, long)).toBe(false);
    expect(closing(s, short)).toBe(true);
    // A failure reported late lets go of nothing it no longer holds.
    const again = beginClose(s, long, "AAPL", "SELL");
    refused!.failed(new Error("late"));
    expect(again).not.toBeNull();
    expect(closing(s, long)).toBe(true);
  });

  it("tells positions without a code apart by symbol, and accounts apart", () => {
    const s = store([{ symbol: "MSFT", quantity: 5 }, { symbol: "TSLA", quantity: 5 }]);
    expect(beginClose(s, { symbol: "MSFT", quantity: 5 }, "MSFT", "SELL")).not.toBeNull();
    expect(closing(s, { symbol: "msft", quantity: 5 })).toBe(true);
    expect(closing(s, { symbol: "TSLA", quantity: 5 })).toBe(false);
    s.brokerAccount = "ACC-2";
    expect(closing(s, { symbol: "MSFT", quantity: 5 })).toBe(false);
  });

  it("tells whoever asks which order closed the position and at what price it was held", () => {
    const s = store([long, short]);
    beginClose(s, long, "AAPL", "SELL")!.answered(answer);
    s.tradingState = { positions: [short], orders: [earlier, close("FILLED")] } as unknown as AppState;
    const found: [unknown, number | null][] = [];
    settleCloses(s, (order, basis) => found.push([order.orderChainId, basis]));
    expect(found).toEqual([["2", 229.5]]);
    expect(s.closes.size).toBe(0);
  });
});

describe("the order id in a placing answer", () => {
  it.each([
    [JSON.stringify({ orderId: "9001", status: "ACCEPTED" }), "9001"],
    [JSON.stringify({ orderId: 9002 }), "9002"],
    ["Order 17 submitted", "17"],
    [JSON.stringify({ orderId: "" }), null],
    [JSON.stringify({ status: "OK" }), null],
    ["not json", null],
    [null, null],
  ])("%s gives %s", (reply, id) => {
    expect(answeredOrderId(reply)).toBe(id);
  });
});
