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

function totalSide(level: AggregatedLevel | undefined, decimals: number): Side {
  if (!level) return EMPTY;
  return { size: formatSize(level.total_size), exch: "", price: formatPriceAt(level.price, decimals) };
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

/** The ladder's rows, every price with `decimals` decimals (see `ladderDecimals`). */
export function ladderRows(depth: DepthUpdatePayload, breakdown: boolean, decimals = 2): LadderRow[] {
  const bids = Array.isArray(depth.bids) ? depth.bids : [];
  const asks = Array.isArray(depth.asks) ? depth.asks : [];
  const n = Math.max(bids.length, asks.length);
  const rows: LadderRow[] = [];
  for (let i = 0; i < n; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const colorIdx = i % LEVEL_COLORS.length;
    if (!breakdown) {
      rows.push(row(totalSide(bid, decimals), totalSide(ask, decimals), colorIdx));
      continue;
    }
    const k = Math.max(exchanges(bid).length, exchanges(ask).length, 1);
    for (let j = 0; j < k; j++) rows.push(row(breakdownSide(bid, j, decimals), breakdownSide(ask, j, decimals), colorIdx));
  }
  return rows;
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
