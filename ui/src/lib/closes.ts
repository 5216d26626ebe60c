// Closes of a position that are under way. Once a close of a position has gone out, no other close
// of it goes out (its X again, a close hotkey) until the platform shows the first one's effect: the
// position changed, or the close's order ended without moving it; a close that failed holds nothing
// back. Sooner it would close the position twice and leave the account the other way round.
import type { AppState } from "./payloads";
import { isFinal } from "./pnl";
import { orderKey, type UiStore } from "./store.svelte";

export interface PendingClose {
  /** The symbol of the closing order, upper case. */
  symbol: string;
  side: "BUY" | "SELL";
  /** The position's signed size when the close was sent. */
  quantity: number;
  /** The snapshot's orders then that could have been the close. */
  known: ReadonlySet<string>;
}

type Position = Record<string, unknown>;
type Store = Pick<UiStore, "closes" | "tradingState" | "brokerAccount">;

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
  const code = positionCode(position);
  return `${account ?? ""}\n${code !== null ? `code:${code}` : `symbol:${symbolOf(position)}`}`;
}

function quantityOf(position: Position): number {
  return typeof position.quantity === "number" ? position.quantity : 0;
}

/** Whether `pending` still waits for the platform, with `position` as `state` now shows it. */
export function underWay(pending: PendingClose, position: Position, state: AppState | null): boolean {
  if (quantityOf(position) !== pending.quantity) return false;
  let ended = false;
  for (const order of Array.isArray(state?.orders) ? state.orders : []) {
    if (order === null || typeof order !== "object") continue;
    if (typeof order.instrument !== "string" || order.instrument.toUpperCase() !== pending.symbol) continue;
    if (order.side !== pending.side) continue;
    const key = orderKey(order);
    if (key === null || pending.known.has(key)) continue;
    if (!isFinal(order)) return true;
    ended = true;
  }
  return !ended;
}

/** Whether a close of `position` (of the snapshot on screen) is under way. */
export function closing(store: Store, position: Position): boolean {
  const pending = store.closes.get(closeKey(store.brokerAccount, position));
  return pending !== undefined && underWay(pending, position, store.tradingState);
}

/**
 * Takes the close of `position` by a `side` order in `symbol`, or null while an earlier one is
 * under way. The answer is what lets the position go again when the close fails.
 */
export function beginClose(store: Store, position: Position, symbol: string, side: "BUY" | "SELL"): (() => void) | null {
  if (closing(store, position)) return null;
  const key = closeKey(store.brokerAccount, position);
  const upper = symbol.toUpperCase();
  const known = new Set<string>();
  for (const order of Array.isArray(store.tradingState?.orders) ? store.tradingState.orders : []) {
    if (order === null || typeof order !== "object" || order.side !== side) continue;
    if (typeof order.instrument !== "string" || order.instrument.toUpperCase() !== upper) continue;
    const k = orderKey(order);
    if (k !== null) known.add(k);
  }
  const pending: PendingClose = { symbol: upper, side, quantity: quantityOf(position), known };
  store.closes = new Map(store.closes).set(key, pending);
  return () => {
    if (store.closes.get(key) !== pending) return;
    const rest = new Map(store.closes);
    rest.delete(key);
    store.closes = rest;
  };
}

/** Why a close was not sent: one of the same position is still on its way. */
export function closeUnderWayText(symbol: string): string {
  return `Close of ${symbol} already sent: waiting for the platform`;
}
