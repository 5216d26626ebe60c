import { describe, expect, it } from "vitest";
import { makeStore, settle } from "../../lib/testing/harness";
import type { DepthUpdatePayload } from "../../lib/payloads";
import { HotkeyTable } from "../../lib/hotkeys";
import { DEFAULT_BINDINGS } from "../../lib/testing/bindings";
import { ORDER_KEYS_ELSEWHERE, orderKeyNotice, panelClosePrice, startPanel } from "./panel";
import { STALE_BOOK_TEXT } from "../../lib/prices";

const depth = (bid: number | null, ask: number | null) =>
  ({ best_bid: bid, best_ask: ask, bids: [], asks: [] }) as unknown as DepthUpdatePayload;

describe("panel close price", () => {
  const limit = { closeOrderType: "limit", closePriceOffset: 0.02 };
  it.each([
    ["a short closes past the ask", "BUY", limit, depth(10, 10.02), 10.04],
    ["a long closes past the bid", "SELL", limit, depth(10, 10.02), 9.98],
    ["no depth snapshot gives a market close", "BUY", limit, null, null],
    ["a missing side gives a market close", "SELL", limit, depth(null, 10.02), null],
    ["a market close type has no price", "BUY", { closeOrderType: "market", closePriceOffset: 0.02 }, depth(10, 10.02), null],
    ["float error does not reach the broker", "SELL", { closeOrderType: "limit", closePriceOffset: 0.05 }, depth(10.1, 10.2), 10.05],
    ["a sum that is not exact in binary", "BUY", limit, depth(187.44, 187.46), 187.48],
  ] as const)("%s", (_n, side, settings, d, price) => {
    expect(panelClosePrice(side, settings, d, null)).toBe(price);
  });

  it.each([
    ["a finer tick keeps its decimals", 0.0001, { closeOrderType: "limit", closePriceOffset: 0.0003 }, depth(2.1234, 2.1236), 2.1239, 2.1231],
    ["a coarser tick rounds to it", 0.05, { closeOrderType: "limit", closePriceOffset: 0.02 }, depth(10.1, 10.2), 10.2, 10.1],
    ["no known tick means the cent, toward the passive side", null, { closeOrderType: "limit", closePriceOffset: 0.0003 }, depth(2.1234, 2.1236), 2.12, 2.13],
    ["no known tick below a dollar means 0.0001", null, { closeOrderType: "limit", closePriceOffset: 0 }, depth(0.5131, 0.515), 0.515, 0.5131],
  ] as const)("%s", (_n, tick, settings, d, buy, sell) => {
    expect(panelClosePrice("BUY", settings, d, tick)).toBe(buy);
    expect(panelClosePrice("SELL", settings, d, tick)).toBe(sell);
  });

  // Neither priced from the stale book nor sent at market in its place.
  it("refuses a limit close from a book whose feed is lost", () => {
    const limit = { closeOrderType: "limit", closePriceOffset: 0.02 };
    expect(() => panelClosePrice("BUY", limit, depth(10, 10.02), null, true)).toThrow(STALE_BOOK_TEXT);
    expect(() => panelClosePrice("SELL", limit, depth(10, 10.02), null, true)).toThrow(STALE_BOOK_TEXT);
    expect(panelClosePrice("SELL", { ...limit, closeOrderType: "market" }, depth(10, 10.02), null, true)).toBeNull();
  });
});

describe("panel start-up", () => {
  it("registers every listener but the reconnect, then takes snapshot, logged orders and close settings in turn", async () => {
    const h = makeStore();
    const state = { positions: [{ symbol: "ABC", quantity: 5 }], orders: [] };
    h.shell.answer("get_trading_state", () => ({ account: "ACC-1", connected: true, state }));
    h.shell.answer("get_session_orders", () => [{ account: "ACC-1", orderChainId: "7", transactionTime: "2026-03-02T14:00:00Z" }]);
    h.shell.answer("get_order_settings", () => ({ close_order_type: "market", close_price_offset: 0.03 }));
    const settings = await startPanel(h.store);
    expect(h.shell.registered).not.toContain("auto-reconnect");
    expect(h.shell.registered).toContain("state-update");
    expect(h.shell.calls.map((c) => c.cmd)).toEqual(["get_trading_state", "get_session_orders", "get_order_settings"]);
    expect(h.store.brokerConnected).toBe(true);
    expect(h.store.brokerAccount).toBe("ACC-1");
    expect(h.store.tradingState).toEqual(state);
    expect([...h.store.sessionOrders.keys()]).toEqual(["7"]);
    expect(settings).toEqual({ closeOrderType: "market", closePriceOffset: 0.03 });
  });

  it("passes over each failed step and keeps the defaults", async () => {
    const h = makeStore();
    for (const cmd of ["get_trading_state", "get_session_orders", "get_order_settings"])
      h.shell.answer(cmd, () => {
        throw "not ready";
      });
    const settings = await startPanel(h.store);
    await settle();
    expect(h.shell.calls).toHaveLength(3);
    expect(h.store.brokerConnected).toBe(false);
    expect(settings).toEqual({ closeOrderType: "limit", closePriceOffset: 0 });
  });
});

describe("keys pressed in the panel", () => {
  const table = new HotkeyTable();
  table.load(DEFAULT_BINDINGS);
  const press = (key: string, mods: { shiftKey?: boolean; altKey?: boolean } = {}) =>
    orderKeyNotice({ key, ctrlKey: false, altKey: false, shiftKey: false, ...mods }, table);
  it.each([
    ["Shift+1 (limit buy)", "!", { shiftKey: true }, ORDER_KEYS_ELSEWHERE],
    ["Alt+1 (limit sell)", "1", { altKey: true }, ORDER_KEYS_ELSEWHERE],
    ["Shift+X (close)", "X", { shiftKey: true }, ORDER_KEYS_ELSEWHERE],
    ["o (an app key)", "o", {}, null],
    ["1 (unbound)", "1", {}, null],
  ])("%s", (_name, key, mods, notice) => {
    expect(press(key, mods)).toBe(notice);
  });
});
