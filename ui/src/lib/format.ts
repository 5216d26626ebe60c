// Number formatters and exchange names shared by the views.
//
// Rounding is toFixed's: it works on the exact binary value of the number and takes the neighbour
// farther from zero on an exact tie, which is the display rule. Intl and multiply-then-round both
// round values like 1.005 (really 1.00499…) the wrong way.

import { placesOf } from "./prices";

const ABSENT = "--";

function present(v: number | null | undefined): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** Plain decimal notation with exactly `digits` decimals, however large the number. */
function fixed(v: number, digits: number): string {
  // toFixed falls back to exponent notation from 1e21 on, where every double is a whole number.
  if (Math.abs(v) >= 1e21) {
    const whole = BigInt(v).toString();
    return digits > 0 ? `${whole}.${"0".repeat(digits)}` : whole;
  }
  return v.toFixed(digits);
}

/**
 * The decimals a price is quoted in: those of the instrument's increment where it is known, else
 * the market's minimum (the cent from $1.00 up, 0.0001 below).
 */
export function quotedDecimals(v: number, increment?: number | null): number {
  if (typeof increment === "number" && Number.isFinite(increment) && increment > 0) return Math.min(placesOf(increment), 8);
  return Math.abs(v) >= 1 ? 2 : 4;
}

// A price is taken as exact at a number of decimals when it lies within this of that decimal: the
// binary noise of a sum (10 + 0.03) is far below it, a tenth of a hundredth of a cent far above.
const EXACT = 1e-9;

/**
 * The decimals a price needs: its quoted ones, and up to two more where the price itself has them,
 * so a print between the ticks (187.425) or a sub-dollar level (0.1233 with a cent increment) shows
 * as it is instead of on a tick it never had.
 */
export function priceDecimals(v: number, increment?: number | null): number {
  const quoted = quotedDecimals(v, increment);
  for (let d = quoted; d < quoted + 2; d++) if (Math.abs(Number(fixed(v, d)) - v) < EXACT) return d;
  return quoted + 2;
}

/** A price as it trades, with the decimals it needs (`priceDecimals`). */
export function formatPrice(v: number | null | undefined, increment?: number | null): string {
  return present(v) ? fixed(v, priceDecimals(v, increment)) : ABSENT;
}

/** A price in a column of prices shown with the same decimals. */
export function formatPriceAt(v: number | null | undefined, decimals: number): string {
  return present(v) ? fixed(v, decimals) : ABSENT;
}

/** An amount of money: two decimals. */
export function formatMoney(v: number | null | undefined): string {
  return present(v) ? fixed(v, 2) : ABSENT;
}

export function formatSize(v: number | null | undefined): string {
  if (!present(v) || v === 0) return ABSENT;
  // The thresholds look at the unrounded value, so 999,999 is still thousands.
  if (v >= 1_000_000) return `${fixed(v / 1_000_000, 2)}M`;
  if (v >= 1_000) return `${fixed(v / 1_000, 1)}K`;
  return fixed(v, 0);
}

export function formatSigned(v: number | null | undefined): string {
  if (!present(v)) return ABSENT;
  // -0 >= 0 holds, so negative zero shows as +0.00; -0.001 keeps the minus that toFixed writes.
  return v >= 0 ? `+${fixed(v, 2)}` : fixed(v, 2);
}

export function formatQty(v: number | null | undefined): string {
  if (!present(v)) return ABSENT;
  return v % 1 === 0 ? fixed(v, 0) : fixed(v, 2);
}

export function formatSignedNum(v: number): string {
  return formatSigned(v);
}

const EXCHANGES = new Map<string, string>([
  ["D", "ADF"],
  ["Y", "BYX"],
  ["Z", "BZX"],
  ["Q", "NASDAQ"],
  ["T", "NASDAQ"],
  ["N", "NYSE"],
  ["P", "ARCA"],
  ["K", "EDGX"],
  ["J", "EDGA"],
  ["M", "CHX"],
  ["X", "PSX"],
  ["V", "IEX"],
  ["B", "BX"],
  ["C", "NSX"],
  ["H", "MIAX"],
  ["I", "ISE"],
  ["L", "LTSE"],
  ["W", "CBOE"],
]);

/** Display name of an exchange code; a code not in the table is shown as it came. */
export function exchangeName(code: string): string {
  return EXCHANGES.get(code) ?? code;
}
