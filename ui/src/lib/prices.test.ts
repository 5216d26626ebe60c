import { describe, expect, it } from "vitest";
import type { AppState } from "./payloads";
import { priceIncrementOf, tickPrice } from "./prices";

describe("tickPrice", () => {
  it.each([
    // Sums and differences of prices come out as the decimal, not the binary neighbour.
    [187.46 + 0.02, null, 187.48, 187.48],
    [10.1 - 0.05, 0.01, 10.05, 10.05],
    [0.1 + 0.2, undefined, 0.3, 0.3],
    [9.62 - 0.07, null, 9.55, 9.55],
    [1.005, null, 1, 1.01],
    // Off the tick, a buy goes down and a sell up: never past the trader's own figure.
    [10.004, null, 10.0, 10.01],
    [12.37, 0.05, 12.35, 12.4],
    [12.38, 0.25, 12.25, 12.5],
    [10.03, 0.05, 10.0, 10.05],
    [10.02, 0.05, 10.0, 10.05],
    [187.475, 0.01, 187.47, 187.48],
    [0.12345, 0.005, 0.12, 0.125],
    [187.3, 1, 187, 188],
    // Finer increments keep their decimals.
    [12.34567, 0.0001, 12.3456, 12.3457],
    [0.00012345, 1e-7, 0.0001234, 0.0001235],
    [4123.4567 + 0.0002, 0.0001, 4123.4569, 4123.4569],
    // Unknown: the market's minimum for the price, the cent from a dollar up, 0.0001 below.
    [0.515, null, 0.515, 0.515],
    [0.5131, null, 0.5131, 0.5131],
    [0.51505, null, 0.515, 0.5151],
    [0.99995, null, 0.9999, 1],
    [1.00005, null, 1, 1.01],
    [5.678, 0, 5.67, 5.68],
    [5.678, -0.01, 5.67, 5.68],
    [5.678, Number.NaN, 5.67, 5.68],
    [5.678, Number.POSITIVE_INFINITY, 5.67, 5.68],
    [0.5678, null, 0.5678, 0.5678],
  ])("%d on the increment %s: buy %d, sell %d", (price, inc, buy, sell) => {
    for (const [side, expected] of [
      ["BUY", buy],
      ["SELL", sell],
    ] as const) {
      const out = tickPrice(price, inc, side);
      expect(out).toBe(expected);
      expect(JSON.stringify(out)).toBe(String(expected));
    }
  });

  it("never gives a buy above its figure nor a sell below it", () => {
    for (const inc of [null, 0.01, 0.05, 0.0001, 0.25]) {
      for (let cents = 1; cents < 3000; cents += 7) {
        const price = cents / 1000 + 0.00003;
        expect(tickPrice(price, inc, "BUY")).toBeLessThanOrEqual(price);
        expect(tickPrice(price, inc, "SELL")).toBeGreaterThanOrEqual(price);
      }
    }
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
