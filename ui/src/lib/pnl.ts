// Profit and loss of the orders that closed a position, matched first-in-first-out against the fills
// that opened it. Rebuilt from the whole session list every time: nothing is carried between calls.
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

/** Newest first; orders without a time come last and equal times keep their order (the sort is stable). */
export function sortNewestFirst(orders: readonly Order[]): Order[] {
  return [...orders].sort((a, b) => {
    const ta = orderTimeText(a);
    const tb = orderTimeText(b);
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

/** Map from order key to the P&L of each closing order that matched at least one open fill. */
export function fifoPnl(orders: readonly Order[]): Map<string, number> {
  const oldestFirst = [...orders].sort((a, b) => {
    const ta = orderTimeText(a);
    const tb = orderTimeText(b);
    return ta < tb ? -1 : ta > tb ? 1 : 0;
  });
  const queues = new Map<string, { price: number; remaining: number }[]>();
  // Every opening fill is queued before any close is matched, whatever the times say.
  for (const order of oldestFirst) {
    const open = fill(order, "OPENING");
    if (open === null) continue;
    const queue = queues.get(open.instrument) ?? [];
    queue.push({ price: open.price, remaining: open.qty });
    queues.set(open.instrument, queue);
  }
  const result = new Map<string, number>();
  for (const order of oldestFirst) {
    const close = fill(order, "CLOSING");
    if (close === null) continue;
    const queue = queues.get(close.instrument);
    if (queue === undefined || queue.length === 0) continue;
    let open = close.qty;
    let pnl = 0;
    while (open > 0 && queue.length > 0) {
      const lot = queue[0];
      const q = Math.min(open, lot.remaining);
      pnl += order.side === "BUY" ? (lot.price - close.price) * q : (close.price - lot.price) * q;
      lot.remaining -= q;
      open -= q;
      if (lot.remaining < DUST) queue.shift();
    }
    result.set(close.key, pnl);
  }
  return result;
}
