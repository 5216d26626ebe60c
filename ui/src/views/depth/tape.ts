// Time and sales over a fixed set of row elements that stay where they are while the list moves under
// them: a new trade rewrites one row, not every row on screen.
//
// Every trade that reaches the top of the list gets the next serial number; the list's first item has
// serial `head`, item i has serial head - i. A row element shows one serial and stands at a height
// fixed by that serial; the strip holding the rows moves down by one row per new trade. Row element j
// of a pool of n shows the serial on screen that leaves remainder j when divided by n, so the pool
// covers any n consecutive serials, and a serial keeps its element for as long as it stays on screen.

/** Serial of the first item of each list seen in turn: the count of items put on top so far. */
export class TapeSerials {
  private last: readonly unknown[] = [];
  private serial = 0;

  /**
   * The serial of `items[0]`. A list that starts with new items and goes on with the previous list's
   * first one moves the serial on by their count; any other list (cleared, or more new items than
   * the list keeps) counts as all new.
   */
  headOf(items: readonly unknown[]): number {
    if (items === this.last) return this.serial;
    const previousTop = this.last[0];
    const added = this.last.length > 0 && items.length > 0 ? items.indexOf(previousTop) : -1;
    this.serial += added >= 0 ? added : items.length;
    this.last = items;
    return this.serial;
  }
}

/**
 * The item index each of `pool` row elements shows (-1: none) while items first .. first+count-1 are
 * on screen and the first item has serial `head`.
 */
export function tapeSlots(head: number, first: number, count: number, pool: number): number[] {
  const top = head - first;
  return Array.from({ length: pool }, (_, j) => {
    const serial = top - mod(top - j, pool);
    const index = head - serial;
    return index < first + count ? index : -1;
  });
}

function mod(a: number, n: number): number {
  return ((a % n) + n) % n;
}

/**
 * Rows are placed from the last multiple of this many serials: every row moves once per that many
 * trades, and no position grows beyond what layout can hold.
 */
export const TAPE_REBASE_ROWS = 65_536;
