import { describe, expect, it } from "vitest";
import type { AppState } from "./payloads";
import { priceIncrementOf, tickPrice } from "./prices";

describe("tickPrice", () => {
  it.each([
    // Sums and differences of prices come out as the decimal, not the binary neighbour.
    [187.46 + 0.02, null, 187.48],
    [10.1 - 0.05, 0.01, 10.05],
    [0.1 + 0.2, undefined, 0.3],
    [9.62 - 0.07, null, 9.55],
    // Off the tick: the nearest multiple, half a tick away from zero even where the binary value is just below it.
    [10.004, null, 10.0],
    [10.006, null, 10.01],
    [1.005, null, 1.01],
    [1.015, 0.01, 1.02],
    [12.37, 0.05, 12.35],
    [12.38, 0.25, 12.5],
    [12.37, 0.25, 12.25],
    // Finer and coarser increments.
    [12.34567, 0.0001, 12.3457],
    [0.00012345, 1e-7, 0.0001235],
    [0.12345, 0.005, 0.125],
    [187.3, 1, 187],
    [4123.4567 + 0.0002, 0.0001, 4123.4569],
    // An unusable increment means the cent.
    [5.678, 0, 5.68],
    [5.678, -0.01, 5.68],
    [5.678, Number.NaN, 5.68],
    [5.678, Number.POSITIVE_INFINITY, 5.68],
  ])("%d on the increment %s gives %d", (price, inc, expected) => {
    const out = tickPrice(price, inc);
    expect(out).toBe(expected);
    expect(JSON.stringify(out)).toBe(String(expected));
  });
});

describe("priceIncrementOf", () => {
  const state = {
    instruments: [
      { symbol: "AAPL", priceIncrement: 0.01 },
      { symbol: "penny", priceIncrement: 0.0001 },
      { symbol: "ZERO", priceIncrement: 0 },
      { symbol: "TEXT", priceIncrement: "0.05" },
      { symbol: null, priceIncrement: 0.5 },
    ],
  } as unknown as AppState;

  it.each([
    ["aapl", 0.01],
    ["PENNY", 0.0001],
    ["ZERO", null],
    ["TEXT", null],
    ["MSFT", null],
    ["", null],
    [null, null],
  ])("the instrument of %s has %s", (symbol, inc) => {
    expect(priceIncrementOf(state, symbol)).toBe(inc);
  });

  it("knows none without a snapshot or its instruments", () => {
    expect(priceIncrementOf(null, "AAPL")).toBeNull();
    expect(priceIncrementOf({ instruments: null } as unknown as AppState, "AAPL")).toBeNull();
  });
});
