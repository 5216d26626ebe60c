import { describe, expect, it } from "vitest";
import type { AggregatedLevel, DepthUpdatePayload } from "../../lib/payloads";
import {
  clockText,
  columnPixels,
  exchangeColumnsFit,
  isBrokerSource,
  LadderColumns,
  ladderDecimals,
  ladderRows,
} from "./ladder";
import { signClass } from "./stats";

const level = (price: number, total: number, exchanges: [string, number][] = []): AggregatedLevel => ({
  price,
  total_size: total,
  exchanges,
});

function depth(bids: AggregatedLevel[], asks: AggregatedLevel[]): DepthUpdatePayload {
  return {
    bids,
    asks,
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 0,
    pressure: null,
    pressure_z: null,
    cum100: null,
    cum20: null,
    cum5: null,
    upticks: 0,
    downticks: 0,
    total_volume: null,
    vwap: null,
  };
}

const ladderOf = (n: number, side: "bid" | "ask") =>
  Array.from({ length: n }, (_, i) => level(side === "bid" ? 10 - i / 100 : 10.01 + i / 100, 100 * (i + 1)));

describe("ladder rows, breakdown off", () => {
  it("gives one row per level of the longer side, with empty texts where the shorter side ends", () => {
    const rows = ladderRows(depth(ladderOf(10, "bid"), ladderOf(7, "ask")), false);
    expect(rows).toHaveLength(10);
    expect(rows[0]).toEqual({ bidSize: "100", bidExch: "", bidPrice: "10.00", askPrice: "10.01", askExch: "", askSize: "100", colorIdx: 0 });
    for (const r of rows.slice(7)) expect([r.askPrice, r.askSize]).toEqual(["", ""]);
    expect(rows[9].bidPrice).toBe("9.91");
  });

  it("writes a zero total size as --", () => {
    expect(ladderRows(depth([level(5, 0)], []), false)[0].bidSize).toBe("--");
  });

  it("colours by level, the seventh level wrapping to the first colour", () => {
    const rows = ladderRows(depth(ladderOf(8, "bid"), []), false);
    expect(rows.map((r) => r.colorIdx)).toEqual([0, 1, 2, 3, 4, 5, 0, 1]);
  });

  it("shows each price with the decimals it trades at: a sub-dollar book in hundredths of a cent", () => {
    const book = depth([level(0.1233, 100), level(0.1231, 100), level(0.123, 100)], [level(0.124, 100), level(0.1242, 100)]);
    for (const increment of [null, 0.0001, 0.01]) {
      const rows = ladderRows(book, false, ladderDecimals(book, increment));
      expect(rows.map((r) => [r.bidPrice, r.askPrice]), String(increment)).toEqual([
        ["0.1233", "0.1240"],
        ["0.1231", "0.1242"],
        ["0.1230", ""],
      ]);
    }
    // One level between the cents gives every price of the ladder its third decimal, points aligned.
    const mid = depth([level(187.425, 1, [["Q", 1]]), level(187.42, 1, [["N", 1]])], []);
    expect(ladderRows(mid, true, ladderDecimals(mid)).map((r) => r.bidPrice)).toEqual(["187.425", "187.420"]);
    expect(ladderDecimals({ ...depth([level(187.42, 1)], []), best_ask: 187.425 })).toBe(3);
  });

  it("gives no rows for an empty book", () => {
    expect(ladderRows(depth([], []), false)).toEqual([]);
    expect(ladderRows(depth([], []), true)).toEqual([]);
  });
});

describe("ladder rows, breakdown on", () => {
  // [case, bids, asks, expected row count]
  it.each<[string, AggregatedLevel[], AggregatedLevel[], number]>([
    ["an empty exchange list still takes one row", [level(5, 100)], [level(5.01, 100)], 1],
    ["three bid entries beside one ask entry", [level(5, 300, [["Q", 100], ["N", 100], ["P", 100]])], [level(5.01, 100, [["Z", 100]])], 3],
    ["the longer ask list sets the count", [level(5, 100, [["Q", 100]])], [level(5.01, 200, [["Q", 100], ["K", 100]])], 2],
    ["a missing level counts as an empty list", [level(5, 100, [["Q", 50], ["N", 50]]), level(4.99, 10)], [level(5.01, 1)], 3],
  ])("%s", (_name, bids, asks, count) => {
    expect(ladderRows(depth(bids, asks), true)).toHaveLength(count);
  });

  it("shows each exchange's size and name, the price on the level's first row only, one colour per level", () => {
    const rows = ladderRows(
      depth(
        [level(5, 300, [["Q", 200], ["", 60], ["ZZ", 40]]), level(4.99, 7, [["N", 7]])],
        [level(5.01, 1500, [["P", 1500]])],
      ),
      true,
    );
    expect(rows).toEqual([
      { bidSize: "200", bidExch: "NASDAQ", bidPrice: "5.00", askPrice: "5.01", askExch: "ARCA", askSize: "1.5K", colorIdx: 0 },
      { bidSize: "60", bidExch: "L1", bidPrice: "", askPrice: "", askExch: "", askSize: "", colorIdx: 0 },
      { bidSize: "40", bidExch: "ZZ", bidPrice: "", askPrice: "", askExch: "", askSize: "", colorIdx: 0 },
      { bidSize: "7", bidExch: "NYSE", bidPrice: "4.99", askPrice: "", askExch: "", askSize: "", colorIdx: 1 },
    ]);
  });

  it("shows the price with empty size and exchange for a level without entries", () => {
    const [row] = ladderRows(depth([level(5, 100)], []), true);
    expect([row.bidSize, row.bidExch, row.bidPrice]).toEqual(["", "", "5.00"]);
  });

  it("survives a level whose exchange list is missing", () => {
    const broken = { price: 5, total_size: 1 } as unknown as AggregatedLevel;
    expect(ladderRows(depth([broken], []), true)).toHaveLength(1);
  });
});

describe("ladder columns", () => {
  it("hold the widest figure the symbol has had, whichever way its levels were shown, until a new symbol", () => {
    const columns = new LadderColumns();
    const wide = depth([level(98765.425, 301, [["Q", 300], ["N", 1]])], []);
    expect(columns.fit(wide, 3, "ABC")).toEqual({ price: 9, size: 5, exch: 8 }); // "98765.425", "NASDAQ+1"
    const narrow = depth([level(5, 1, [["Q", 1]])], [level(5.01, 1500000, [["P", 1500000]])]);
    const kept = columns.fit(narrow, 2, "ABC");
    expect(kept).toEqual({ price: 9, size: 5, exch: 8 });
    // The same answer while nothing grew: a snapshot moves no column.
    expect(columns.fit(narrow, 2, "ABC")).toBe(kept);
    expect(columns.fit(depth([level(5, 999999, [["Q", 999999]])], []), 2, "ABC").size).toBe(7); // "1000.0K"
    expect(columns.fit(narrow, 2, "XYZ")).toEqual(LadderColumns.FLOOR);
  });

  it("let the exchange columns go where the six do not fit the pane", () => {
    // 8 px characters: prices 64 + 5, sizes 40 + 5, names at 11/13 of them 41 + 5; twice, and the scrollbar.
    const px = columnPixels({ price: 8, size: 5, exch: 6 }, 8);
    expect(px).toEqual({ price: 69, size: 45, exch: 46 });
    expect(exchangeColumnsFit(px, 326)).toBe(true);
    expect(exchangeColumnsFit(px, 325)).toBe(false);
  });

  it("name a level's largest exchange and how many more it has when it is one row", () => {
    const book = depth([level(5, 300, [["Q", 200], ["", 60], ["ZZ", 40]]), level(4.99, 7, [["N", 7]])], []);
    expect(ladderRows(book, false, 2, true).map((r) => r.bidExch)).toEqual(["NASDAQ+2", "NYSE"]);
    expect(ladderRows(book, false, 2, false).map((r) => r.bidExch)).toEqual(["", ""]);
  });
});

describe("ladder header and figures", () => {
  it.each([
    ["broker", true],
    ["BROKER", true],
    ["quic", false],
    [null, false],
  ])("source %s is the broker's own book: %s", (protocol, broker) => {
    expect(isBrokerSource(protocol)).toBe(broker);
  });

  it("writes the clock as two-digit 24-hour local time", () => {
    expect(clockText(new Date(2026, 0, 2, 7, 5, 9))).toBe("07:05:09");
    expect(clockText(new Date(2026, 0, 2, 23, 59, 0))).toBe("23:59:00");
  });

  it.each<[number | null, number, string]>([
    [1.2, 1, "pos"],
    [0.8, 1, "neg"],
    [1, 1, ""],
    [null, 1, ""],
    [3, 0, "pos"],
    [-3, 0, "neg"],
  ])("figure %s against %s is coloured %s", (v, neutral, cls) => {
    expect(signClass(v, neutral)).toBe(cls);
  });
});
