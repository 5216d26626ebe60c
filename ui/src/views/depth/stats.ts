// Colour of a figure against its neutral value: above is positive, below negative, at it (or absent) plain.
export function signClass(v: number | null | undefined, neutral: number): string {
  if (typeof v !== "number" || !Number.isFinite(v) || v === neutral) return "";
  return v > neutral ? "pos" : "neg";
}

/** A finite number with `digits` decimals, else null: payload fields are not trusted to be numbers. */
export function fixedOrNull(v: unknown, digits: number): string | null {
  return typeof v === "number" && Number.isFinite(v) ? v.toFixed(digits) : null;
}
