// Rules of the toolbar and the order bar that do not need a window.
import type { AppState } from "../../lib/payloads";

export function brokerLabel(type: string | null | undefined): string {
  if (type === "dxtrade") return "dxTrade";
  if (type === "ibkr") return "IBKR";
  return type ? type : "Broker";
}

export type DotState = "ok" | "stale" | "connecting" | "error" | "idle";

export function dotState(l2Connected: boolean, l2Status: string, l2Stale = false): DotState {
  if (l2Connected) return l2Stale ? "stale" : "ok";
  if (l2Status === "Connecting...") return "connecting";
  if (l2Status.startsWith("Error")) return "error";
  return "idle";
}

export interface AccountEntry {
  id: string;
  label: string;
}

/** The account choice's entries; none unless there is a real choice to make. */
export function accountEntries(state: AppState | null): AccountEntry[] {
  const accounts = Array.isArray(state?.accounts) ? state.accounts : [];
  if (accounts.length <= 1) return [];
  return accounts.map((a) => {
    const code = typeof a.accountCode === "string" && a.accountCode !== "" ? a.accountCode : String(a.id);
    return { id: String(a.id), label: a.paperMoney === true ? `${code} (paper)` : code };
  });
}

export type Side = "BUY" | "SELL";
export type OrderType = "LIMIT" | "MARKET" | "STOP_MARKET" | "STOP_LIMIT";

export const ORDER_TYPES: { value: OrderType; label: string }[] = [
  { value: "LIMIT", label: "LMT" },
  { value: "MARKET", label: "MKT" },
  { value: "STOP_MARKET", label: "STP" },
  { value: "STOP_LIMIT", label: "STP LMT" },
];

/**
 * The times in force the broker carries: Interactive Brokers refuses GTX (an order there needs
 * fields this system does not send); the DXtrade platform takes all four.
 */
export function timesInForce(broker: string | null): readonly string[] {
  return broker === "ibkr" ? ["DAY", "GTC", "IOC"] : ["DAY", "GTC", "GTX", "IOC"];
}

export function takesPrice(type: OrderType): boolean {
  return type === "LIMIT" || type === "STOP_LIMIT";
}

export function takesStop(type: OrderType): boolean {
  return type === "STOP_MARKET" || type === "STOP_LIMIT";
}

export interface OrderFields {
  side: Side;
  type: OrderType;
  /** Number fields hold null when empty. */
  quantity: number | null;
  price: number | null;
  stopPrice: number | null;
  tif: string;
}

export interface OrderRequest {
  symbol: string;
  side: Side;
  orderType: OrderType;
  quantity: number;
  price: number | null;
  stopPrice: number | null;
  tif: string;
}

export const LIMIT_PRICE_MISSING = "Enter a limit price";

function given(v: number | null): number | null {
  return typeof v === "number" && Number.isFinite(v) && v !== 0 ? v : null;
}

/**
 * The order the bar sends, a refusal text, or null when there is no symbol to trade. An order that
 * takes a limit price never goes out without one: the broker would treat it as something else.
 */
export function orderFromFields(
  symbol: string | null,
  f: OrderFields,
): { order: OrderRequest } | { refused: string } | null {
  if (!symbol) return null;
  const price = takesPrice(f.type) ? given(f.price) : null;
  if (takesPrice(f.type) && price === null) return { refused: LIMIT_PRICE_MISSING };
  return {
    order: {
      symbol: symbol.toUpperCase(),
      side: f.side,
      orderType: f.type,
      // An empty field goes out as it is and the back end refuses it for its missing quantity.
      quantity: f.quantity as number,
      price,
      stopPrice: takesStop(f.type) ? given(f.stopPrice) : null,
      tif: f.tif,
    },
  };
}

/**
 * Shows short texts through `apply`. A text shown with a delay is cleared once it has passed, unless
 * another text replaced it meanwhile, even an equal one: each timer clears only its own text.
 */
export function timedText(
  apply: (text: string | null) => void,
  after: (ms: number, cb: () => void) => void = (ms, cb) => void setTimeout(cb, ms),
): (text: string | null, clearAfterMs?: number) => void {
  let shown = 0;
  return (text, clearAfterMs) => {
    const mine = ++shown;
    apply(text);
    if (clearAfterMs !== undefined) {
      after(clearAfterMs, () => {
        if (mine === shown) apply(null);
      });
    }
  };
}
