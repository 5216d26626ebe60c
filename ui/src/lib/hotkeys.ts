// The main window's keyboard: the hotkey table (built-in bindings overlaid by the configured ones),
// key presses turned into chords, and what every action does.
import { beginClose, closeUnderWayText, positionCode, untracked } from "./closes";
import { errorText } from "./commands";
import { priceIncrementOf, StaleBookError, tickPrice } from "./prices";
import { symbolChangeRefusal } from "./symbolChange";
import type { UiStore } from "./store.svelte";

export interface HotkeyBinding {
  key: string;
  action: string;
  quantity?: number | null;
  price_offset?: number | null;
}

/** US-layout pairs of unshifted key and shifted symbol. */
export const shiftedSymbols: readonly (readonly [string, string])[] = [
  ["1", "!"], ["2", "@"], ["3", "#"], ["4", "$"], ["5", "%"], ["6", "^"], ["7", "&"], ["8", "*"],
  ["9", "("], ["0", ")"], ["-", "_"], ["=", "+"], ["[", "{"], ["]", "}"], ["\\", "|"], [";", ":"],
  ["'", '"'], [",", "<"], [".", ">"], ["/", "?"], ["`", "~"],
];
const shiftOf = new Map(shiftedSymbols.map(([plain, shifted]) => [plain, shifted]));
const shiftedSet = new Set(shiftedSymbols.map(([, shifted]) => shifted));

export const builtinHotkeys: readonly HotkeyBinding[] = [
  { key: "c", action: "connect" },
  { key: "d", action: "disconnect" },
  { key: "o", action: "toggle_orders" },
  { key: "r", action: "refresh" },
  { key: "b", action: "toggle_depth" },
  { key: "?", action: "help" },
  { key: "l", action: "toggle_locates" },
  { key: "m", action: "toggle_compact" },
  { key: "t", action: "toggle_detached" },
  { key: "a", action: "toggle_aot" },
  { key: "Shift+D", action: "toggle_debug" },
];

export const appActions: readonly string[] = [
  "connect", "disconnect", "toggle_orders", "toggle_depth", "refresh", "help", "config", "close",
  "toggle_locates", "toggle_compact", "toggle_aot", "toggle_detached",
];

/** Actions that send orders: a held key must not send them again on every auto-repeat. */
export const orderActions: readonly string[] = [
  "limit_buy", "limit_sell", "market_buy", "market_sell", "close_position", "close_half",
  "fill_half_bp", "fill_full_bp",
];

export const actionLabels: Readonly<Record<string, string>> = {
  connect: "Connect broker",
  disconnect: "Disconnect broker",
  toggle_orders: "Toggle positions/orders",
  refresh: "Refresh",
  help: "Show hotkeys",
  config: "Settings",
  close: "Close window",
  toggle_depth: "Toggle Depth (L1/L2)",
  toggle_locates: "Toggle Short Locates",
  toggle_compact: "Cycle Layout",
  toggle_aot: "Always On Top",
  toggle_detached: "Detached Pos/Orders",
  toggle_debug: "Toggle debug logging",
  limit_buy: "Limit Buy",
  limit_sell: "Limit Sell",
  market_buy: "Market Buy",
  market_sell: "Market Sell",
  close_position: "Close Position",
  close_half: "Close Half",
  fill_half_bp: "50% BP Fill",
  fill_full_bp: "100% BP Fill",
};

export const NO_PRICE_TEXT = "No price data available for LIMIT order";

// ---- chords ----

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export function chordFromEvent(e: KeyLike): string {
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey && /^[A-Z]$/.test(e.key)) parts.push("Shift");
  parts.push(e.key);
  return parts.join("+");
}

/** Parts of a chord; "+" is both the separator and a key, so "Ctrl++" is Ctrl with "+". */
export function chordParts(chord: string): string[] {
  if (chord === "+") return ["+"];
  if (chord.endsWith("++")) return [...chord.slice(0, -2).split("+"), "+"];
  return chord.split("+");
}

export function normalizeHotkey(key: string): string {
  const parts = chordParts(key);
  if (!parts.includes("Shift")) return key;
  const last = parts[parts.length - 1];
  const rest = parts.slice(0, -1).filter((p) => p !== "Shift");
  const plainShifted = shiftOf.get(last);
  if (plainShifted !== undefined) return [...rest, plainShifted].join("+");
  if (shiftedSet.has(last)) return [...rest, last].join("+");
  return key;
}

export function displayHotkey(chord: string): string {
  const parts = chordParts(chord);
  const last = parts[parts.length - 1];
  if (!shiftedSet.has(last) || parts.includes("Shift")) return chord;
  return [...parts.slice(0, -1), "Shift", last].join("+");
}

export function hotkeyLabel(b: HotkeyBinding): string {
  const label = actionLabels[b.action] ?? b.action;
  const extras: string[] = [];
  if (typeof b.quantity === "number") extras.push(String(b.quantity));
  if (typeof b.price_offset === "number" && b.price_offset !== 0) extras.push(`+${b.price_offset}`);
  return extras.length > 0 ? `${label} (${extras.join(", ")})` : label;
}

// ---- the table ----

function optionalNumber(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** A binding as the back end answers it; anything malformed is left out. */
export function readBinding(v: unknown): HotkeyBinding | null {
  if (v === null || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (typeof r.key !== "string" || r.key === "" || typeof r.action !== "string") return null;
  return { key: r.key, action: r.action, quantity: optionalNumber(r.quantity), price_offset: optionalNumber(r.price_offset) };
}

/** Chord to binding, in the order chords were first entered. */
export class HotkeyTable {
  private map = new Map<string, HotkeyBinding>();

  constructor() {
    this.reset();
  }

  private reset(): void {
    this.map = new Map(builtinHotkeys.map((b) => [b.key, { ...b }]));
  }

  /** Rebuilt from the built-in bindings on every load, so a binding deleted in the settings goes at once. */
  load(answer: unknown): boolean {
    if (!Array.isArray(answer)) return false;
    this.reset();
    for (const item of answer) {
      const b = readBinding(item);
      if (b === null) continue;
      const key = normalizeHotkey(b.key);
      this.map.set(key, { ...b, key });
    }
    return true;
  }

  get(chord: string): HotkeyBinding | undefined {
    return this.map.get(chord);
  }

  bindings(): HotkeyBinding[] {
    return [...this.map.values()];
  }
}

export const hotkeyTable = new HotkeyTable();

/** A failing call, or an answer that is no list, leaves the table as it was. */
export async function loadHotkeys(
  commands: Pick<UiStore["commands"], "getHotkeys">,
  table: HotkeyTable = hotkeyTable,
): Promise<void> {
  try {
    table.load(await commands.getHotkeys());
  } catch {
    // The table keeps what it holds.
  }
}

/** The overview's two lists: app bindings sorted by chord, every other binding in table order. */
export function splashLists(table: HotkeyTable): { app: HotkeyBinding[]; trading: HotkeyBinding[] } {
  const all = table.bindings();
  // The debug switch is no trading key, though the settings do not offer it among the app keys.
  const isApp = (b: HotkeyBinding) => appActions.includes(b.action) || b.action === "toggle_debug";
  const app = all.filter(isApp).sort((x, y) => x.key.localeCompare(y.key));
  const trading = all.filter((b) => !isApp(b));
  return { app, trading };
}

// ---- order prices ----

type PriceStore = Pick<UiStore, "depthData" | "tradingState" | "l2Symbol" | "staleBook">;

function record(v: unknown): Record<string, unknown> {
  return v !== null && typeof v === "object" ? (v as Record<string, unknown>) : {};
}

export function referencePrices(store: PriceStore): { bid: number | null; ask: number | null } {
  const symbol = (store.l2Symbol ?? "").toUpperCase();
  const quote = record(store.tradingState?.prices?.[symbol]);
  const bid = optionalNumber(store.depthData?.best_bid) ?? optionalNumber(quote.bid);
  const ask = optionalNumber(store.depthData?.best_ask) ?? optionalNumber(quote.ask);
  return { bid, ask };
}

export interface HotkeyOrder {
  symbol: string;
  side: "BUY" | "SELL";
  orderType: "LIMIT" | "MARKET";
  quantity: number;
  price: number | null;
  stopPrice: null;
  tif: "DAY";
}

/**
 * The order a trading hotkey sends, or null for a limit order without its reference price. A limit
 * order from a book whose feed is lost throws StaleBookError.
 */
export function hotkeyOrder(action: string, binding: HotkeyBinding, store: PriceStore): HotkeyOrder | null {
  const side = action.includes("buy") ? "BUY" : "SELL";
  const orderType = action.startsWith("limit") ? "LIMIT" : "MARKET";
  const quantity = optionalNumber(binding.quantity) ?? 1;
  let price: number | null = null;
  if (orderType === "LIMIT") {
    if (store.staleBook) throw new StaleBookError();
    const { bid, ask } = referencePrices(store);
    const offset = optionalNumber(binding.price_offset) ?? 0;
    const ref = side === "BUY" ? bid : ask;
    if (ref === null) return null;
    price = tickPrice(
      side === "BUY" ? ref + offset : ref - offset,
      priceIncrementOf(store.tradingState, store.l2Symbol),
      side,
    );
  }
  return { symbol: store.l2Symbol ?? "", side, orderType, quantity, price, stopPrice: null, tif: "DAY" };
}

/** The positions held in the market-data symbol. */
export function symbolPositions(store: Pick<UiStore, "tradingState" | "l2Symbol">): Record<string, unknown>[] {
  const symbol = (store.l2Symbol ?? "").toUpperCase();
  const positions = Array.isArray(store.tradingState?.positions) ? store.tradingState.positions : [];
  return positions.filter(
    (p) => p !== null && typeof p === "object" && typeof p.symbol === "string" && p.symbol.toUpperCase() === symbol,
  );
}

/** The side that closes the symbol's position: SELL for a long one, BUY otherwise. */
export function closingSide(store: Pick<UiStore, "tradingState" | "l2Symbol">): "BUY" | "SELL" {
  const qty = optionalNumber(symbolPositions(store)[0]?.quantity);
  return qty !== null && qty > 0 ? "SELL" : "BUY";
}

/**
 * Why a close hotkey cannot tell which position it means: the symbol is held in several (a hedging
 * account), and only a row's X names one of them.
 */
export function severalPositionsText(symbol: string, count: number): string {
  return `${symbol} is held in ${count} positions: close one with its X in Positions`;
}

// ---- actions ----

/** What the main view lends the hotkeys. */
export interface MainViewHooks {
  togglePositionsOrders(): void;
  toggleLocatorPanel(): void;
  cycleLayout(): void;
  toggleAlwaysOnTop(): void;
  toggleDetachedPanel(): void;
  /** Throws StaleBookError where the price would come from a book whose feed is lost. */
  getClosePrice(side: "BUY" | "SELL"): number | null;
  showSplash(on: boolean): void;
}

export interface HotkeyContext {
  store: UiStore;
  view: MainViewHooks;
  /** Whether the hotkey overview is up: no hotkey fires under it. */
  overviewShown(): boolean;
  /** Runs the callback once after the delay. */
  after(ms: number, cb: () => void): void;
  console: Pick<Console, "error">;
}

// The overview says when it is up; it lives in the same page as the handler.
let overviewUp = false;
export function setOverviewShown(on: boolean): void {
  overviewUp = on;
}

// Each text put into `orderError` gets a number, so a clearing timer clears only its own text.
const orderErrorSeq = new WeakMap<UiStore, number>();

function showOrderError(ctx: HotkeyContext, text: string, ms: number): void {
  const { store } = ctx;
  const seq = (orderErrorSeq.get(store) ?? 0) + 1;
  orderErrorSeq.set(store, seq);
  store.orderError = text;
  ctx.after(ms, () => {
    if (orderErrorSeq.get(store) === seq && store.orderError === text) store.orderError = null;
  });
}

function logFailure(ctx: HotkeyContext, what: string) {
  return (e: unknown) => ctx.console.error(`${what} failed:`, e);
}

export function runHotkeyAction(action: string, binding: HotkeyBinding, ctx: HotkeyContext): void {
  const { store, view } = ctx;
  const c = store.commands;
  const trading = store.brokerConnected && !!store.l2Symbol;
  switch (action) {
    case "connect": {
      // One connect at a time: a second press while one is under way sends nothing.
      if (store.brokerConnected || store.connectBusy) return;
      const symbol = store.l2Symbol ?? store.lastSymbol();
      // The symbol comes back as the toolbar opens it, with its depth: a Level 1 session would leave
      // the ladder waiting and the prints uncoloured until depth was switched on by hand.
      if (symbol && !store.l2Connected) c.connectSymbol(symbol).catch(logFailure(ctx, "connect_symbol"));
      store.brokerStatus = "Connecting...";
      store.connectBroker().then(
        () => store.fetchShortLocateState(),
        (e: unknown) => {
          store.brokerStatus = `Error: ${errorText(e)}`;
        },
      );
      return;
    }
    case "disconnect":
      if (store.brokerConnected) store.disconnectBroker().catch(logFailure(ctx, "disconnect_broker"));
      return;
    case "toggle_orders":
      return view.togglePositionsOrders();
    case "toggle_locates":
      return view.toggleLocatorPanel();
    case "refresh":
      if (store.brokerConnected) c.refresh().catch(logFailure(ctx, "refresh"));
      return;
    case "help":
      return view.showSplash(true);
    case "config":
      store.configModalOpen = !store.configModalOpen;
      return;
    case "close":
      c.closeWindow().catch(logFailure(ctx, "close_window"));
      return;
    case "limit_buy":
    case "limit_sell":
    case "market_buy":
    case "market_sell": {
      if (!trading) return;
      const changing = symbolChangeRefusal(store);
      if (changing !== null) return showOrderError(ctx, changing, 5000);
      let order: HotkeyOrder | null;
      try {
        order = hotkeyOrder(action, binding, store);
      } catch (e) {
        return showOrderError(ctx, errorText(e), 8000);
      }
      if (order === null) return showOrderError(ctx, NO_PRICE_TEXT, 5000);
      c.placeOrder(order, store.brokerAccount).then(
        () => {
          store.orderError = null;
        },
        (e: unknown) => showOrderError(ctx, errorText(e), 8000),
      );
      return;
    }
    case "close_position":
    case "close_half": {
      if (!trading) return;
      const changing = symbolChangeRefusal(store);
      if (changing !== null) return showOrderError(ctx, changing, 5000);
      const symbol = store.l2Symbol ?? "";
      const held = symbolPositions(store);
      if (held.length > 1) return showOrderError(ctx, severalPositionsText(symbol.toUpperCase(), held.length), 8000);
      const side = closingSide(store);
      const fraction = action === "close_half" ? 0.5 : 1;
      let price: number | null;
      try {
        price = view.getClosePrice(side);
      } catch (e) {
        return showOrderError(ctx, errorText(e), 8000);
      }
      // Without a position the back end answers why; with one, a close of it already on its way
      // keeps this one back.
      const position = held.length === 1 ? held[0] : null;
      const ticket = position ? beginClose(store, position, symbol, side) : untracked;
      if (ticket === null) return showOrderError(ctx, closeUnderWayText(symbol.toUpperCase()), 5000);
      const code = position ? positionCode(position) : null;
      c.closeSymbolPosition(symbol, fraction, price, store.brokerAccount, code).then(ticket.answered, (e: unknown) => {
        ticket.failed(e);
        showOrderError(ctx, errorText(e), 8000);
      });
      return;
    }
    case "toggle_depth":
      if (!store.l2Symbol || !store.l2Connected) return;
      (store.dataLevel === "l2" ? c.toggleDepthOff() : c.toggleDepthOn()).catch(logFailure(ctx, "toggle_depth"));
      return;
    case "toggle_compact":
      return view.cycleLayout();
    case "toggle_aot":
      return view.toggleAlwaysOnTop();
    case "toggle_detached":
      return view.toggleDetachedPanel();
    case "toggle_debug":
      c.toggleDebug().then(
        (r) => {
          store.depthStatus = r?.enabled ? `Debug ON \u2192 ${r.log_file ?? ""}` : "Debug OFF";
          ctx.after(3000, () => {
            if (store.depthStatus?.startsWith("Debug")) store.depthStatus = null;
          });
        },
        (e: unknown) => ctx.console.error("toggle_debug failed:", e),
      );
      return;
    default:
      return;
  }
}

// ---- the keyboard handler ----

export interface KeyPress extends KeyLike {
  repeat: boolean;
  target: EventTarget | null;
  preventDefault(): void;
}

function typedIntoField(target: EventTarget | null): boolean {
  const element = target as { tagName?: unknown; hasAttribute?: (name: string) => boolean } | null;
  const tag = element?.tagName;
  // A choice that takes no keys itself (the account list) leaves them to the hotkeys.
  if (tag === "SELECT" && element?.hasAttribute?.("data-hotkeys-pass") === true) return false;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
}

export function handleHotkey(e: KeyPress, ctx: HotkeyContext, table: HotkeyTable = hotkeyTable): void {
  const { store } = ctx;
  if (e.key === "w" && e.ctrlKey) {
    e.preventDefault();
    store.commands.closeWindow().catch(logFailure(ctx, "close_window"));
    return;
  }
  if (e.key === "Escape") {
    store.configModalOpen = !store.configModalOpen;
    return;
  }
  if (typedIntoField(e.target) || store.configModalOpen || ctx.overviewShown()) return;
  const binding = table.get(chordFromEvent(e));
  if (binding === undefined) return;
  e.preventDefault();
  if (e.repeat && orderActions.includes(binding.action)) return;
  runHotkeyAction(binding.action, binding, ctx);
}

/** Attaches the hotkeys to the main window and loads the table; returns what detaches them. */
export function installHotkeys(
  store: UiStore,
  commands: Pick<UiStore["commands"], "getHotkeys">,
  view: MainViewHooks,
  target: Pick<Window, "addEventListener" | "removeEventListener"> = window,
): () => void {
  const ctx: HotkeyContext = {
    store,
    view,
    overviewShown: () => overviewUp,
    after: (ms, cb) => void window.setTimeout(cb, ms),
    console,
  };
  const onKey = (e: KeyboardEvent) => handleHotkey(e, ctx);
  target.addEventListener("keydown", onKey);
  void loadHotkeys(commands);
  return () => target.removeEventListener("keydown", onKey);
}
