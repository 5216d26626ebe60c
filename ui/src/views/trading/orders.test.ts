import { describe, expect, it } from "vitest";
import type { AppState, Order } from "../../lib/payloads";
import { makeStore, settle } from "../../lib/testing/harness";
import { startPanel } from "../detached/panel";
import {
  closeRequest,
  draggedWidth,
  listLoading,
  orderRows,
  orderTimeOfDay,
  partFilled,
  positionRows,
  reportOrderFailure,
  tableRows,
} from "./orders";

const t = (m: number) => `2026-12-14T15:${String(m).padStart(2, "0")}:00Z`;

describe("orders table rows", () => {
  it("lists newest first with P&L, final flag and a cancel id only for working orders with a chain id", () => {
    const orders: Order[] = [
      { orderChainId: "open", instrument: "ABC", side: "BUY", status: "FILLED", filledQuantity: 10, averagePrice: 10, transactionTime: t(1), legs: [{ positionEffect: "OPENING" }] },
      { orderChainId: "close", instrument: "ABC", side: "SELL", status: "FILLED", filledQuantity: 10, averagePrice: 10.5, transactionTime: t(2), legs: [{ positionEffect: "CLOSING" }] },
      { orderChainId: "work", instrument: "ABC", side: "SELL", status: "WORKING", transactionTime: t(3) },
      { orderId: "nochain", instrument: "ABC", status: "WORKING", transactionTime: t(4) },
      { orderChainId: "gone", instrument: "ABC", status: "CANCELED", filledQuantity: 3, transactionTime: t(0) },
    ];
    const live = { keys: new Set(["open", "close", "work", "nochain", "gone"]), account: null };
    const rows = orderRows(orders, live);
    expect(rows.map((r) => [r.key, r.pnl, r.final, r.cancelId])).toEqual([
      ["nochain", null, false, null],
      ["work", null, false, "work"],
      ["close", 5, true, null],
      ["open", null, true, null],
      ["gone", null, true, null],
    ]);
  });
});

describe("the P&L of closes once the position is flat", () => {
  // AAPL 152 held before the day's orders at 187.15; SELL 151 and then SELL 1 at 187.45 close it,
  // the platform listing the position as it goes (and no longer, once flat).
  const close = (id: string, qty: number, at: number): Order => ({
    orderChainId: id, orderId: id, account: "PAPER-1", instrument: "AAPL", side: "SELL", type: "MARKET",
    status: "FILLED", quantity: qty, filledQuantity: qty, averagePrice: 187.45, transactionTime: t(at),
    legs: [{ positionEffect: "CLOSING" }],
  });
  const held = (quantity: number) => [{ symbol: "AAPL", quantity, costBasis: 187.15 }];
  const snapshot = (positions: unknown[], orders: Order[]) => ({
    state: {
      current_account: { id: "PAPER-1" }, accounts: [], metrics: null, positions, orders, instruments: [], prices: {},
      connected: true, status: "", short_locate_requests: [],
    },
  });
  const figures = (rows: ReturnType<typeof tableRows>) =>
    Object.fromEntries(rows.map((r) => [r.key, r.pnl === null ? null : Math.round(r.pnl * 100) / 100]));

  function trading() {
    const h = makeStore();
    h.store.initListeners();
    h.shell.emit("connection-status", { connected: true, account: "PAPER-1", status: "dxTrade: Connected" });
    return h;
  }

  it("keeps each close's figure, the last one's included, after the position is gone", () => {
    const h = trading();
    h.shell.emit("state-update", snapshot(held(152), []));
    expect(tableRows(h.store)).toEqual([]);
    h.shell.emit("state-update", snapshot(held(1), [close("s151", 151, 1)]));
    expect(figures(tableRows(h.store))).toEqual({ s151: 45.3 });
    // The platform streams the flat position before the order that flattened it, then the order.
    h.shell.emit("state-update", snapshot([], [close("s151", 151, 1)]));
    expect(figures(tableRows(h.store))).toEqual({ s151: 45.3 });
    h.shell.emit("state-update", snapshot([], [close("s151", 151, 1), close("s1", 1, 2)]));
    expect(figures(tableRows(h.store))).toEqual({ s151: 45.3, s1: 0.3 });
  });

  it("keeps a close's figure once given: an older fill of the day joining the list, a reconnect", () => {
    const h = trading();
    h.shell.emit("state-update", snapshot(held(152), []));
    h.shell.emit("state-update", snapshot(held(1), [close("s151", 151, 1)]));
    expect(figures(tableRows(h.store))).toEqual({ s151: 45.3 });
    // The order log brings an earlier buy; the close was sent against the position as it stood.
    h.store.mergeOrders([{ ...close("b2", 2, 0), side: "BUY", legs: [{ positionEffect: "OPENING" }] }], true);
    h.shell.emit("state-update", snapshot([], [close("s151", 151, 1)]));
    expect(figures(tableRows(h.store))).toEqual({ s151: 45.3, b2: null });
    h.shell.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
    h.shell.emit("connection-status", { connected: true, account: "PAPER-1", status: "dxTrade: Connected" });
    h.shell.emit("state-update", snapshot([], [close("s151", 151, 1)]));
    expect(figures(tableRows(h.store))).toEqual({ s151: 45.3 });
  });

  it("gives no figure to a close first listed with nothing before it to say what it closed", () => {
    const h = trading();
    h.shell.emit("state-update", snapshot([], [close("s151", 151, 1)]));
    h.shell.emit("state-update", snapshot(held(1), [close("s151", 151, 1)]));
    expect(figures(tableRows(h.store))).toEqual({ s151: null });
  });
});

describe("the orders a Cancel names", () => {
  const snapshot = (account: string, orders: Order[]) => ({
    current_account: { id: account }, accounts: [], metrics: null, positions: [], orders, instruments: [], prices: {},
    connected: true, status: "", short_locate_requests: [],
  });
  const working = (id: string, account: string, more: Order = {}): Order => ({
    orderId: id, orderChainId: id, account, instrument: "AAPL", side: "BUY", status: "WORKING", ...more,
  });
  const shown = (rows: ReturnType<typeof tableRows>) => rows.map((r) => [r.key, r.cancelId]);

  // After a restart on DU111: TWS lists this session's order 12 and, without a chain id, order 3 of
  // the session before; the day's log also holds DU111's order 5 (no longer listed) and other
  // accounts' orders, one of them with the same id 3.
  const live = snapshot("DU111", [
    working("12", "DU111", { permId: "8012" }),
    working("3", "DU111", { orderChainId: null, permId: "8003" }),
  ]);
  const logged: Order[] = [
    working("3", "DU111", { permId: "8003" }),
    working("5", "DU111", { permId: "8005" }),
    working("3", "DU222", { permId: "8203" }),
    working("501", "PAPER-1"),
  ];
  // Newest first, as DXtrade's timed orders are, though TWS gives these no time.
  const expected = [
    ["perm:8012", "12"],
    ["perm:8005", null],
    ["perm:8003", null],
  ];

  it("in the positions window: the account in use's history, and Cancel only on orders the broker lists as this session's", async () => {
    const h = makeStore();
    h.shell.answer("get_trading_state", () => ({ account: "DU111", connected: true, state: live }));
    h.shell.answer("get_session_orders", () => logged);
    await startPanel(h.store);
    expect(shown(tableRows(h.store))).toEqual(expected);
  });

  it("in the main window the same rows, from the connection's own events", async () => {
    const h = makeStore();
    h.store.initListeners();
    h.shell.answer("get_session_orders", () => logged);
    h.shell.emit("connection-status", { connected: true, account: "DU111", status: "IBKR: Connected" });
    h.shell.emit("state-update", { state: live });
    await settle();
    expect(h.store.orderHistoryLoads).toBe(1);
    expect(shown(tableRows(h.store))).toEqual(expected);
  });

  it("a log answer that comes after the account changed adds nothing", async () => {
    const h = makeStore();
    h.store.initListeners();
    h.shell.hold("get_session_orders");
    h.shell.emit("connection-status", { connected: true, account: "DU111", status: "IBKR: Connected" });
    h.shell.emit("connection-status", { connected: true, account: "DU222", status: "IBKR: Connected" });
    h.shell.settle("get_session_orders", { ok: logged });
    await settle();
    expect(tableRows(h.store)).toEqual([]);
  });

  it("a switch the platform makes itself: the old account's snapshot adds and cancels nothing once the new account is announced", () => {
    const h = makeStore();
    h.store.initListeners();
    h.shell.emit("connection-status", { connected: true, account: "PAPER-1", status: "dxTrade: Connected" });
    h.shell.emit("state-update", { state: snapshot("PAPER-1", [working("501", "PAPER-1")]) });
    expect(shown(tableRows(h.store))).toEqual([["501", "501"]]);
    h.shell.emit("connection-status", { connected: true, account: "LIVE-1", status: "dxTrade: Connected" });
    expect(tableRows(h.store)).toEqual([]);
    h.shell.emit("state-update", { state: snapshot("LIVE-1", [working("601", "LIVE-1")]) });
    expect(shown(tableRows(h.store))).toEqual([["601", "601"]]);
  });
});

describe("lists still on their way", () => {
  const state = (account: string, lists: { positions?: unknown; orders?: unknown }) =>
    ({
      current_account: { id: account }, accounts: [], metrics: null, positions: [], orders: [], instruments: [], prices: {},
      connected: true, status: "", short_locate_requests: [], ...lists,
    }) as AppState;

  it.each<[string, AppState | null, string | null, boolean, boolean]>([
    ["no snapshot", null, "B", false, false],
    ["the account before's snapshot, after the switch is announced", state("A", {}), "B", true, true],
    ["the new account, neither list in yet", state("B", { positions: null, orders: null }), "B", true, true],
    ["the new account, its positions in", state("B", { orders: null }), "B", false, true],
    ["the new account holding nothing", state("B", {}), "B", false, false],
    ["no account in use known yet", state("A", {}), null, false, false],
  ])("%s", (_name, snapshot, account, positions, orders) => {
    expect(listLoading(snapshot, account, "positions")).toBe(positions);
    expect(listLoading(snapshot, account, "orders")).toBe(orders);
  });
});

describe("an order filled in part", () => {
  it.each<[string, Order, string | null]>([
    ["4 of 10, then cancelled", { quantity: 10, filledQuantity: 4, status: "CANCELLED" }, "4/10 filled"],
    ["4 of 10 and working, a sell's fill signed", { quantity: 10, filledQuantity: -4, status: "WORKING" }, "4/10 filled"],
    ["half a share of one", { quantity: 1, filledQuantity: 0.5 }, "0.50/1 filled"],
    ["wholly filled", { quantity: 10, filledQuantity: 10, status: "FILLED" }, null],
    ["nothing filled", { quantity: 10, filledQuantity: 0 }, null],
    ["no fill given", { quantity: 10 }, null],
    ["no quantity given", { filledQuantity: 4 }, null],
  ])("%s", (_name, order, note) => {
    expect(partFilled(order)).toBe(note);
  });
});

describe("order time of day", () => {
  it.each<[Order, string]>([
    [{ transactionTime: "2026-12-14T15:04:05Z" }, new Date("2026-12-14T15:04:05Z").toLocaleTimeString("en-GB")],
    [{ transactionTime: "", issueTime: "2026-12-14T16:00:00Z" }, new Date("2026-12-14T16:00:00Z").toLocaleTimeString("en-GB")],
    // Placed at 15:00, changed (filled, cancelled) at 16:30: the time it sorts by.
    [{ issueTime: "2026-12-14T15:00:00Z", transactionTime: "2026-12-14T16:30:00Z" }, new Date("2026-12-14T15:00:00Z").toLocaleTimeString("en-GB")],
    [{}, "--"],
    [{ transactionTime: "yesterday" }, "--"],
  ])("%o reads %s", (order, text) => {
    expect(orderTimeOfDay(order, "en-GB")).toBe(text);
  });
});

describe("closing a position", () => {
  const price = (side: "BUY" | "SELL") => (side === "SELL" ? 9.99 : 10.01);

  it.each<[string, Record<string, unknown>, string | null, { symbol: string; side: string; price: number | null }]>([
    ["long in the market-data symbol sells at the host's price", { symbol: "ABC", quantity: 5 }, "ABC", { symbol: "ABC", side: "SELL", price: 9.99 }],
    ["short in another letter case buys at the host's price", { symbol: "abc", quantity: -5 }, "ABC", { symbol: "abc", side: "BUY", price: 10.01 }],
    ["zero quantity closes with BUY", { symbol: "ABC", quantity: 0 }, "ABC", { symbol: "ABC", side: "BUY", price: 10.01 }],
    ["null quantity counts as zero", { symbol: "ABC", quantity: null }, "ABC", { symbol: "ABC", side: "BUY", price: 10.01 }],
    ["another symbol goes at market", { symbol: "XYZ", quantity: 5 }, "ABC", { symbol: "XYZ", side: "SELL", price: null }],
    ["no market-data symbol goes at market", { symbol: "ABC", quantity: 5 }, null, { symbol: "ABC", side: "SELL", price: null }],
    ["no symbol sends the empty text", { quantity: 5 }, "ABC", { symbol: "", side: "SELL", price: null }],
  ])("%s", (_name, position, l2Symbol, expected) => {
    const req = closeRequest(position, l2Symbol, price);
    expect({ symbol: req.symbol, side: req.side, price: req.price }).toEqual(expected);
    expect(req.fraction).toBe(1);
  });

  // A hedging account holds several positions in one symbol: the row's X names its own.
  it("names the row's position by its code, and none for a position without one", () => {
    const short = { symbol: "AAPL", quantity: -50, positionKey: { instrumentId: "7", positionCode: "PC-B" } };
    expect(closeRequest(short, null, undefined)).toMatchObject({ symbol: "AAPL", side: "BUY", positionCode: "PC-B" });
    expect(closeRequest({ symbol: "AAPL", quantity: 5 }, null, undefined).positionCode).toBeNull();
  });

  it("goes at market without a price function", () => {
    expect(closeRequest({ symbol: "ABC", quantity: 5 }, "ABC", undefined).price).toBeNull();
  });
});

describe("position rows", () => {
  it("are keyed by the position they show, each key its own however the platform lists them", () => {
    const code = (c: string) => ({ positionCode: c });
    const keys = positionRows([
      { symbol: "AAPL", quantity: 100, positionKey: code("PC-A") },
      { symbol: "AAPL", quantity: -50, positionKey: code("PC-B") },
      { symbol: "msft", quantity: 200 },
      { symbol: "MSFT", quantity: 10 },
      { quantity: 5, positionKey: code("") },
      { symbol: "ORCL", positionKey: code("PC-A") },
    ]).map((r) => r.key);
    expect(keys).toEqual(["code:PC-A", "code:PC-B", "symbol:MSFT", "symbol:MSFT#1", "symbol:", "code:PC-A#1"]);
    // A row keeps its key when the rows above it go.
    expect(positionRows([{ symbol: "AAPL", positionKey: code("PC-B") }])[0].key).toBe("code:PC-B");
  });
});

describe("a failed close or cancel", () => {
  it("shows as the order error and clears only its own text", () => {
    const timers: (() => void)[] = [];
    const store = { orderError: null as string | null };
    reportOrderFailure(store, "Order rejected: no position", (ms, cb) => {
      expect(ms).toBe(8000);
      timers.push(cb);
    });
    expect(store.orderError).toBe("Error: Order rejected: no position");
    reportOrderFailure(store, new Error("second"), (_ms, cb) => timers.push(cb));
    timers[0]();
    expect(store.orderError).toBe("Error: second");
    timers[1]();
    expect(store.orderError).toBeNull();
  });
});

describe("column drag", () => {
  it.each([
    [64, 100, 150, 114],
    [64, 100, 60, 30],
    [64, 100, -500, 30],
  ])("width %i dragged from %i to %i is %i", (start, from, to, width) => {
    expect(draggedWidth(start, from, to)).toBe(width);
  });
});
