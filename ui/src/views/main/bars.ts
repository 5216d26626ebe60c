// Rules of the toolbar and the order bar that do not need a window.
import type { AppState } from "../../lib/payloads";
import { onIncrement } from "../../lib/prices";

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
  /** The fields' texts as typed. */
  quantity: string;
  price: string;
  stopPrice: string;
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
export const QUANTITY_MISSING = "Enter a quantity";
export const QUANTITY_INVALID = "Quantity must be a whole number of shares, 1 or more";

/** A field's number (null when empty), or what is wrong with its text. */
export type FieldRead = { value: number | null } | { refused: string };

export function readQuantity(text: string): FieldRead {
  const t = text.trim();
  if (t === "") return { value: null };
  const n = Number(t);
  if (!/^\d+$/.test(t) || !Number.isSafeInteger(n) || n < 1) return { refused: QUANTITY_INVALID };
  return { value: n };
}

/**
 * A price as typed. A decimal comma is not guessed at: "1,000" may mean a thousand, so the trader
 * is shown the figure written with a point instead. With the instrument's price increment known, a
 * finer price is refused: the platform would refuse it, or fill it at another price.
 */
export function readPrice(text: string, label: "Limit price" | "Stop price", increment: number | null = null): FieldRead {
  const t = text.trim();
  if (t === "") return { value: null };
  if (/^\d+,\d+$/.test(t)) return { refused: `${label} ${t}: write decimals with a point (${t.replace(",", ".")})` };
  const n = Number(t);
  if (!/^(\d+\.?\d*|\.\d+)$/.test(t) || !Number.isFinite(n)) {
    return { refused: `${label} must be a positive number, such as 187.43` };
  }
  // 0 stands for no price, as an empty field does.
  if (n === 0) return { value: null };
  if (increment !== null && !onIncrement(n, increment)) {
    return { refused: `${label} ${t} is finer than the price increment ${increment}` };
  }
  return { value: n };
}

/**
 * What is wrong with the fields the order type shows, ignoring empty ones; null when nothing is.
 * `increment`: the instrument's price increment, where known.
 */
export function fieldProblem(f: OrderFields, increment: number | null = null): string | null {
  const reads = [
    readQuantity(f.quantity),
    takesStop(f.type) ? readPrice(f.stopPrice, "Stop price", increment) : null,
    takesPrice(f.type) ? readPrice(f.price, "Limit price", increment) : null,
  ];
  for (const r of reads) if (r && "refused" in r) return r.refused;
  return null;
}

/**
 * The order the bar sends, a refusal text, or null when there is no symbol to trade. An order that
 * takes a limit price never goes out without one: the broker would treat it as something else.
 */
export function orderFromFields(
  symbol: string | null,
  f: OrderFields,
  increment: number | null = null,
): { order: OrderRequest } | { refused: string } | null {
  if (!symbol) return null;
  const problem = fieldProblem(f, increment);
  if (problem !== null) return { refused: problem };
  const quantity = readQuantity(f.quantity) as { value: number | null };
  if (quantity.value === null) return { refused: QUANTITY_MISSING };
  const price = takesPrice(f.type) ? (readPrice(f.price, "Limit price") as { value: number | null }).value : null;
  if (takesPrice(f.type) && price === null) return { refused: LIMIT_PRICE_MISSING };
  const stop = takesStop(f.type) ? (readPrice(f.stopPrice, "Stop price") as { value: number | null }).value : null;
  return {
    order: {
      symbol: symbol.toUpperCase(),
      side: f.side,
      orderType: f.type,
      quantity: quantity.value,
      price,
      stopPrice: stop,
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
