// The contract files in tests/contract hold what the back end writes for every event and command
// result the page reads; the back end's tests check its writers against the same files. Here every
// case goes through the store (or the reader that uses it), so a key renamed on either side fails.
import { describe, expect, it } from "vitest";
import { formatPrice, formatSize } from "./format";
import type { AggregatedLevel, AppState, Order, TradeUpdatePayload } from "./payloads";
import { listLoading, tableRows } from "../views/trading/orders";
import { contracts, makeStore, settle, type Harness } from "./testing/harness";

type Cases = Record<string, unknown>;

function listening(): Harness {
  const h = makeStore();
  h.store.initListeners();
  return h;
}

function expectLevel(level: AggregatedLevel): void {
  expect(level.price === null || typeof level.price === "number").toBe(true);
  expect(typeof level.total_size).toBe("number");
  for (const [exchange, size] of level.exchanges) {
    expect(typeof exchange).toBe("string");
    expect(typeof size).toBe("number");
  }
}

const checks: Record<string, (cases: Cases) => Promise<void> | void> = {
  "depth-update": (cases) => {
    expect(Object.keys(cases)).toContain("crossed book");
    for (const payload of Object.values(cases)) {
      const h = listening();
      h.shell.emit("depth-update", payload);
      h.frames.frame();
      expect(h.store.depthData).toEqual(payload);
      const d = h.store.depthData!;
      [...d.bids, ...d.asks].forEach(expectLevel);
      for (const v of [d.spread, d.best_bid, d.best_ask, d.pressure, d.pressure_z, d.cum100, d.cum20, d.cum5, d.total_volume, d.vwap])
        expect(v === null || typeof v === "number").toBe(true);
      for (const v of [d.update_count, d.upticks, d.downticks]) expect(Number.isInteger(v)).toBe(true);
      // A trade at the best ask is a buy, at the best bid a sell, whatever the book looks like.
      const at = (price: number | null) => {
        h.shell.emit("trade-update", { time: "t", price, size: 1, exchange: "Q" });
        h.frames.frame();
        return h.store.trades[0].side;
      };
      if (d.best_ask !== null) expect(at(d.best_ask)).toBe("buy");
      if (d.best_bid !== null && (d.best_ask === null || d.best_bid < d.best_ask)) expect(at(d.best_bid)).toBe("sell");
    }
    const crossed = cases["crossed book"] as { best_bid: number; best_ask: number };
    expect(crossed.best_ask).toBeLessThan(crossed.best_bid);
  },
  "trade-update": (cases) => {
    for (const payload of Object.values(cases) as TradeUpdatePayload[]) {
      const h = listening();
      h.shell.emit("trade-update", payload);
      h.frames.frame();
      expect(h.store.trades).toEqual([{ ...payload, side: "neutral" }]);
      expect(typeof payload.time).toBe("string");
      expect(typeof payload.exchange).toBe("string");
      expect(formatPrice(payload.price)).toBe(payload.price === null ? "--" : payload.price.toFixed(2));
      expect(formatSize(payload.size) === "--").toBe(payload.size === null);
    }
  },
  "trades-batch": (cases) => {
    for (const batch of Object.values(cases) as TradeUpdatePayload[][]) {
      const h = listening();
      h.shell.emit("trades-batch", batch);
      h.frames.frame();
      // One frame's batch goes on top of the list newest first.
      expect(h.store.trades.map((t) => t.time)).toEqual(batch.map((t) => t.time).reverse());
      expect(h.store.trades.length).toBeGreaterThan(0);
    }
  },
  "l2-connection-status": (cases) => {
    const expected: Record<string, [string, string | null]> = {
      connect: ["QUIC: L2 Connected", "l2"],
      "level 1 over the broker": ["BROKER: L1 Connected", "l1"],
      ended: ["L2 unavailable", null],
      "disconnected before any symbol": ["Disconnected", null],
      unavailable: ["L2 unavailable", null],
    };
    expect(Object.keys(cases).sort()).toEqual(Object.keys(expected).sort());
    for (const [name, payload] of Object.entries(cases)) {
      const h = listening();
      h.shell.emit("l2-connection-status", payload);
      expect([h.store.l2Status, h.store.dataLevel], name).toEqual(expected[name]);
      const p = payload as { symbol: string | null; protocol: string | null };
      expect([h.store.l2Symbol, h.store.l2Protocol], name).toEqual([p.symbol, p.protocol]);
    }
  },
  "l2-feed-status": (cases) => {
    for (const payload of Object.values(cases)) {
      const h = listening();
      const p = payload as { symbol: string; live: boolean };
      expect(Object.keys(p)).toEqual(["symbol", "live"]);
      h.shell.emit("l2-connection-status", { connected: true, symbol: p.symbol, protocol: "ws", level: "l2" });
      h.shell.emit("l2-feed-status", { symbol: p.symbol, live: !p.live });
      h.shell.emit("l2-feed-status", payload);
      expect(h.store.l2Stale).toBe(!p.live);
    }
    expect(Object.values(cases).map((p) => (p as { live: boolean }).live).sort()).toEqual([false, true]);
  },
  // The page shows the LULD bands only; the stream's own status is not read.
  "luld-connection-status": (cases) => {
    const h = listening();
    expect(h.shell.registered).not.toContain("luld-connection-status");
    for (const payload of Object.values(cases)) expect(typeof (payload as { connected: unknown }).connected).toBe("boolean");
  },
  "luld-update": (cases) => {
    for (const payload of Object.values(cases)) {
      const h = listening();
      h.shell.emit("luld-update", payload);
      const p = payload as { limit_up: number | null; limit_down: number | null };
      expect(h.store.luldData).toEqual({ limitUp: p.limit_up, limitDown: p.limit_down });
    }
    expect(Object.values(cases).some((p) => typeof (p as { limit_up: unknown }).limit_up === "number")).toBe(true);
  },
  "company-info": (cases) => {
    for (const payload of Object.values(cases)) {
      const h = listening();
      h.shell.emit("company-info", payload);
      expect(h.store.companyInfo).toEqual(payload);
      expect(Object.keys(payload as object)).toEqual(["long_name", "industry", "category"]);
    }
  },
  "depth-status": (cases) => {
    for (const payload of Object.values(cases)) {
      const h = listening();
      h.shell.emit("depth-status", payload);
      expect(typeof payload).toBe("string");
      expect(h.store.depthStatus).toBe(payload);
    }
  },
  "depth-toggle": (cases) => {
    const h = listening();
    h.shell.emit("l2-connection-status", { connected: true, symbol: "ABC", protocol: "ws", level: "l2" });
    h.shell.emit("depth-toggle", cases.off);
    expect([h.store.dataLevel, h.store.l2Status]).toEqual(["l1", "WS: L1 Connected"]);
    h.shell.emit("depth-toggle", cases.on);
    expect([h.store.dataLevel, h.store.l2Status]).toEqual(["l2", "WS: L2 Connected"]);
  },
  "connection-status": (cases) => {
    for (const payload of Object.values(cases)) {
      const h = listening();
      h.shell.emit("connection-status", payload);
      const p = payload as { connected: boolean; account: string | null; status: string };
      expect([h.store.brokerConnected, h.store.brokerAccount, h.store.brokerStatus]).toEqual([p.connected, p.account, p.status]);
      expect(Object.keys(p)).toEqual(["connected", "account", "status"]);
    }
  },
  "auto-reconnect": (cases) => {
    for (const payload of Object.values(cases)) {
      const h = listening();
      h.shell.emit("auto-reconnect", payload);
      expect(h.timers.delays).toEqual([3000]);
    }
  },
  "state-update": (cases) => {
    const { state } = cases.snapshot as { state: AppState };
    // [session symbol, badge]: the fixture's instruments carry each form of the borrow member.
    for (const [symbol, badge] of [["ABC", "HTB"], ["XYZ", "ETB"], ["NOP", null]] as const) {
      const h = listening();
      h.shell.emit("l2-connection-status", { connected: true, symbol, protocol: "quic", level: "l2" });
      h.shell.emit("state-update", cases.snapshot);
      expect(h.store.tradingState).toEqual(state);
      expect(h.store.borrowStatus, symbol).toBe(badge);
    }
    const h = listening();
    h.store.mergeOrders(state.orders);
    expect([...h.store.sessionOrders.keys()]).toEqual(["1001", "1002"]);
    h.shell.emit("state-update", cases.empty);
    expect(h.store.tradingState?.orders).toEqual([]);
    // Two orders with one order id are two rows; only the session's own can be cancelled.
    h.shell.emit("state-update", cases["orders sharing an order id"]);
    h.store.sessionOrders.clear();
    const rows = tableRows(h.store);
    // Without times they go newest first by TWS's permanent id.
    expect(rows.map((r) => [r.order.instrument, r.order.orderId, r.cancelId])).toEqual([
      ["META", "503", "503"],
      ["ORCL", "503", null],
    ]);
    expect(Object.keys(state)).toEqual([
      "current_account", "accounts", "metrics", "positions", "orders", "instruments", "prices", "connected", "status", "short_locate_requests",
    ]);
    // Moved to another account whose lists have not come: the tables say so rather than "none".
    const switched = cases["another account, its lists still on their way"] as { state: AppState };
    const moved = listening();
    moved.shell.emit("connection-status", { connected: true, account: switched.state.current_account?.id, status: "dxTrade: Connected" });
    moved.shell.emit("state-update", switched);
    expect(moved.store.tradingState).toEqual(switched.state);
    for (const list of ["positions", "orders"] as const) expect(listLoading(moved.store.tradingState, moved.store.brokerAccount, list), list).toBe(true);
    expect(tableRows(moved.store)).toEqual([]);
  },
  "short-locate-update": (cases) => {
    const h = listening();
    h.shell.emit("short-locate-update", cases.pending);
    h.shell.emit("short-locate-update", cases.quoted);
    expect(h.store.shortLocateRequests).toEqual([cases.quoted]);
    expect(h.store.shortLocateRequests[0].quote?.availableQuantity).toBe(500);
  },
  "short-locate-destinations": (cases) => {
    const h = listening();
    h.shell.emit("short-locate-destinations", cases.offered);
    expect(h.store.shortLocateDestinations).toEqual(cases.offered);
    h.shell.emit("short-locate-destinations", cases.none);
    expect(h.store.shortLocateDestinations).toEqual([]);
  },
  "commands/get_trading_state": (cases) => {
    for (const result of Object.values(cases)) {
      const r = result as { connected: boolean; account: string | null; state: AppState | null };
      expect(Object.keys(r)).toEqual(["account", "connected", "state"]);
      expect(typeof r.connected).toBe("boolean");
      // The snapshot is null until a broker has been connected once.
      if (r.state === null) continue;
      expect(r.account).toBe(r.state.current_account?.id ?? null);
      const h = makeStore();
      h.store.mergeOrders(r.state.orders);
      expect(h.store.sessionOrders.size).toBe(r.state.orders?.length ?? 0);
    }
    expect(Object.values(cases).map((r) => (r as { state: unknown }).state)).toContain(null);
  },
  "commands/get_session_orders": (cases) => {
    const h = makeStore();
    h.store.mergeOrders(cases.session);
    expect([...h.store.sessionOrders.values()]).toEqual(cases.session);
    h.store.mergeOrders(cases.none);
    expect(h.store.sessionOrders.size).toBe((cases.session as Order[]).length);
    // An order's states logged within one second (no times to tell them apart): the last one stays.
    const states = cases.one_second as Order[];
    const w = makeStore();
    w.store.mergeOrders(states, true);
    expect([...w.store.sessionOrders.values()]).toEqual([states[0]]);
    expect(states[0].status).toBe("FILLED");
  },
  "commands/get_short_locate_destinations": async (cases) => {
    const h = makeStore();
    h.shell.answer("get_short_locate_destinations", () => cases.offered);
    h.store.fetchShortLocateState();
    await settle();
    expect(h.store.shortLocateDestinations).toEqual(cases.offered);
    h.shell.answer("get_short_locate_destinations", () => cases.none);
    h.store.fetchShortLocateState();
    await settle();
    expect(h.store.shortLocateDestinations).toEqual(cases.offered);
  },
  "commands/get_short_locate_requests": async (cases) => {
    const h = makeStore();
    h.shell.answer("get_short_locate_requests", () => cases.requests);
    h.store.fetchShortLocateState();
    await settle();
    expect(h.store.shortLocateRequests).toEqual(cases.requests);
    expect(h.shell.diagLines()).toContain(`get_short_locate_requests resolved: ${(cases.requests as unknown[]).length} items`);
  },
  "commands/search_symbol": (cases) => {
    for (const result of Object.values(cases)) {
      if (result === null) continue;
      const r = result as Record<string, unknown>;
      expect(Object.keys(r)).toEqual(["borrow_status", "description", "symbol"]);
      expect([null, "ETB", "HTB"]).toContain(r.borrow_status);
    }
    expect(Object.values(cases)).toContain(null);
  },
};

describe("contract files", () => {
  it("are each read by the page", () => {
    expect(Object.keys(contracts).sort()).toEqual(Object.keys(checks).sort());
  });

  it.each(Object.keys(checks))("%s", async (name) => {
    const cases = contracts[name] as Cases | undefined;
    expect(cases, `tests/contract/${name}.json`).toBeTypeOf("object");
    expect(Object.keys(cases!).length).toBeGreaterThan(0);
    await checks[name](cases!);
  });
});
