// Colour of a figure against its neutral value: above is positive, below negative, at it (or absent) plain.
export function signClass(v: number | null | undefined, neutral: number): string {
  if (typeof v !== "number" || !Number.isFinite(v) || v === neutral) return "";
  return v > neutral ? "pos" : "neg";
}
