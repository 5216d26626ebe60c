// Number formatters and exchange names shared by the views.
//
// Rounding is toFixed's: it works on the exact binary value of the number and takes the neighbour
// farther from zero on an exact tie, which is the display rule. Intl and multiply-then-round both
// round values like 1.005 (really 1.00499…) the wrong way.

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

export function formatPrice(v: number | null | undefined): string {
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
