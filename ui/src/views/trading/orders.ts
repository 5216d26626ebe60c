// Rows of the orders table and the close of a position, kept apart from the views so they can be checked.
import { positionCode } from "../../lib/closes";
import { errorText } from "../../lib/commands";
import { formatQty } from "../../lib/format";
import type { AppState, Order } from "../../lib/payloads";
import { fifoPnl, isFinal, placedTimeText, sortNewestFirst } from "../../lib/pnl";
import { orderKey, type UiStore } from "../../lib/store.svelte";

export interface OrderRow {
  key: string;
  order: Order;
  pnl: number | null;
  final: boolean;
  /** The chain id a Cancel button sends, or null when the row has no button. */
  cancelId: string | null;
  /** A working order without a chain id: another client's or another session's, cancelled elsewhere. */
  placedElsewhere: boolean;
}

/**
 * The orders a Cancel may name: those of the snapshot on screen, in the account in use. The rest of
 * the session's list (orders that left the snapshot, the order log's) is history.
 */
export interface LiveOrders {
  keys: ReadonlySet<string>;
  account: string | null;
}

export function liveOrders(state: AppState | null, account: string | null): LiveOrders {
  const keys = new Set<string>();
  for (const order of Array.isArray(state?.orders) ? state.orders : []) {
    if (order === null || typeof order !== "object") continue;
    const key = orderKey(order);
    if (key !== null) keys.add(key);
  }
  return { keys, account };
}

/** The snapshot when it is the account in use's; none while it is still another's. */
export function accountSnapshot(state: AppState | null, account: string | null): AppState | null {
  if (state === null) return null;
  const shown = state.current_account?.id;
  return account === null || typeof shown !== "string" || shown === account ? state : null;
}

/**
 * Whether the account in use's positions or orders are still on their way after a change of
 * account: the snapshot is still the account before's, or the back end names the list not yet
 * known (null). An empty list then says nothing about what the account holds.
 */
export function listLoading(state: AppState | null, account: string | null, list: "positions" | "orders"): boolean {
  if (state === null) return false;
  const mine = accountSnapshot(state, account);
  return mine === null || mine[list] === null;
}

/**
 * The orders table's rows from the store: the snapshot's orders are merged into the session's first,
 * so orders that have left it stay listed. A snapshot of the account before a switch (the new one's
 * comes after the switch is announced) adds nothing and cancels nothing.
 */
export function tableRows(
  store: Pick<UiStore, "tradingState" | "brokerAccount" | "sessionOrders" | "mergeOrders" | "closeBases" | "closePnl">,
): OrderRow[] {
  const state = accountSnapshot(store.tradingState, store.brokerAccount);
  if (state) store.mergeOrders(Array.isArray(state.orders) ? state.orders : []);
  return orderRows(store.sessionOrders.values(), liveOrders(state, store.brokerAccount), store.closeBases, store.closePnl);
}

/** `bases` and `fixed`: what each close was held at when sent, and the figures given (fifoPnl). */
export function orderRows(
  sessionOrders: Iterable<Order>,
  live: LiveOrders,
  bases?: ReadonlyMap<string, number | null>,
  fixed?: Map<string, number>,
): OrderRow[] {
  const sorted = sortNewestFirst([...sessionOrders]);
  const pnl = fifoPnl(sorted, bases, fixed);
  return sorted.map((order, i) => {
    const key = orderKey(order) ?? `#${i}`;
    const final = isFinal(order);
    const chain = order.orderChainId;
    // Only a chain id of a working order the broker lists now, for the account in use, names that
    // order alone: orders without one are another client's or another session's.
    const own = typeof order.account !== "string" || live.account === null || order.account === live.account;
    const cancelId = !final && typeof chain === "string" && chain !== "" && live.keys.has(key) && own ? chain : null;
    const placedElsewhere = !final && (typeof chain !== "string" || chain === "");
    return { key, order, pnl: pnl.get(key) ?? null, final, cancelId, placedElsewhere };
  });
}

/**
 * How much of the order has filled, while only part of it has ("4/10 filled"): beside a fill price
 * the quantity alone would read as the whole order filled at it. None for an order filled in full
 * or not at all.
 */
export function partFilled(order: Order): string | null {
  const qty = typeof order.quantity === "number" && Number.isFinite(order.quantity) ? Math.abs(order.quantity) : null;
  const f = order.filledQuantity;
  const filled = typeof f === "number" && Number.isFinite(f) ? Math.abs(f) : 0;
  if (qty === null || !(filled > 0) || filled >= qty) return null;
  return `${formatQty(filled)}/${formatQty(qty)} filled`;
}

/**
 * When the order was placed, as a time of day in the user's locale, or "--" when it has no time that
 * reads as a date-time: the rows go by that time, so the column reads in their order.
 */
export function orderTimeOfDay(order: Order, locale?: string): string {
  const t = placedTimeText(order);
  if (t === "") return "--";
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? "--" : d.toLocaleTimeString(locale);
}

// Each as wide as its widest realistic text: seven-digit quantities, five-digit prices to a hundredth
// of a cent, STOP_MARKET, PENDINGCANCEL. In the table's order: Symbol, Side, Type, Qty, Status, Limit,
// Fill, P&L, Time, the button.
export const INITIAL_COLUMN_WIDTHS: readonly number[] = [64, 40, 92, 64, 108, 86, 86, 92, 80, 58];
export const MIN_COLUMN_WIDTH = 30;

export function draggedWidth(startWidth: number, startX: number, x: number): number {
  return Math.max(MIN_COLUMN_WIDTH, startWidth + (x - startX));
}

export interface PositionRow {
  key: string;
  position: Record<string, unknown>;
}

/**
 * The positions table's rows, each keyed by the position it shows (its code, else its symbol), so
 * that a row that goes takes its X along and leaves no other position's X at its place.
 */
export function positionRows(positions: readonly Record<string, unknown>[]): PositionRow[] {
  const seen = new Map<string, number>();
  return positions.map((position) => {
    const code = positionCode(position);
    const base = code !== null ? `code:${code}` : `symbol:${typeof position.symbol === "string" ? position.symbol.toUpperCase() : ""}`;
    // Two rows the platform lists alike still need keys of their own.
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return { key: n === 0 ? base : `${base}#${n}`, position };
  });
}

export interface ClosePosition {
  symbol: string;
  fraction: 1;
  price: number | null;
  side: "BUY" | "SELL";
  /** The row's position among the symbol's, where it has a code. */
  positionCode: string | null;
}

/** What pressing "X" sends, for that row's position alone: only the market-data symbol's gets the host's price. */
export function closeRequest(
  position: Record<string, unknown>,
  l2Symbol: string | null,
  getClosePrice: ((side: "BUY" | "SELL") => number | null) | undefined,
): ClosePosition {
  const qty = typeof position.quantity === "number" ? position.quantity : 0;
  const side = qty > 0 ? "SELL" : "BUY";
  const symbol = typeof position.symbol === "string" ? position.symbol : "";
  const same = l2Symbol !== null && symbol !== "" && symbol.toUpperCase() === l2Symbol.toUpperCase();
  const price = same && getClosePrice ? getClosePrice(side) : null;
  return { symbol, fraction: 1, price: price ?? null, side, positionCode: positionCode(position) };
}

/**
 * Where an Interactive Brokers order without a Cancel can be cancelled: TWS takes a cancel only from
 * the client that placed the order, and TWS itself takes any.
 */
export const ELSEWHERE_NOTE = "cancel it in TWS";
export const ELSEWHERE_TITLE =
  "Placed in TWS, by another API client or before a reconnect: TWS takes its cancel only from where it was placed; cancel it in TWS";

export const ORDER_ERROR_MS = 8000;

/** Where a failed close or cancel is shown: the status bar's order error, cleared later if unchanged. */
export function reportOrderFailure(
  store: { orderError: string | null },
  error: unknown,
  after: (ms: number, cb: () => void) => void,
): void {
  const message = `Error: ${errorText(error)}`;
  store.orderError = message;
  after(ORDER_ERROR_MS, () => {
    if (store.orderError === message) store.orderError = null;
  });
}
