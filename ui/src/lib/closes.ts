// Closes of a position that are under way. Once a close of a position has gone out, no other close
// of it goes out (its X again, a close hotkey) until that close's fate is known: its order final
// (filled whole, cancelled, rejected, expired), or gone from the platform's list. A part fill keeps
// it, and so does an answer lost on the way back, until the platform lists the close or a snapshot
// comes that does not. Sooner it would close the position twice and leave the account the other way
// round. The back end holds each close by the same rule, and hears every list.
import { errorText } from "./commands";
import type { AppState, Order } from "./payloads";
import { isFinal } from "./pnl";
import { orderKey, type UiStore } from "./store.svelte";

export interface PendingClose {
  /** The symbol of the closing order, upper case. */
  symbol: string;
  side: "BUY" | "SELL";
  /** The snapshot's orders then that could have been the close. */
  known: ReadonlySet<string>;
  /** The platform's average price of the position when the close was sent. */
  basis: number | null;
  /** The platform has answered, or the answer was lost on the way. */
  answered: boolean;
  /** The close's order id, from the platform's answer. */
  orderId: string | null;
  /** The snapshot on screen when the close was sent: any later one that does not list it lacks it. */
  sentWith: AppState | null;
  /** The close was listed once. */
  seen: boolean;
  /** The position it closes, and its quantity then (as `holding` gives them). */
  position: string;
  held: string;
}

type Position = Record<string, unknown>;
type Store = Pick<UiStore, "closes" | "tradingState" | "brokerAccount">;

/** What the page does with the answer of a close it sent. */
export interface CloseTicket {
  answered(reply: unknown): void;
  failed(error: unknown): void;
}

/** For a close that no position of the page's stands behind: nothing to hold. */
export const untracked: CloseTicket = { answered: () => {}, failed: () => {} };

/** The position code, which tells apart the positions a hedging account holds in one symbol. */
export function positionCode(position: Position): string | null {
  const key = position.positionKey;
  const code = key !== null && typeof key === "object" ? (key as Record<string, unknown>).positionCode : null;
  return typeof code === "string" && code !== "" ? code : null;
}

function symbolOf(position: Position): string {
  return typeof position.symbol === "string" ? position.symbol.toUpperCase() : "";
}

function closeKey(account: string | null, position: Position): string {
  return `${account ?? ""}\n${positionId(position)}`;
}

function ordersOf(state: AppState | null): Order[] {
  return Array.isArray(state?.orders) ? state.orders.filter((o) => o !== null && typeof o === "object") : [];
}

/** The order id in a placing answer: the platform's {"orderId": ...}, or TWS's "Order 12 submitted". */
export function answeredOrderId(reply: unknown): string | null {
  if (typeof reply !== "string") return null;
  const submitted = /^Order (\S+) submitted$/.exec(reply);
  if (submitted) return submitted[1];
  try {
    const body = JSON.parse(reply) as unknown;
    const id = body !== null && typeof body === "object" ? (body as Record<string, unknown>).orderId : null;
    return (typeof id === "string" && id !== "") || typeof id === "number" ? String(id) : null;
  } catch {
    return null;
  }
}

/** The close's own order in `state`, if listed. */
export function closeOrder(pending: PendingClose, state: AppState | null): Order | null {
  for (const order of ordersOf(state)) {
    if (typeof order.instrument !== "string" || order.instrument.toUpperCase() !== pending.symbol) continue;
    if (order.side !== pending.side) continue;
    if (pending.orderId !== null) {
      if (String(order.orderId) === pending.orderId || String(order.orderChainId) === pending.orderId) return order;
      continue;
    }
    // Before its answer, or with the answer lost, the close is the first order that could be it
    // which was not there when it was sent.
    const key = orderKey(order);
    if (key !== null && !pending.known.has(key)) return order;
  }
  return null;
}

/** Whether `pending` still waits for the platform, with the orders `state` lists now. */
export function underWay(pending: PendingClose, state: AppState | null): boolean {
  const order = closeOrder(pending, state);
  if (order !== null) {
    pending.seen = true;
    return !isFinal(order);
  }
  if (pending.seen) return false;
  // Answered, and a snapshot since it was sent does not list it: the back end, which hears every
  // list, still refuses a second close while the platform may yet list it. A snapshot whose
  // positions moved since has heard of the close's fill before its order: the list is still to come.
  return !pending.answered || state === pending.sentWith || holding(pending.position, state) !== pending.held;
}

/** The position of `id` (as `positionId` gives it) in `state`, as text to compare. */
function holding(id: string, state: AppState | null): string {
  const positions = Array.isArray(state?.positions) ? (state.positions as Position[]) : [];
  const found = positions.find((p) => p !== null && typeof p === "object" && positionId(p) === id);
  return JSON.stringify(found?.quantity ?? null);
}

function positionId(position: Position): string {
  const code = positionCode(position);
  return code !== null ? `code:${code}` : `symbol:${symbolOf(position)}`;
}

/**
 * Lets go of the closes whose fate the snapshot now on screen tells; `found` hears of each close's
 * order with the price the position was held at when it was sent.
 */
export function settleCloses(store: Store, found?: (order: Order, basis: number | null) => void): void {
  let rest: Map<string, PendingClose> | null = null;
  const account = `${store.brokerAccount ?? ""}\n`;
  for (const [key, pending] of store.closes) {
    if (!key.startsWith(account)) continue;
    const order = closeOrder(pending, store.tradingState);
    if (order !== null) found?.(order, pending.basis);
    if (underWay(pending, store.tradingState)) continue;
    rest ??= new Map(store.closes);
    rest.delete(key);
  }
  if (rest !== null) store.closes = rest;
}

/** Whether a close of `position` (of the snapshot on screen) is under way. */
export function closing(store: Store, position: Position): boolean {
  const pending = store.closes.get(closeKey(store.brokerAccount, position));
  return pending !== undefined && underWay(pending, store.tradingState);
}

function isLostAnswer(error: unknown): boolean {
  return errorText(error).includes(" sent, but its answer was lost (");
}

/**
 * Takes the close of `position` by a `side` order in `symbol`, or null while an earlier one is
 * under way. Its ticket hears how the platform answered.
 */
export function beginClose(store: Store, position: Position, symbol: string, side: "BUY" | "SELL"): CloseTicket | null {
  if (closing(store, position)) return null;
  const key = closeKey(store.brokerAccount, position);
  const upper = symbol.toUpperCase();
  const known = new Set<string>();
  for (const order of ordersOf(store.tradingState)) {
    if (order.side !== side) continue;
    if (typeof order.instrument !== "string" || order.instrument.toUpperCase() !== upper) continue;
    const k = orderKey(order);
    if (k !== null) known.add(k);
  }
  const basis = typeof position.costBasis === "number" && Number.isFinite(position.costBasis) ? position.costBasis : null;
  const pending: PendingClose = {
    symbol: upper,
    side,
    known,
    basis,
    answered: false,
    orderId: null,
    sentWith: store.tradingState,
    seen: false,
    position: positionId(position),
    held: holding(positionId(position), store.tradingState),
  };
  store.closes = new Map(store.closes).set(key, pending);
  const settle = (orderId: string | null) => {
    if (store.closes.get(key) !== pending) return; // its fate is known already
    const next: PendingClose = { ...pending, answered: true, orderId };
    store.closes = new Map(store.closes).set(key, next);
  };
  return {
    answered: (reply) => settle(answeredOrderId(reply)),
    failed: (error) => {
      // The platform may have taken it: it stays under way until the platform tells.
      if (isLostAnswer(error)) return settle(null);
      if (store.closes.get(key) !== pending) return;
      const rest = new Map(store.closes);
      rest.delete(key);
      store.closes = rest;
    },
  };
}

/** Why a close was not sent: one of the same position is still on its way. */
export function closeUnderWayText(symbol: string): string {
  return `Close of ${symbol} already sent: waiting for the platform`;
}
