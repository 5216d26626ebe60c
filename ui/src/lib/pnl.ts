// Profit and loss of the orders that closed a position, matched first-in-first-out against the fills
// that opened it before, else against what the account held before. Rebuilt from the whole session
// list and the snapshot's positions every time; only what the account held before may be kept
// between calls, by the caller, for when the snapshot no longer lists the position.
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

interface Held {
  /** Signed: long above 0. */
  qty: number;
  price: number;
}

/**
 * What the account held of an instrument before the listed orders, as last worked out from a
 * snapshot that still listed the position; `from` is the key of the oldest listed fill it stands
 * before. Once the position is closed flat the snapshot no longer says at what price it was held.
 */
export interface HeldBasis extends Held {
  from: string;
}

/** The key of the oldest listed fill of `instrument`: what a basis worked out before it stands before. */
function oldestFillOf(instrument: string, oldestFirst: readonly Order[]): string {
  // The fills heldBefore takes back.
  for (const order of oldestFirst) {
    const f = order.filledQuantity;
    const p = order.averagePrice;
    if (order.instrument !== instrument || typeof f !== "number" || !(Math.abs(f) > 0)) continue;
    if (typeof p === "number" && Number.isFinite(p)) return orderKey(order) ?? "";
  }
  return "";
}

/**
 * heldBefore, remembered in `bases`: a basis worked out while the snapshot listed the position
 * stands for it once it no longer does, as long as the same fill is still the oldest listed (an
 * older one, from the order log, would have come before that basis).
 */
function heldBeforeRemembered(
  instrument: string,
  oldestFirst: readonly Order[],
  positions: readonly unknown[],
  bases: Map<string, HeldBasis> | undefined,
): Held | null {
  const now = heldBefore(instrument, oldestFirst, positions);
  if (bases === undefined) return now;
  const from = oldestFillOf(instrument, oldestFirst);
  if (now !== null) {
    bases.set(instrument, { ...now, from });
    return now;
  }
  const kept = bases.get(instrument);
  return kept !== undefined && kept.from === from ? { qty: kept.qty, price: kept.price } : null;
}

/**
 * What the account held of `instrument` before the listed orders filled: the snapshot's position
 * (quantity and average price) with every listed fill taken back, newest first. An opening fill
 * moved the average; a closing one did not. Null when the snapshot has no such position or the fills
 * do not add up to it (a side unknown, the position turned from long to short).
 */
function heldBefore(instrument: string, oldestFirst: readonly Order[], positions: readonly unknown[]): Held | null {
  const position = positions.find(
    (p) => p !== null && typeof p === "object" && (p as Record<string, unknown>).symbol === instrument,
  ) as Record<string, unknown> | undefined;
  const held = position?.quantity;
  const average = position?.costBasis;
  if (typeof held !== "number" || !Number.isFinite(held) || held === 0) return null;
  if (typeof average !== "number" || !Number.isFinite(average)) return null;
  let qty = held;
  let price = average;
  for (let i = oldestFirst.length - 1; i >= 0; i--) {
    const order = oldestFirst[i];
    if (order.instrument !== instrument) continue;
    const f = typeof order.filledQuantity === "number" ? Math.abs(order.filledQuantity) : 0;
    const p = order.averagePrice;
    if (!(f > 0) || typeof p !== "number" || !Number.isFinite(p)) continue;
    if (order.side !== "BUY" && order.side !== "SELL") return null;
    const before = qty - (order.side === "BUY" ? f : -f);
    if (Math.abs(before) < DUST) return null; // flat before it: nothing was held
    if (Math.sign(before) !== Math.sign(qty)) return null;
    if (Math.abs(before) < Math.abs(qty)) price = (price * Math.abs(qty) - p * f) / Math.abs(before);
    qty = before;
  }
  return Number.isFinite(price) && price > 0 ? { qty, price } : null;
}

/**
 * Map from order key to the P&L of each closing order. A close matches the opening fills that came
 * before it, oldest first; what no earlier fill covers came from what the account held before the
 * listed orders, at that position's average price. A close with a part that neither covers gets no
 * figure: a later order's price never stands in. `bases` keeps what was held before across calls,
 * so that the closes keep their figures once the position is flat.
 */
export function fifoPnl(
  orders: readonly Order[],
  positions: readonly unknown[] = [],
  bases?: Map<string, HeldBasis>,
): Map<string, number> {
  const oldestFirst = [...orders].sort((a, b) => {
    const ta = orderTimeText(a);
    const tb = orderTimeText(b);
    return ta < tb ? -1 : ta > tb ? 1 : 0;
  });
  const queues = new Map<string, { price: number; remaining: number }[]>();
  const held = new Map<string, Held | null>();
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
    if (open >= DUST) {
      if (!held.has(close.instrument))
        held.set(close.instrument, heldBeforeRemembered(close.instrument, oldestFirst, positions, bases));
      const before = held.get(close.instrument) ?? null;
      // A sell closes what was held long, a buy what was held short.
      if (before === null || Math.sign(before.qty) !== sign || Math.abs(before.qty) < open - DUST) continue;
      pnl += sign * (close.price - before.price) * open;
      before.qty -= sign * open;
    }
    result.set(close.key, pnl);
  }
  return result;
}
