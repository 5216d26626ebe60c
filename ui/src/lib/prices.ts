// Every price the page works out itself (hotkey orders, limit closes) goes through here, so what
// reaches the broker is on the instrument's tick and written as the decimal a trader would type.
import type { AppState } from "./payloads";

/** The tick used when the instrument's own is not known. */
export const DEFAULT_TICK = 0.01;

function placesOf(step: number): number {
  const text = String(step);
  const exp = /e-(\d+)$/.exec(text);
  if (exp) return Number(exp[1]) + (text.split("e")[0].split(".")[1]?.length ?? 0);
  return text.split(".")[1]?.length ?? 0;
}

/**
 * The nearest multiple of the increment (the cent when none is known), half a tick away from zero,
 * as the number whose shortest text is that decimal: 187.46 + 0.02 gives 187.48.
 */
export function tickPrice(price: number, increment: number | null | undefined): number {
  const step =
    typeof increment === "number" && Number.isFinite(increment) && increment > 0 ? increment : DEFAULT_TICK;
  const places = Math.min(placesOf(step), 12);
  // The quotient carries the binary error of both numbers (1.005 / 0.01 = 100.49999999999999):
  // twelve significant digits drop it before rounding.
  const ticks = Number((price / step).toPrecision(12));
  const whole = Math.sign(ticks) * Math.round(Math.abs(ticks));
  return Number((whole * step).toFixed(places));
}

/** The price increment of the symbol's instrument in the snapshot, or null when it has none. */
export function priceIncrementOf(state: AppState | null | undefined, symbol: string | null | undefined): number | null {
  const wanted = (symbol ?? "").toUpperCase();
  const instruments = state?.instruments;
  if (wanted === "" || !Array.isArray(instruments)) return null;
  const found = instruments.find(
    (i) => i !== null && typeof i === "object" && typeof i.symbol === "string" && i.symbol.toUpperCase() === wanted,
  );
  const inc = found?.priceIncrement;
  return typeof inc === "number" && Number.isFinite(inc) && inc > 0 ? inc : null;
}
