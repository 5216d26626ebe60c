// The positions-and-orders window: what it asks the back end at start and how it prices a close.
import { chordFromEvent, orderActions, type HotkeyTable, type KeyLike } from "../../lib/hotkeys";
import type { DepthUpdatePayload } from "../../lib/payloads";
import { StaleBookError, tickPrice } from "../../lib/prices";
import type { UiStore } from "../../lib/store.svelte";

export interface CloseSettings {
  closeOrderType: string;
  closePriceOffset: number;
}

function finite(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/**
 * Listeners first (without the reconnect: that is the main window's), then the snapshot, the orders
 * logged today in the account in use and the close settings, each after the one before. A failed
 * step is passed over.
 */
export async function startPanel(store: UiStore): Promise<CloseSettings> {
  const c = store.commands;
  store.initListeners({ autoReconnect: false });
  try {
    const r = await c.getTradingState();
    store.brokerConnected = r?.connected === true;
    store.brokerAccount = typeof r?.account === "string" ? r.account : null;
    if (r?.state) store.tradingState = r.state;
  } catch {
    // The tables show what the store holds.
  }
  await store.loadOrderHistory();
  const settings: CloseSettings = { closeOrderType: "limit", closePriceOffset: 0 };
  try {
    const s = await c.getOrderSettings();
    if (typeof s?.close_order_type === "string") settings.closeOrderType = s.close_order_type;
    settings.closePriceOffset = finite(s?.close_price_offset) ?? 0;
  } catch {
    // The defaults stand.
  }
  return settings;
}

/**
 * None makes the close a market order; a limit close is priced past the far side by the offset, on
 * the tick of the instrument (`increment`, null when unknown). Throws StaleBookError for a limit
 * close from a book whose feed is lost (`stale`).
 */
export function panelClosePrice(
  side: "BUY" | "SELL",
  settings: CloseSettings,
  depth: DepthUpdatePayload | null,
  increment: number | null,
  stale = false,
): number | null {
  if (settings.closeOrderType !== "limit") return null;
  if (stale && depth !== null) throw new StaleBookError();
  const ref = finite(side === "BUY" ? depth?.best_ask : depth?.best_bid);
  if (ref === null) return null;
  const price = side === "BUY" ? ref + settings.closePriceOffset : ref - settings.closePriceOffset;
  return tickPrice(price, increment, side);
}

/** What this window says of an order hotkey pressed in it: orders by key go from the main window alone. */
export const ORDER_KEYS_ELSEWHERE = "Order hotkeys work in the main window: press them there";

/** The notice for a key press here, or null for a key that is no order hotkey. */
export function orderKeyNotice(e: KeyLike, table: HotkeyTable): string | null {
  const binding = table.get(chordFromEvent(e));
  return binding !== undefined && orderActions.includes(binding.action) ? ORDER_KEYS_ELSEWHERE : null;
}
