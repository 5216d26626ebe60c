// The JSON forms of the back end's events and command results, as the page reads them. Numbers the
// back end could not write (not finite) arrive as null; optional fields arrive as null or not at all.

/** One price level of one book side: exchanges are [code, size] pairs, largest first. */
export interface AggregatedLevel {
  price: number | null;
  total_size: number;
  exchanges: [string, number][];
}

export interface DepthUpdatePayload {
  bids: AggregatedLevel[];
  asks: AggregatedLevel[];
  spread: number | null;
  best_bid: number | null;
  best_ask: number | null;
  update_count: number;
  pressure: number | null;
  pressure_z: number | null;
  cum100: number | null;
  cum20: number | null;
  cum5: number | null;
  upticks: number;
  downticks: number;
  total_volume: number | null;
  vwap: number | null;
}

export interface TradeUpdatePayload {
  time: string;
  price: number | null;
  size: number | null;
  exchange: string;
}

export type TradeSide = "buy" | "sell" | "neutral";

export interface ClassifiedTrade extends TradeUpdatePayload {
  side: TradeSide;
}

export interface L2ConnectionStatusPayload {
  connected: boolean;
  symbol?: string | null;
  protocol?: string | null;
  level?: string | null;
}

export interface LuldUpdatePayload {
  symbol: string;
  limit_up: number | null;
  limit_down: number | null;
  indicator: string | null;
}

export interface LuldBands {
  limitUp: number | null;
  limitDown: number | null;
}

export interface CompanyInfoData {
  long_name: string;
  industry: string;
  category: string;
}

export interface BrokerConnectionPayload {
  connected: boolean;
  account?: string | null;
  status: string;
}

export interface ShortLocateQuote {
  availableQuantity: number;
  ratePerShare: number;
  totalCost: number;
  expiresAt: string;
}

export interface ShortLocateRequest {
  id: string;
  symbol: string;
  requestedQuantity: number;
  destination: string;
  status: string;
  quote: ShortLocateQuote | null;
  createdAt: string;
}

/** An order of the trading snapshot; only the fields the page reads are named. */
export interface Order {
  account?: string | null;
  orderId?: string | null;
  orderChainId?: string | null;
  /** The broker's own id where order ids repeat (Interactive Brokers); absent elsewhere. */
  permId?: string | null;
  issueTime?: string | null;
  transactionTime?: string | null;
  instrument?: string | null;
  status?: string | null;
  side?: string | null;
  type?: string | null;
  quantity?: number | null;
  limitPrice?: number | null;
  averagePrice?: number | null;
  filledQuantity?: number | null;
  [key: string]: unknown;
}

export interface Instrument {
  symbol?: string | null;
  description?: string | null;
  additionalFields?: Record<string, string> | null;
  [key: string]: unknown;
}

/** The trading snapshot: accounts, metrics, positions, orders, instruments and prices. */
export interface AppState {
  current_account: { id: string; [key: string]: unknown } | null;
  accounts: { id: string; [key: string]: unknown }[];
  metrics: Record<string, number | null> | null;
  /** Null from a change to another account until that account's list arrives. */
  positions: Record<string, unknown>[] | null;
  orders: Order[] | null;
  instruments: Instrument[];
  prices: Record<string, Record<string, unknown>>;
  connected: boolean;
  status: string;
  short_locate_requests: ShortLocateRequest[];
}

export interface StateUpdatePayload {
  state: AppState;
}

export interface TradingStateResult {
  account: string | null;
  connected: boolean;
  /** null until a broker has been connected once */
  state: AppState | null;
}

export interface SearchSymbolResult {
  borrow_status: "ETB" | "HTB" | null;
  description: string;
  symbol: string;
}
