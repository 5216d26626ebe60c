import { describe, expect, it } from "vitest";
import { TapeSerials, tapeSlots } from "./tape";

/** The serial each row element shows (null: none) for the list whose first item has serial `head`. */
const serials = (head: number, first: number, count: number, pool: number) =>
  tapeSlots(head, first, count, pool).map((i) => (i < 0 ? null : head - i));

describe("tapeSlots", () => {
  it.each([
    // head, first, count, pool
    [0, 0, 1, 1],
    [10, 0, 3, 3],
    [10, 0, 11, 12],
    [200, 0, 30, 30],
    [200, 170, 30, 30],
    [5, 0, 5, 30],
    [70_000, 13, 30, 31],
  ])("head %i, rows %i + %i of a pool of %i: each row on screen in exactly one element", (head, first, count, pool) => {
    const shown = tapeSlots(head, first, count, pool).filter((i) => i >= 0);
    expect(shown.sort((a, b) => a - b)).toEqual(Array.from({ length: count }, (_, i) => first + i));
  });

  it("a new trade on top moves one element to it and leaves every other on its trade", () => {
    for (const [first, pool] of [[0, 30], [0, 1], [40, 30]]) {
      for (let head = 200; head < 260; head++) {
        const before = serials(head, first, pool, pool);
        const after = serials(head + 1, first, pool, pool);
        const moved = after.filter((s, j) => s !== before[j]);
        expect(moved).toEqual([head + 1 - first]);
      }
    }
  });

  it("scrolling by a row moves one element, and a short list leaves the spare elements empty", () => {
    const before = serials(500, 10, 30, 30);
    const after = serials(500, 11, 30, 30);
    expect(after.filter((s, j) => s !== before[j])).toEqual([500 - 40]);
    expect(serials(3, 0, 3, 5).filter((s) => s === null)).toHaveLength(2);
  });
});

describe("TapeSerials", () => {
  it("counts the items put on top of each list seen in turn", () => {
    const t = new TapeSerials();
    const a = [{ n: 1 }, { n: 0 }];
    const b = [{ n: 3 }, { n: 2 }, ...a];
    const c = [{ n: 4 }, ...b].slice(0, 3);
    expect(t.headOf([])).toBe(0);
    expect(t.headOf(a)).toBe(2);
    expect(t.headOf(a)).toBe(2);
    expect(t.headOf(b)).toBe(4);
    // Trimmed at the bottom by the list's bound: only the new one on top counts.
    expect(t.headOf(c)).toBe(5);
    // Cleared, then a new subscription's first trades: all new.
    expect(t.headOf([])).toBe(5);
    expect(t.headOf([{ n: 0 }])).toBe(6);
    // More new trades than the list keeps: the previous top is gone, every item is new.
    expect(t.headOf(Array.from({ length: 200 }, (_, n) => ({ n })))).toBe(206);
  });
});
