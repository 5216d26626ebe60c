// Notifications as the views see them: every property of the store is observable, a whole flush is
// one notification however many events fed it, and the plain fields notify nobody.
import { describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import { makeStore, type Harness } from "./testing/harness";
import { effectRoot } from "./testing/effects.svelte";

/** Counts how often an effect that reads `read` runs after its first run. */
function watch(h: Harness, read: (h: Harness) => unknown): { count: () => number; stop: () => void } {
  let runs = 0;
  const stop = effectRoot(() => {
    read(h);
    runs++;
  });
  flushSync();
  const first = runs;
  return { count: () => (flushSync(), runs - first), stop };
}

function listening(): Harness {
  const h = makeStore();
  h.store.initListeners();
  return h;
}

const trade = (time: string) => ({ time, price: 1, size: 1, exchange: "" });
const l2 = { connected: true, symbol: "ABC", protocol: "quic", level: "l2" };

describe("store notifications", () => {
  // [property, what changes it]
  it.each<[string, (h: Harness) => unknown, (h: Harness) => void]>([
    ["brokerConnected", (h) => h.store.brokerConnected, (h) => h.shell.emit("connection-status", { connected: true, account: "A", status: "s" })],
    ["brokerAccount", (h) => h.store.brokerAccount, (h) => h.shell.emit("connection-status", { connected: false, account: "A", status: "s" })],
    ["brokerStatus", (h) => h.store.brokerStatus, (h) => h.shell.emit("connection-status", { connected: false, account: null, status: "x" })],
    ["tradingState", (h) => h.store.tradingState, (h) => h.shell.emit("state-update", { state: { instruments: [] } })],
    ["l2Connected", (h) => h.store.l2Connected, (h) => h.shell.emit("l2-connection-status", l2)],
    ["l2Symbol", (h) => h.store.l2Symbol, (h) => h.shell.emit("l2-connection-status", l2)],
    ["l2Protocol", (h) => h.store.l2Protocol, (h) => h.shell.emit("l2-connection-status", l2)],
    ["l2Status", (h) => h.store.l2Status, (h) => h.shell.emit("depth-toggle", { level: "l1" })],
    ["dataLevel", (h) => h.store.dataLevel, (h) => h.shell.emit("depth-toggle", { level: "l1" })],
    ["depthData", (h) => h.store.depthData, (h) => (h.shell.emit("depth-update", { best_bid: 1 }), h.frames.frame())],
    ["trades", (h) => h.store.trades, (h) => (h.shell.emit("trade-update", trade("a")), h.frames.frame())],
    ["companyInfo", (h) => h.store.companyInfo, (h) => h.shell.emit("company-info", { long_name: "n", industry: "i", category: "c" })],
    ["depthStatus", (h) => h.store.depthStatus, (h) => h.shell.emit("depth-status", "x")],
    ["luldData", (h) => h.store.luldData, (h) => h.shell.emit("luld-update", { symbol: "ABC", limit_up: 2, limit_down: 1, indicator: null })],
    ["borrowStatus", (h) => h.store.borrowStatus, (h) => (h.shell.emit("l2-connection-status", l2), h.shell.emit("state-update", { state: { instruments: [{ symbol: "ABC", additionalFields: { EASY_TO_BORROW: "true" } }] } }))],
    ["shortLocateDestinations", (h) => h.store.shortLocateDestinations, (h) => h.shell.emit("short-locate-destinations", ["D"])],
    ["shortLocateRequests", (h) => h.store.shortLocateRequests, (h) => h.shell.emit("short-locate-update", { id: "1" })],
    ["showExchanges", (h) => h.store.showExchanges, (h) => h.store.toggleExchanges()],
    ["showPriceColors", (h) => h.store.showPriceColors, (h) => h.store.togglePriceColors()],
    ["showL2Stats", (h) => h.store.showL2Stats, (h) => h.store.setShowL2Stats(false)],
    ["orderError", (h) => h.store.orderError, (h) => (h.store.orderError = "rejected")],
    ["configModalOpen", (h) => h.store.configModalOpen, (h) => (h.store.configModalOpen = true)],
    ["version", (h) => h.store.version, (h) => (h.store.version = "1.0")],
    ["brokerType", (h) => h.store.brokerType, (h) => (h.store.brokerType = "ibkr")],
    ["diagJsErrorCount", (h) => h.store.diagJsErrorCount, (h) => (h.store.diagJsErrorCount = 1)],
    ["diagLastJsError", (h) => h.store.diagLastJsError, (h) => (h.store.diagLastJsError = "e")],
  ])("%s is observable", (_name, read, change) => {
    const h = listening();
    const w = watch(h, read);
    change(h);
    expect(w.count()).toBe(1);
    w.stop();
  });

  it("the short-locate window's event times are observable", () => {
    const h = makeStore();
    h.store.initLocatorListeners();
    const w = watch(h, (x) => [x.store.diagLastConnEvtMs, x.store.diagLastLocateEvtMs, x.store.diagLastDestEvtMs]);
    h.clock.now = 1;
    h.shell.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
    expect(w.count()).toBe(1);
    h.shell.emit("short-locate-update", { id: "1" });
    expect(w.count()).toBe(2);
    h.shell.emit("short-locate-destinations", []);
    expect(w.count()).toBe(3);
    w.stop();
  });

  it("a frame's flush is one notification however many events fed it", () => {
    const h = listening();
    const trades = watch(h, (x) => x.store.trades);
    const depth = watch(h, (x) => x.store.depthData);
    h.shell.emit("trades-batch", Array.from({ length: 512 }, (_, i) => trade(`t${i}`)));
    h.shell.emit("trade-update", trade("last"));
    for (let i = 0; i < 5; i++) h.shell.emit("depth-update", { best_bid: i });
    expect([trades.count(), depth.count()]).toEqual([0, 0]);
    h.frames.frame();
    h.frames.frame();
    expect([trades.count(), depth.count()]).toEqual([1, 1]);
    trades.stop();
    depth.stop();
  });

  it("the session's orders and the pending frame fields notify nobody", () => {
    const h = listening();
    const w = watch(h, (x) => [x.store.sessionOrders.size, x.store._pendingDepth, x.store._tradeBuf.length, x.store._frameRaf]);
    h.store.mergeOrders([{ orderChainId: "1" }]);
    h.shell.emit("depth-update", { best_bid: 1 });
    h.shell.emit("trade-update", trade("a"));
    h.shell.emit("connection-status", { connected: true, account: "B", status: "s" });
    expect(w.count()).toBe(0);
    w.stop();
  });
});
