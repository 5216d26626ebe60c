// Profit and loss of the orders that closed a position, matched first-in-first-out against the fills
// that opened it before, else against the position's average price when the close was sent. Rebuilt
// from the whole session list every time; the averages and the figures given are kept by the caller.
import type { Order } from "./payloads";
import { orderKey } from "./store.svelte";

export const FINAL_STATUSES: ReadonlySet<string> = new Set([
  "FILLED",
  "COMPLETED",
  "CANCELLED",
  "CANCELED",
  "REJECTED",
  "EXPIRED",
]);

/** A final order will not change any more; any other status, or none, is still working. */
export function isFinal(order: Order): boolean {
  return typeof order.status === "string" && FINAL_STATUSES.has(order.status);
}

/** transactionTime, else issueTime, else ""; ISO-8601 texts compare in time order. */
export function orderTimeText(order: Order): string {
  if (typeof order.transactionTime === "string" && order.transactionTime !== "") return order.transactionTime;
  if (typeof order.issueTime === "string" && order.issueTime !== "") return order.issueTime;
  return "";
}

/**
 * TWS numbers its orders' permanent ids in the order it accepts them; an order it has not yet
 * accepted has none and is the newest of all. Null: neither tells (equal, or not numbers).
 */
function newerWithoutTime(a: Order, b: Order): boolean | null {
  const pa = typeof a.permId === "string" && /^\d+$/.test(a.permId) ? BigInt(a.permId) : null;
  const pb = typeof b.permId === "string" && /^\d+$/.test(b.permId) ? BigInt(b.permId) : null;
  if (pa === null && pb === null) return null;
  if (pa === null) return true;
  if (pb === null) return false;
  return pa === pb ? null : pa > pb;
}

/** When the order was placed: issueTime, else transactionTime, else "". */
export function placedTimeText(order: Order): string {
  if (typeof order.issueTime === "string" && order.issueTime !== "") return order.issueTime;
  if (typeof order.transactionTime === "string" && order.transactionTime !== "") return order.transactionTime;
  return "";
}

/**
 * Newest placed first, so that a row keeps its place when its order changes (a click's second half
 * lands on the row the first one did); orders without a time come last, the newest of them first by
 * their permanent ids, and equal times keep their order (the sort is stable).
 */
export function sortNewestFirst(orders: readonly Order[]): Order[] {
  return [...orders].sort((a, b) => {
    const ta = placedTimeText(a);
    const tb = placedTimeText(b);
    if (ta === "" && tb === "") {
      const newer = newerWithoutTime(a, b);
      return newer === null ? 0 : newer ? -1 : 1;
    }
    if (ta === tb) return 0;
    if (ta === "") return 1;
    if (tb === "") return -1;
    return ta < tb ? 1 : -1;
  });
}

function positionEffect(order: Order): unknown {
  const legs = order.legs;
  if (!Array.isArray(legs) || legs.length === 0) return undefined;
  const first = legs[0] as unknown;
  return first !== null && typeof first === "object" ? (first as Record<string, unknown>).positionEffect : undefined;
}

/** A filled final order with a price in a named instrument: the only kind that opens or closes. */
function fill(order: Order, effect: string): { key: string; instrument: string; price: number; qty: number } | null {
  const key = orderKey(order);
  if (key === null) return null;
  const instrument = order.instrument;
  if (typeof instrument !== "string" || instrument === "") return null;
  if (positionEffect(order) !== effect) return null;
  const price = order.averagePrice;
  if (typeof price !== "number" || !Number.isFinite(price)) return null;
  const filled = order.filledQuantity;
  const qty = typeof filled === "number" && Number.isFinite(filled) ? Math.abs(filled) : 0;
  if (!(qty > 0) || !isFinal(order)) return null;
  return { key, instrument, price, qty };
}

// Below this many shares an open fill counts as used up.
const DUST = 0.01;

/**
 * The platform's average price of the position each close closed, as it stood when the close was
 * sent, by the close's order key; null where that is not known. A close is only ever given one.
 */
export type CloseBases = Map<string, number | null>;

function recordOf(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>) : null;
}

/**
 * The average price of the one position of a symbol held on one side ("AAPL\n1" long, "AAPL\n-1"
 * short) as the snapshots last listed it; null while two were held (a hedging account).
 */
export type HeldPrices = Map<string, number | null>;

/**
 * Gives each closing order that `next` lists for the first time the average price of the position
 * it closes as last listed before it showed (the platform may list the position flat before the
 * order that flattened it); then takes `next`'s positions as the last listed.
 */
export function recordCloseBases(bases: CloseBases, held: HeldPrices, next: unknown): void {
  const state = recordOf(next);
  const orders = state?.orders;
  for (const value of Array.isArray(orders) ? orders : []) {
    const order = recordOf(value) as Order | null;
    if (order === null || positionEffect(order) !== "CLOSING") continue;
    const key = orderKey(order);
    if (key === null || bases.has(key)) continue;
    // A sell closes what is held long, a buy what is held short.
    const sign = order.side === "BUY" ? -1 : order.side === "SELL" ? 1 : 0;
    bases.set(key, sign === 0 ? null : (held.get(`${String(order.instrument)}\n${sign}`) ?? null));
  }
  const positions = state?.positions;
  const seen = new Set<string>();
  for (const value of Array.isArray(positions) ? positions : []) {
    const p = recordOf(value);
    if (p === null || typeof p.symbol !== "string" || typeof p.quantity !== "number" || p.quantity === 0) continue;
    const side = `${p.symbol}\n${Math.sign(p.quantity)}`;
    const average = typeof p.costBasis === "number" && Number.isFinite(p.costBasis) ? p.costBasis : null;
    held.set(side, seen.has(side) ? null : average);
    seen.add(side);
  }
}

/**
 * Map from order key to the P&L of each closing order. A close matches the opening fills that came
 * before it, oldest first; what no earlier fill covers came from what the account held before, at
 * the average price `bases` gives that close. A close with a part that neither covers gets no
 * figure: a later order's price never stands in. A figure once given is kept in `fixed` and never
 * changes after.
 */
export function fifoPnl(
  orders: readonly Order[],
  bases?: ReadonlyMap<string, number | null>,
  fixed?: Map<string, number>,
): Map<string, number> {
  const oldestFirst = [...orders].sort((a, b) => {
    const ta = orderTimeText(a);
    const tb = orderTimeText(b);
    return ta < tb ? -1 : ta > tb ? 1 : 0;
  });
  const queues = new Map<string, { price: number; remaining: number }[]>();
  const result = new Map<string, number>();
  for (const order of oldestFirst) {
    const opening = fill(order, "OPENING");
    if (opening !== null) {
      const queue = queues.get(opening.instrument) ?? [];
      queue.push({ price: opening.price, remaining: opening.qty });
      queues.set(opening.instrument, queue);
      continue;
    }
    const close = fill(order, "CLOSING");
    if (close === null) continue;
    const queue = queues.get(close.instrument) ?? [];
    const sign = order.side === "BUY" ? -1 : 1;
    let open = close.qty;
    let pnl = 0;
    while (open > 0 && queue.length > 0) {
      const lot = queue[0];
      const q = Math.min(open, lot.remaining);
      pnl += sign * (close.price - lot.price) * q;
      lot.remaining -= q;
      open -= q;
      if (lot.remaining < DUST) queue.shift();
    }
    const kept = fixed?.get(close.key);
    if (kept !== undefined) {
      result.set(close.key, kept);
      continue;
    }
    if (open >= DUST) {
      const basis = bases?.get(close.key) ?? null;
      if (basis === null) continue;
      pnl += sign * (close.price - basis) * open;
    }
    fixed?.set(close.key, pnl);
    result.set(close.key, pnl);
  }
  return result;
}
