// Rows of the depth ladder, rebuilt from the whole snapshot on every change.
import { exchangeName, formatPriceAt, formatSize, priceDecimals } from "../../lib/format";
import type { AggregatedLevel, DepthUpdatePayload } from "../../lib/payloads";

export interface LadderRow {
  bidSize: string;
  bidExch: string;
  bidPrice: string;
  askPrice: string;
  askExch: string;
  askSize: string;
  colorIdx: number;
}

export const LEVEL_COLORS = ["#2f9755", "#385ec7", "#c7aa25", "#a03897", "#25a1b3", "#c75e2f"] as const;

export const DEPTH_CHOICES = [10, 15, 20, 30] as const;

type Side = { size: string; exch: string; price: string };

const EMPTY: Side = { size: "", exch: "", price: "" };

function exchanges(level: AggregatedLevel | undefined): [string, number][] {
  return level && Array.isArray(level.exchanges) ? level.exchanges : [];
}

/** Row j of one level's breakdown: the j-th exchange's size and name, the price on the first row only. */
function breakdownSide(level: AggregatedLevel | undefined, j: number, decimals: number): Side {
  if (!level) return EMPTY;
  const entry = exchanges(level)[j];
  const price = j === 0 ? formatPriceAt(level.price, decimals) : "";
  if (!Array.isArray(entry)) return { size: "", exch: "", price };
  const code = typeof entry[0] === "string" ? entry[0] : "";
  return { size: formatSize(entry[1]), exch: code === "" ? "L1" : exchangeName(code), price };
}

/** The level's largest exchange, and how many more it has: "NASDAQ+2". */
function leadExchange(level: AggregatedLevel): string {
  const list = exchanges(level);
  const entry = list[0];
  if (!Array.isArray(entry)) return "";
  const code = typeof entry[0] === "string" ? entry[0] : "";
  const name = code === "" ? "L1" : exchangeName(code);
  return list.length > 1 ? `${name}+${list.length - 1}` : name;
}

function totalSide(level: AggregatedLevel | undefined, decimals: number, named: boolean): Side {
  if (!level) return EMPTY;
  return {
    size: formatSize(level.total_size),
    exch: named ? leadExchange(level) : "",
    price: formatPriceAt(level.price, decimals),
  };
}

function row(bid: Side, ask: Side, colorIdx: number): LadderRow {
  return {
    bidSize: bid.size,
    bidExch: bid.exch,
    bidPrice: bid.price,
    askPrice: ask.price,
    askExch: ask.exch,
    askSize: ask.size,
    colorIdx,
  };
}

/** The rows the first `levels` levels take with the exchange breakdown: one a level at least. */
export function breakdownRows(depth: DepthUpdatePayload, levels: number): number {
  const bids = Array.isArray(depth.bids) ? depth.bids : [];
  const asks = Array.isArray(depth.asks) ? depth.asks : [];
  let rows = 0;
  for (let i = 0; i < Math.min(levels, Math.max(bids.length, asks.length)); i++) {
    rows += Math.max(exchanges(bids[i]).length, exchanges(asks[i]).length, 1);
  }
  return rows;
}

/**
 * The decimals of every price of the snapshot, its levels and its top of book: the most any of them
 * needs on the instrument's `increment` (null: unknown), so the prices line up on their points.
 */
export function ladderDecimals(depth: DepthUpdatePayload, increment: number | null = null): number {
  let most = 0;
  const take = (v: unknown) => {
    if (typeof v === "number" && Number.isFinite(v)) most = Math.max(most, priceDecimals(v, increment));
  };
  for (const l of Array.isArray(depth.bids) ? depth.bids : []) take(l?.price);
  for (const l of Array.isArray(depth.asks) ? depth.asks : []) take(l?.price);
  take(depth.best_bid);
  take(depth.best_ask);
  return most;
}

/**
 * The ladder's rows, every price with `decimals` decimals (see `ladderDecimals`). Without the
 * breakdown each level is one row; `named` then puts its largest exchange in the exchange columns,
 * which stay on screen whether or not the breakdown fits.
 */
export function ladderRows(depth: DepthUpdatePayload, breakdown: boolean, decimals = 2, named = false): LadderRow[] {
  const bids = Array.isArray(depth.bids) ? depth.bids : [];
  const asks = Array.isArray(depth.asks) ? depth.asks : [];
  const n = Math.max(bids.length, asks.length);
  const rows: LadderRow[] = [];
  for (let i = 0; i < n; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const colorIdx = i % LEVEL_COLORS.length;
    if (!breakdown) {
      rows.push(row(totalSide(bid, decimals, named), totalSide(ask, decimals, named), colorIdx));
      continue;
    }
    const k = Math.max(exchanges(bid).length, exchanges(ask).length, 1);
    for (let j = 0; j < k; j++) rows.push(row(breakdownSide(bid, j, decimals), breakdownSide(ask, j, decimals), colorIdx));
  }
  return rows;
}

/** The widest text of each kind of column, in characters. */
export interface ColumnChars {
  price: number;
  size: number;
  exch: number;
}

/**
 * Widths of the ladder's columns that stay put while the book moves: each kind of column is as
 * wide as the widest text it has had for the symbol, whichever way its levels were shown (never
 * less than a five-digit cent price, "1.5K" and "NASDAQ"), and only a new symbol starts afresh.
 */
export class LadderColumns {
  static readonly FLOOR: ColumnChars = { price: 8, size: 5, exch: 6 };
  private symbol: string | null = null;
  private widest: ColumnChars = { ...LadderColumns.FLOOR };

  fit(depth: DepthUpdatePayload | null, decimals: number, symbol: string | null): ColumnChars {
    if (symbol !== this.symbol) {
      this.symbol = symbol;
      this.widest = { ...LadderColumns.FLOOR };
    }
    let { price, size, exch } = this.widest;
    for (const side of [depth?.bids, depth?.asks]) {
      for (const level of Array.isArray(side) ? side : []) {
        if (!level) continue;
        price = Math.max(price, formatPriceAt(level.price, decimals).length);
        size = Math.max(size, formatSize(level.total_size).length);
        exch = Math.max(exch, leadExchange(level).length);
        for (const e of exchanges(level)) {
          if (!Array.isArray(e)) continue;
          size = Math.max(size, formatSize(e[1]).length);
        }
      }
    }
    if (price !== this.widest.price || size !== this.widest.size || exch !== this.widest.exch)
      this.widest = { price, size, exch };
    return this.widest;
  }
}

/** Room the ladder's list keeps for its scrollbar, and each cell for its padding. */
const SCROLLBAR_PX = 6;
const CELL_PAD_PX = 5;

/** The least width in pixels of each kind of column, for characters `charPx` wide (the exchange names are 11/13 of it). */
export function columnPixels(chars: ColumnChars, charPx: number): ColumnChars {
  return {
    price: Math.ceil(chars.price * charPx) + CELL_PAD_PX,
    size: Math.ceil(chars.size * charPx) + CELL_PAD_PX,
    exch: Math.ceil((chars.exch * charPx * 11) / 13) + CELL_PAD_PX,
  };
}

/** Whether the six columns fit a ladder `width` pixels wide; else the exchange columns give way. */
export function exchangeColumnsFit(px: ColumnChars, width: number): boolean {
  return 2 * (px.price + px.size + px.exch) + SCROLLBAR_PX <= width;
}

/** "Broker L2" for the broker's own book, which has no depth controls. */
export function isBrokerSource(protocol: string | null): boolean {
  return (protocol ?? "").toUpperCase() === "BROKER";
}

/** The clock: local hours, minutes and seconds, two digits each, hours 00 to 23. */
export function clockText(d: Date): string {
  const two = (v: number) => String(v).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
