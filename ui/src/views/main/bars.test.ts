import { describe, expect, it } from "vitest";
import type { AppState } from "../../lib/payloads";
import {
  accountEntries,
  brokerLabel,
  dotState,
  LIMIT_PRICE_MISSING,
  QUANTITY_INVALID,
  QUANTITY_MISSING,
  fieldProblem,
  orderFromFields,
  timedText,
  type OrderFields,
} from "./bars";

describe("toolbar rules", () => {
  it.each([
    ["dxtrade", "dxTrade"],
    ["ibkr", "IBKR"],
    ["other", "other"],
    [null, "Broker"],
    ["", "Broker"],
  ])("broker type %j is labelled %s", (type, label) => {
    expect(brokerLabel(type)).toBe(label);
  });

  it.each([
    [true, "Error: whatever", "ok"],
    [false, "Connecting...", "connecting"],
    [false, "Error: refused", "error"],
    [false, "L2 unavailable", "idle"],
    [false, "Disconnected", "idle"],
  ] as const)("connected=%s status %j gives a %s dot", (connected, status, dot) => {
    expect(dotState(connected, status)).toBe(dot);
  });

  it("offers a choice only between two accounts or more, marking paper accounts", () => {
    const one = { accounts: [{ id: "1", accountCode: "A1" }] } as unknown as AppState;
    expect(accountEntries(one)).toEqual([]);
    expect(accountEntries(null)).toEqual([]);
    const two = {
      accounts: [
        { id: "1", accountCode: "LIVE1", paperMoney: false },
        { id: "2", accountCode: "DEMO2", paperMoney: true },
        { id: "3", paperMoney: true },
      ],
    } as unknown as AppState;
    expect(accountEntries(two)).toEqual([
      { id: "1", label: "LIVE1" },
      { id: "2", label: "DEMO2 (paper)" },
      { id: "3", label: "3 (paper)" },
    ]);
  });
});

describe("order bar", () => {
  const fields: OrderFields = { side: "BUY", type: "LIMIT", quantity: "100", price: "12.5", stopPrice: "11", tif: "DAY" };

  it("sends nothing without a symbol", () => {
    expect(orderFromFields(null, fields)).toBeNull();
  });

  it.each([
    ["LIMIT", 12.5, null],
    ["MARKET", null, null],
    ["STOP_MARKET", null, 11],
    ["STOP_LIMIT", 12.5, 11],
  ] as const)("a %s order carries price %j and stop %j", (type, price, stopPrice) => {
    expect(orderFromFields("abc", { ...fields, type })).toEqual({
      order: { symbol: "ABC", side: "BUY", orderType: type, quantity: 100, price, stopPrice, tif: "DAY" },
    });
  });

  it.each([
    ["LIMIT", ""],
    ["LIMIT", "0"],
    ["STOP_LIMIT", " "],
  ] as const)("refuses a %s order with price %j", (type, price) => {
    expect(orderFromFields("ABC", { ...fields, type, price })).toEqual({ refused: LIMIT_PRICE_MISSING });
  });

  it("a stop price of 0 or none goes out as none", () => {
    const sent = orderFromFields("ABC", { ...fields, type: "STOP_MARKET", stopPrice: "0" });
    expect(sent).toMatchObject({ order: { stopPrice: null, price: null } });
  });

  // Each field's text is read as the trader wrote it: nothing typed wrongly goes out, and the
  // refusal says which field and what it needs.
  it.each([
    [{ quantity: "abc" }, QUANTITY_INVALID],
    [{ quantity: "0.5" }, QUANTITY_INVALID],
    [{ quantity: "0" }, QUANTITY_INVALID],
    [{ quantity: "-3" }, QUANTITY_INVALID],
    [{ quantity: "1e3" }, QUANTITY_INVALID],
    [{ quantity: "" }, QUANTITY_MISSING],
    [{ price: "187,43" }, "Limit price 187,43: write decimals with a point (187.43)"],
    [{ price: "12x" }, "Limit price must be a positive number, such as 187.43"],
    [{ price: "-1" }, "Limit price must be a positive number, such as 187.43"],
    [{ type: "STOP_MARKET", stopPrice: "8,5" }, "Stop price 8,5: write decimals with a point (8.5)"],
  ] as const)("refuses %j with %j", (change, refusal) => {
    expect(orderFromFields("ABC", { ...fields, ...change })).toEqual({ refused: refusal });
  });

  it.each([
    [" 250 ", "187.43", 250, 187.43],
    ["7", ".5", 7, 0.5],
    ["7", "12.", 7, 12],
  ] as const)("reads quantity %j and price %j", (quantity, price, shares, limit) => {
    expect(orderFromFields("ABC", { ...fields, quantity, price })).toMatchObject({
      order: { quantity: shares, price: limit },
    });
  });

  // The instrument's increment, where the snapshot gives one: a finer price is refused as typed,
  // and the message names the increment.
  it.each([
    ["LIMIT", "0.45215", "", 0.0001, "Limit price 0.45215 is finer than the price increment 0.0001"],
    ["LIMIT", "187.405", "", 0.01, "Limit price 187.405 is finer than the price increment 0.01"],
    ["STOP_LIMIT", "187.40", "187.425", 0.05, "Stop price 187.425 is finer than the price increment 0.05"],
    ["LIMIT", "0.4524", "", 0.0001, null],
    ["LIMIT", "187.40", "", 0.01, null],
    ["LIMIT", "1.07", "", 0.01, null],
    ["STOP_LIMIT", "10.15", "10.05", 0.05, null],
    ["LIMIT", "187.405", "", null, null],
  ] as const)("a %s order at %s (stop %j) with increment %j: %j", (type, price, stopPrice, increment, refusal) => {
    const typed = { ...fields, type, price, stopPrice };
    expect(fieldProblem(typed, increment)).toBe(refusal);
    const sent = orderFromFields("ABC", typed, increment);
    if (refusal === null) expect(sent).toMatchObject({ order: { price: Number(price) } });
    else expect(sent).toEqual({ refused: refusal });
  });

  it("a hidden field's text is no problem: a market order ignores a bad price", () => {
    expect(fieldProblem({ ...fields, type: "MARKET", price: "abc" })).toBeNull();
    expect(fieldProblem({ ...fields, price: "abc" })).not.toBeNull();
    expect(fieldProblem({ ...fields, quantity: "" })).toBeNull();
  });
});

describe("timed status texts", () => {
  it("a timer clears only the text it was started for", () => {
    const timers: (() => void)[] = [];
    const shown: (string | null)[] = [];
    const show = timedText((t) => shown.push(t), (_ms, cb) => void timers.push(cb));
    show("Sent", 2000);
    show("Sent", 2000);
    timers[0]();
    expect(shown.at(-1)).toBe("Sent");
    timers[1]();
    expect(shown.at(-1)).toBeNull();

    show("Sent", 2000);
    show("Error: Not connected");
    timers[2]();
    expect(shown.at(-1)).toBe("Error: Not connected");
  });
});
