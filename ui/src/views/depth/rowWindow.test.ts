import { describe, expect, it } from "vitest";
import { rowWindow } from "./rowWindow";

describe("rowWindow", () => {
  it.each([
    // total, row height, scrollTop, view height, first, count
    [200, 14, 0, 140, 0, 11],
    [200, 14, 13, 140, 0, 11],
    [200, 14, 14, 140, 1, 11],
    [200, 14, 141, 140, 10, 11],
    [200, 14, 200 * 14 - 140, 140, 189, 11],
    [5, 14, 0, 140, 0, 5],
    // Scrolled beyond a list that has since shrunk: its last rows.
    [20, 14, 2000, 140, 9, 11],
    [0, 14, 0, 140, 0, 0],
    // Not laid out yet: one row, so the list is never blank while it has rows.
    [200, 14, 0, 0, 0, 1],
    [200, 14, -30, 140, 0, 11],
    [200, 14, Number.NaN, 140, 0, 11],
  ])("%i rows of %i px scrolled %d in %i px: from %i, %i rows", (total, h, top, view, first, count) => {
    expect(rowWindow(total, h, top, view)).toEqual({ first, count });
  });

  it("draws the same number of rows wherever the full list is scrolled", () => {
    const counts = new Set(Array.from({ length: 200 * 14 }, (_, top) => rowWindow(200, 14, top, 300).count));
    expect([...counts]).toEqual([Math.ceil(300 / 14) + 1]);
  });
});
