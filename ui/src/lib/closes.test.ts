import { describe, expect, it } from "vitest";
import { beginClose, closing } from "./closes";
import type { AppState, Order } from "./payloads";
import type { PendingClose } from "./closes";

const long = { symbol: "AAPL", quantity: 100, positionKey: { positionCode: "PC-A" } };
const short = { symbol: "AAPL", quantity: -50, positionKey: { positionCode: "PC-B" } };
const earlier: Order = { orderChainId: "1", instrument: "AAPL", side: "SELL", status: "CANCELLED" };

function store(positions: Record<string, unknown>[], orders: Order[] = [earlier]) {
  return {
    brokerAccount: "ACC-1" as string | null,
    closes: new Map() as ReadonlyMap<string, PendingClose>,
    tradingState: { positions, orders } as unknown as AppState,
  };
}

describe("a close under way", () => {
  // After SELL 100 of the long position was sent, the platform reports…
  it.each([
    ["nothing yet", [long, short], [earlier], true],
    ["the close working", [long, short], [earlier, { orderChainId: "2", instrument: "AAPL", side: "SELL", status: "WORKING" }], true],
    ["the close partly filled", [{ ...long, quantity: 40 }, short], [earlier], false],
    ["the close filled and as much bought again", [long, short], [earlier,
      { orderChainId: "2", instrument: "AAPL", side: "SELL", status: "FILLED" },
      { orderChainId: "3", instrument: "AAPL", side: "BUY", status: "FILLED" }], false],
    ["the close cancelled, unfilled", [long, short], [earlier, { orderChainId: "2", instrument: "aapl", side: "SELL", status: "CANCELLED" }], false],
    ["the close rejected", [long, short], [earlier, { orderId: "2", instrument: "AAPL", side: "SELL", status: "REJECTED" }], false],
    // Orders that are not the close: the other side, another symbol, one listed before the click.
    ["a buy cancelled", [long, short], [earlier, { orderChainId: "2", instrument: "AAPL", side: "BUY", status: "CANCELLED" }], true],
    ["another symbol's sell filled", [long, short], [earlier, { orderChainId: "2", instrument: "MSFT", side: "SELL", status: "FILLED" }], true],
    ["an earlier order ended again", [long, short], [{ ...earlier, status: "EXPIRED" }], true],
  ])("holds the position while the platform shows %s: %s", (_what, positions, orders, held) => {
    const s = store([long, short]);
    expect(beginClose(s, long, "aapl", "SELL")).not.toBeNull();
    s.tradingState = { positions, orders } as unknown as AppState;
    const now = positions.find((p) => p.positionKey.positionCode === "PC-A") ?? long;
    expect(closing(s, now)).toBe(held);
    // A second close goes out exactly when the first no longer holds the position.
    expect(beginClose(s, now, "AAPL", "SELL") === null).toBe(held);
  });

  it("holds each of a symbol's positions on its own, and lets one go again when its close fails", () => {
    const s = store([long, short]);
    const failed = beginClose(s, long, "AAPL", "SELL");
    expect(failed).not.toBeNull();
    expect(closing(s, short)).toBe(false);
    const other = beginClose(s, short, "AAPL", "BUY");
    expect(other).not.toBeNull();
    failed!();
    expect(closing(s, long)).toBe(false);
    expect(closing(s, short)).toBe(true);
    // A failure reported late lets go of nothing it no longer holds.
    const again = beginClose(s, long, "AAPL", "SELL");
    failed!();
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
});
