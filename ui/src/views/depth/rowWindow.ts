// Which rows of a long fixed-height list are on screen, so a list draws those and no others.

export interface RowWindow {
  /** Index of the first row drawn. */
  first: number;
  /** How many rows are drawn from `first` on. */
  count: number;
}

/**
 * The rows of `total` rows, `rowHeight` px each, that a view `viewHeight` px tall scrolled down by
 * `scrollTop` px shows: enough for a row cut at either edge. A scroll position left over from a longer
 * list shows that list's last rows rather than nothing.
 */
export function rowWindow(total: number, rowHeight: number, scrollTop: number, viewHeight: number): RowWindow {
  if (!(total > 0) || !(rowHeight > 0)) return { first: 0, count: 0 };
  const pool = poolSize(rowHeight, viewHeight);
  const top = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const first = Math.max(0, Math.min(Number.isFinite(top) ? top : 0, total - pool));
  return { first, count: Math.min(pool, total - first) };
}

/** Row elements a view `viewHeight` px tall needs for rows of `rowHeight` px: one more for a row cut at either edge. */
export function poolSize(rowHeight: number, viewHeight: number): number {
  return Math.max(1, Math.ceil(Math.max(0, viewHeight) / rowHeight) + 1);
}
