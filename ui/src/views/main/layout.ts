// The main window's shape: layouts, pane sizes and their dividers, the saved window geometry and
// the close-price rule. Pure functions, so the rules can be checked without a window.
import type { AppState, DepthUpdatePayload } from "../../lib/payloads";
import { priceIncrementOf, StaleBookError, tickPrice } from "../../lib/prices";
import type { KeyValueStorage } from "../../lib/store.svelte";

export type LayoutMode = "compact" | "standard" | "wide";
export type Arrangement = LayoutMode;

export const MAIN_KEYS = {
  layout: "kestrix2-layout",
  legacyCompact: "kestrix2-compact",
  alwaysOnTop: "kestrix2-aot",
  geometry: "kestrix2-window-geo",
} as const;

const RING: readonly LayoutMode[] = ["compact", "standard", "wide"];

export function readKey(storage: KeyValueStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(storage: KeyValueStorage, key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch {
    // A full or disabled storage only loses the value for the next start.
  }
}

export function initialLayout(storage: KeyValueStorage): LayoutMode {
  const stored = readKey(storage, MAIN_KEYS.layout);
  if (stored !== null && (RING as readonly string[]).includes(stored)) return stored as LayoutMode;
  return readKey(storage, MAIN_KEYS.legacyCompact) === "true" ? "compact" : "standard";
}

export function nextLayout(mode: LayoutMode): LayoutMode {
  return RING[(RING.indexOf(mode) + 1) % RING.length];
}

/** While the positions and orders live in their own window, the standard mode shows the wide top row. */
export function arrangementOf(mode: LayoutMode, detachedOpen: boolean): Arrangement {
  if (mode === "compact") return "compact";
  return detachedOpen || mode === "wide" ? "wide" : "standard";
}

export type PaneName =
  | "rightPanelWidth"
  | "positionsHeight"
  | "tsHeight"
  | "innerPositionsHeight"
  | "wideBottomHeight"
  | "wideTsWidth";

export const PANES: Record<PaneName, { initial: number; min: number; max: number }> = {
  rightPanelWidth: { initial: 380, min: 280, max: 800 },
  positionsHeight: { initial: 160, min: 60, max: 500 },
  tsHeight: { initial: 400, min: 100, max: 800 },
  innerPositionsHeight: { initial: 80, min: 40, max: 300 },
  wideBottomHeight: { initial: 180, min: 80, max: 400 },
  wideTsWidth: { initial: 380, min: 200, max: 600 },
};

export type PaneSizes = Record<PaneName, number>;

export function initialSizes(): PaneSizes {
  const sizes = {} as PaneSizes;
  for (const [name, b] of Object.entries(PANES)) sizes[name as PaneName] = b.initial;
  return sizes;
}

export function clampPane(name: PaneName, size: number): number {
  const { min, max } = PANES[name];
  return Math.min(max, Math.max(min, size));
}

// ---- the ladder's share of a column ----

/** Levels a side the ladder keeps on screen whatever the window's size. */
export const LADDER_LEVELS = 5;
/** Exchange rows a level is given room for while the breakdown is on. */
export const LADDER_EXCHANGE_ROWS = 3;
export const LADDER_ROW_PX = 17;
/** Header, statistics, LULD line, top of book and column heads above the ladder's rows. */
export const LADDER_CHROME_PX = 126;
/** The least a positions or orders table needs to show one whole row: title, column heads and the row. */
export const TABLE_WHOLE_PX = 52;
/** The least time and sales needs to show one whole trade: title, column heads and the row. */
export const TS_WHOLE_PX = 32 + 14;
/** The row under the market-data stack's ladder: swap button and divider. */
export const DIVIDER_ROW_PX = 22;
export const SPLIT_PX = 3;

export function ladderMinHeight(breakdown: boolean): number {
  return LADDER_CHROME_PX + LADDER_ROW_PX * LADDER_LEVELS * (breakdown ? LADDER_EXCHANGE_ROWS : 1);
}

/**
 * The heights shown for the panes that share a column with the ladder, listed in the order they give
 * way: each keeps its size while the ladder still has `ladderMin` of `available`, else shrinks down
 * to its floor, the first one first. A pane left with less than its `whole` (what one whole row of it
 * needs) gives way entirely. Without a measured column every pane keeps its size.
 */
export function shownHeights(
  available: number,
  ladderMin: number,
  panes: { size: number; floor: number; whole?: number }[],
): number[] {
  const out = panes.map((p) => p.size);
  if (!(available > 0)) return out;
  let short = ladderMin + out.reduce((a, b) => a + b, 0) - available;
  for (let i = 0; i < out.length && short > 0; i++) {
    const give = Math.min(short, Math.max(0, out[i] - panes[i].floor));
    out[i] -= give;
    short -= give;
    if (out[i] < (panes[i].whole ?? 0)) {
      short -= out[i];
      out[i] = 0;
    }
  }
  return out;
}

export interface ColumnHeights {
  /** Time and sales where it shares the ladder's column; the stored size elsewhere. */
  ts: number;
  /** The positions and orders block under the market data, 0 where it is not shown. */
  bottom: number;
  /** The positions part of that block; the orders have the rest. */
  positions: number;
}

/**
 * How the ladder's column is shared. The ladder keeps its top of book and five levels a side: five
 * levels of exchange rows while every other pane can still show a whole row beside them, else five
 * single rows (the ladder drops to single rows itself where its breakdown does not fit). A pane that
 * cannot show a whole row gives way entirely.
 */
export function columnHeights(c: {
  arrangement: Arrangement;
  bottomShown: boolean;
  panesHeight: number;
  sizes: PaneSizes;
  breakdown: boolean;
}): ColumnHeights {
  const bottomWhole = SPLIT_PX + TABLE_WHOLE_PX;
  let available: number;
  let panes: { size: number; whole: number }[];
  if (c.arrangement === "wide") {
    available = c.panesHeight - (c.bottomShown ? SPLIT_PX : 0);
    panes = [{ size: c.bottomShown ? c.sizes.wideBottomHeight : 0, whole: bottomWhole }];
  } else {
    const compactBottom = c.arrangement === "compact" && c.bottomShown;
    available = c.panesHeight - DIVIDER_ROW_PX - (compactBottom ? SPLIT_PX : 0);
    panes = [
      { size: c.sizes.tsHeight, whole: TS_WHOLE_PX },
      { size: compactBottom ? c.sizes.positionsHeight : 0, whole: bottomWhole },
    ];
  }
  let shown: number[] | null = null;
  if (c.breakdown) {
    const min = ladderMinHeight(true);
    const keepRows = shownHeights(available, min, panes.map((p) => ({ size: p.size, floor: Math.min(p.size, p.whole) })));
    if (!(available > 0) || available - keepRows.reduce((a, b) => a + b, 0) >= min) shown = keepRows;
  }
  shown ??= shownHeights(available, ladderMinHeight(false), panes.map((p) => ({ size: p.size, floor: 0, whole: p.whole })));
  const bottom = c.arrangement === "wide" ? shown[0] : (shown[1] ?? 0);
  // A squeezed block keeps its orders; its positions give way.
  const [positions] = shownHeights(bottom - SPLIT_PX, TABLE_WHOLE_PX, [
    { size: c.sizes.innerPositionsHeight, floor: 0, whole: TABLE_WHOLE_PX },
  ]);
  return { ts: c.arrangement === "wide" ? c.sizes.tsHeight : shown[0], bottom, positions };
}

/**
 * Where the sized pane lies against its divider: "before" is above or to the left. The pointer's
 * displacement grows a pane before the divider and shrinks one after it.
 */
export type PaneSide = "before" | "after";

export function dragSize(name: PaneName, base: number, delta: number, side: PaneSide): number {
  return clampPane(name, side === "before" ? base + delta : base - delta);
}

/** The time-and-sales pane sits below its divider while the ladder is on top, above it after a swap. */
export function tsPaneSide(ladderOnTop: boolean): PaneSide {
  return ladderOnTop ? "after" : "before";
}

export interface Geometry {
  size: { width: number; height: number } | null;
  position: { x: number; y: number } | null;
}

function finite(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** The stored window geometry; anything unusable in it is left out rather than reported. */
export function parseGeometry(text: string | null): Geometry {
  const none: Geometry = { size: null, position: null };
  if (text === null) return none;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return none;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return none;
  const g = value as Record<string, unknown>;
  return {
    size:
      finite(g.width) && finite(g.height) && g.width > 0 && g.height > 0
        ? { width: g.width, height: g.height }
        : null,
    position: finite(g.x) && finite(g.y) ? { x: g.x, y: g.y } : null,
  };
}

export function geometryText(width: number, height: number, x: number, y: number): string {
  return JSON.stringify({ width, height, x, y });
}

/** Runs the action once the calls have stopped for `ms`; at most one run is pending. */
export function debounce(
  ms: number,
  action: () => void,
  timers: { set: (ms: number, cb: () => void) => unknown; clear: (id: unknown) => void },
): () => void {
  let pending: unknown = null;
  return () => {
    if (pending !== null) timers.clear(pending);
    pending = timers.set(ms, () => {
      pending = null;
      action();
    });
  };
}

export interface CloseInputs {
  closeOrderType: string;
  closePriceOffset: number;
  depth: DepthUpdatePayload | null;
  /** The book's feed is lost. */
  stale: boolean;
  state: AppState | null;
  symbol: string | null;
}

/**
 * The limit price of a closing order on the symbol's tick, or null for a market close. Throws
 * StaleBookError for a limit close from a book whose feed is lost.
 */
export function closePrice(side: "BUY" | "SELL", c: CloseInputs): number | null {
  if (c.closeOrderType !== "limit") return null;
  if (c.stale && c.depth !== null) throw new StaleBookError();
  const quote =
    c.symbol && c.state && c.state.prices && typeof c.state.prices === "object"
      ? c.state.prices[c.symbol.toUpperCase()]
      : undefined;
  const fromBook = side === "BUY" ? c.depth?.best_ask : c.depth?.best_bid;
  const fromQuote = side === "BUY" ? quote?.ask : quote?.bid;
  const reference = finite(fromBook) ? fromBook : finite(fromQuote) ? fromQuote : null;
  if (reference === null) return null;
  const price = side === "BUY" ? reference + c.closePriceOffset : reference - c.closePriceOffset;
  return tickPrice(price, priceIncrementOf(c.state, c.symbol), side);
}
