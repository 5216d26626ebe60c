import { describe, expect, it } from "vitest";
import type { Order } from "../../lib/payloads";
import { closeRequest, draggedWidth, orderRows, orderTimeOfDay, reportOrderFailure } from "./orders";

const t = (m: number) => `2026-12-14T15:${String(m).padStart(2, "0")}:00Z`;

describe("orders table rows", () => {
  it("lists newest first with P&L, final flag and a cancel id only for working orders with a chain id", () => {
    const orders: Order[] = [
      { orderChainId: "open", instrument: "ABC", side: "BUY", status: "FILLED", filledQuantity: 10, averagePrice: 10, transactionTime: t(1), legs: [{ positionEffect: "OPENING" }] },
      { orderChainId: "close", instrument: "ABC", side: "SELL", status: "FILLED", filledQuantity: 10, averagePrice: 10.5, transactionTime: t(2), legs: [{ positionEffect: "CLOSING" }] },
      { orderChainId: "work", instrument: "ABC", side: "SELL", status: "WORKING", transactionTime: t(3) },
      { orderId: "nochain", instrument: "ABC", status: "WORKING", transactionTime: t(4) },
      { orderChainId: "gone", instrument: "ABC", status: "CANCELED", filledQuantity: 3, transactionTime: t(0) },
    ];
    const rows = orderRows(orders);
    expect(rows.map((r) => [r.key, r.pnl, r.final, r.cancelId])).toEqual([
      ["nochain", null, false, null],
      ["work", null, false, "work"],
      ["close", 5, true, null],
      ["open", null, true, null],
      ["gone", null, true, null],
    ]);
  });
});

describe("order time of day", () => {
  it.each<[Order, string]>([
    [{ transactionTime: "2026-12-14T15:04:05Z" }, new Date("2026-12-14T15:04:05Z").toLocaleTimeString("en-GB")],
    [{ transactionTime: "", issueTime: "2026-12-14T16:00:00Z" }, new Date("2026-12-14T16:00:00Z").toLocaleTimeString("en-GB")],
    [{}, "--"],
    [{ transactionTime: "yesterday" }, "--"],
  ])("%o reads %s", (order, text) => {
    expect(orderTimeOfDay(order, "en-GB")).toBe(text);
  });
});

describe("closing a position", () => {
  const price = (side: "BUY" | "SELL") => (side === "SELL" ? 9.99 : 10.01);

  it.each<[string, Record<string, unknown>, string | null, { symbol: string; side: string; price: number | null }]>([
    ["long in the market-data symbol sells at the host's price", { symbol: "ABC", quantity: 5 }, "ABC", { symbol: "ABC", side: "SELL", price: 9.99 }],
    ["short in another letter case buys at the host's price", { symbol: "abc", quantity: -5 }, "ABC", { symbol: "abc", side: "BUY", price: 10.01 }],
    ["zero quantity closes with BUY", { symbol: "ABC", quantity: 0 }, "ABC", { symbol: "ABC", side: "BUY", price: 10.01 }],
    ["null quantity counts as zero", { symbol: "ABC", quantity: null }, "ABC", { symbol: "ABC", side: "BUY", price: 10.01 }],
    ["another symbol goes at market", { symbol: "XYZ", quantity: 5 }, "ABC", { symbol: "XYZ", side: "SELL", price: null }],
    ["no market-data symbol goes at market", { symbol: "ABC", quantity: 5 }, null, { symbol: "ABC", side: "SELL", price: null }],
    ["no symbol sends the empty text", { quantity: 5 }, "ABC", { symbol: "", side: "SELL", price: null }],
  ])("%s", (_name, position, l2Symbol, expected) => {
    const req = closeRequest(position, l2Symbol, price);
    expect({ symbol: req.symbol, side: req.side, price: req.price }).toEqual(expected);
    expect(req.fraction).toBe(1);
  });

  it("goes at market without a price function", () => {
    expect(closeRequest({ symbol: "ABC", quantity: 5 }, "ABC", undefined).price).toBeNull();
  });
});

describe("a failed close or cancel", () => {
  it("shows as the order error and clears only its own text", () => {
    const timers: (() => void)[] = [];
    const store = { orderError: null as string | null };
    reportOrderFailure(store, "Order rejected: no position", (ms, cb) => {
      expect(ms).toBe(8000);
      timers.push(cb);
    });
    expect(store.orderError).toBe("Error: Order rejected: no position");
    reportOrderFailure(store, new Error("second"), (_ms, cb) => timers.push(cb));
    timers[0]();
    expect(store.orderError).toBe("Error: second");
    timers[1]();
    expect(store.orderError).toBeNull();
  });
});

describe("column drag", () => {
  it.each([
    [64, 100, 150, 114],
    [64, 100, 60, 30],
    [64, 100, -500, 30],
  ])("width %i dragged from %i to %i is %i", (start, from, to, width) => {
    expect(draggedWidth(start, from, to)).toBe(width);
  });
});
