// Every price the page works out itself (hotkey orders, limit closes) goes through here, so what
// reaches the broker is on the instrument's tick and written as the decimal a trader would type.
import type { AppState } from "./payloads";

/** Why an order priced from the book is not sent while the book's feed is lost. */
export const STALE_BOOK_TEXT = "Market data lost: order not sent";

/**
 * Thrown where a price would be worked out from a book whose feed is lost: the order is refused
 * rather than sent at a price the market has left, or sent at market instead.
 */
export class StaleBookError extends Error {
  constructor() {
    super(STALE_BOOK_TEXT);
    this.name = "StaleBookError";
  }
}

/**
 * The market's minimum increment at a price, used when the instrument's own is not known: US
 * equities quote in cents from $1.00 up and in hundredths of a cent below.
 */
export function marketTick(price: number): number {
  return Math.abs(price) >= 1 ? 0.01 : 0.0001;
}

/** The decimals of an increment's shortest text: 0.0001 has 4, 0.25 has 2, 1e-7 has 7. */
export function placesOf(step: number): number {
  const text = String(step);
  const exp = /e-(\d+)$/.exec(text);
  if (exp) return Number(exp[1]) + (text.split("e")[0].split(".")[1]?.length ?? 0);
  return text.split(".")[1]?.length ?? 0;
}

/**
 * The price on the increment (the market's minimum when none is known), moved toward the passive
 * side: a buy rounds down and a sell up, so a computed limit is never more aggressive than the
 * trader's own figure. Returned as the number whose shortest text is that decimal: 187.46 + 0.02
 * gives 187.48.
 */
export function tickPrice(price: number, increment: number | null | undefined, side: "BUY" | "SELL"): number {
  const step =
    typeof increment === "number" && Number.isFinite(increment) && increment > 0 ? increment : marketTick(price);
  const places = Math.min(placesOf(step), 12);
  // The direction is applied to the count of steps without its binary error.
  const ticks = stepsOf(price, step);
  const whole = side === "BUY" ? Math.floor(ticks) : Math.ceil(ticks);
  return Number((whole * step).toFixed(places));
}

/**
 * How many `step`s make `price`. The quotient carries the binary error of both numbers (1.005 /
 * 0.01 = 100.49999999999999): twelve significant digits drop it.
 */
function stepsOf(price: number, step: number): number {
  return Number((price / step).toPrecision(12));
}

/** Whether `price` is a whole number of `increment`s. */
export function onIncrement(price: number, increment: number): boolean {
  return Number.isInteger(stepsOf(price, increment));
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
