// The depth and trading views in chromium: rendering under a flood, the ladder's controls, and the
// close, cancel and column-drag paths, against a scripted back end that records every command.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { answer, depthSnapshot, emit, openBrowser, sent } from "./harness.mjs";

let browser;
before(async () => (browser = await openBrowser()));
after(async () => browser?.close());

const connectL2 = (page, protocol = "quic") =>
  emit(page, "l2-connection-status", { connected: true, symbol: "ABC", protocol, level: "l2" });
const connectBroker = (page) => emit(page, "connection-status", { connected: true, account: "ACC1", status: "Connected" });
const texts = (page, sel) => page.locator(sel).allInnerTexts();

const position = (symbol, quantity) => ({ symbol, quantity, costBasis: 10, cost: quantity * 10 });
function state(positions, orders) {
  return { state: { current_account: { id: "ACC1" }, accounts: [], metrics: null, positions, orders, instruments: [], prices: {}, connected: true, status: "", short_locate_requests: [] } };
}
const order = (chain, status, extra = {}) => ({
  orderChainId: chain,
  instrument: "ABC",
  side: "BUY",
  type: "LIMIT",
  status,
  quantity: 100,
  limitPrice: 10,
  transactionTime: "2026-12-14T15:00:00Z",
  ...extra,
});

describe("depth views", () => {
  it("follow the connection: placeholder, waiting, then the book with top of book, LULD and statistics", async () => {
    const page = await browser.page();
    const ladder = page.locator("[data-view=depth-ladder]");
    await assert.doesNotReject(ladder.getByText("Enter a symbol to view L2").waitFor());
    assert.equal(await page.locator("[data-view=time-and-sales]").count(), 0);
    await connectL2(page);
    await ladder.getByText("Waiting for data...").waitFor();
    await emit(page, "luld-update", { symbol: "ABC", limit_up: 11, limit_down: 9, indicator: null });
    await emit(page, "depth-update", depthSnapshot(3, 2, 1));
    await ladder.locator(".level").first().waitFor();
    // Breakdown on by default: two exchange rows a level.
    assert.equal(await ladder.locator(".level").count(), 6);
    assert.deepEqual(await texts(page, "[data-view=depth-ladder] .level:first-of-type span"), ["201", "NASDAQ", "9.99", "10.01", "NASDAQ", "201"]);
    assert.deepEqual(await texts(page, "[data-view=depth-ladder] .top span"), ["9.99", "10.01"]);
    assert.match(await ladder.innerText(), /LU 11\.00[\s\S]*LD 9\.00/);
    assert.match(await ladder.innerText(), /Sprd 0\.0200/);
    const stats = await page.locator("[data-view=depth-stats]").innerText();
    for (const part of ["1.25", "(z=-0.5)", "+12.00", "-4.00", "7↑", "3↓", "1.25M", "10.00"]) assert.ok(stats.includes(part), `${part} in ${stats}`);
    assert.match(await page.locator("[data-view=time-and-sales] .clock").innerText(), /^\d\d:\d\d:\d\d$/);
    assert.deepEqual(await page.evaluate(() => window.__kx_errors), []);
  });

  it("keep up with a flood and show the latest snapshot and trades", async () => {
    const page = await browser.page();
    await connectL2(page);
    await emit(page, "depth-update", depthSnapshot(20, 3, 0));
    // 50 depth updates and 5,000 trades, as fast as the page takes them.
    await page.evaluate(
      ([snap]) =>
        new Promise((resolve) => {
          let tick = 0;
          let n = 0;
          const step = () => {
            for (let i = 0; i < 100; i++, n++)
              window.__kx_emit("trade-update", JSON.stringify({ time: `t${n}`, price: n % 2 ? 10.01 : 9.99, size: 100, exchange: "Q" }));
            if (n % 1000 === 0) {
              tick++;
              snap.update_count = tick;
              window.__kx_emit("depth-update", JSON.stringify(snap));
            }
            if (n < 5000) requestAnimationFrame(step);
            else requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
          };
          step();
        }),
      [depthSnapshot(20, 3, 0)],
    );
    const rows = page.locator("[data-view=time-and-sales] .pane-list > div");
    assert.equal(await rows.count(), 200);
    // Each frame's trades keep their arrival order at the top, frames newest first.
    const times = await rows.evaluateAll((trs) => trs.map((tr) => tr.children[0].textContent));
    assert.deepEqual([times[0], times[99], times[100], times[199]], ["t4900", "t4999", "t4800", "t4899"]);
    assert.match(await page.locator("[data-view=status-bar]").innerText(), /5 updates/);
    // Trades at the ask are buys, at the bid sells.
    const sides = await rows.evaluateAll((trs) => trs.slice(0, 4).map((tr) => tr.className.split(" ").find((c) => c === "buy" || c === "sell")));
    assert.ok(sides.includes("buy") && sides.includes("sell"), String(sides));
    assert.deepEqual(await page.evaluate(() => window.__kx_errors), []);
  });

  it("take the configured depth, send a picked one, and keep the switches", async () => {
    const page = await browser.page({ answers: { get_l2_settings: { ok: { depth: 25 } } } });
    await connectL2(page);
    await emit(page, "depth-update", depthSnapshot(3, 2, 1));
    const select = page.locator("[data-view=depth-ladder] select");
    await select.waitFor();
    assert.equal(await select.evaluate((s) => s.selectedIndex), -1);
    await select.selectOption("20");
    assert.deepEqual(await sent(page, "set_l2_depth"), [{ depth: 20 }]);
    await page.getByLabel("Exch").uncheck();
    assert.equal(await page.locator("[data-view=depth-ladder] .level").count(), 3);
    assert.equal(await page.locator("[data-view=depth-ladder] .head span").count(), 4);
    await page.getByLabel("Colors").check();
    const bg = await page.locator("[data-view=depth-ladder] .level:nth-child(2) span").first().evaluate((td) => getComputedStyle(td).backgroundColor);
    assert.equal(bg, "rgb(56, 94, 199)");
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem("kestrix2-show-exchanges"), localStorage.getItem("kestrix2-show-price-colors")]),
      ["false", "true"],
    );
  });

  it("show the broker's own book without controls", async () => {
    const page = await browser.page();
    await connectL2(page, "broker");
    await emit(page, "depth-update", depthSnapshot(2, 1, 1));
    const ladder = page.locator("[data-view=depth-ladder]");
    await ladder.getByText("Broker L2").waitFor();
    assert.equal(await ladder.locator("select, input").count(), 0);
    assert.ok(!(await ladder.innerText()).includes("Sprd"));
  });
});

describe("positions and orders", () => {
  it("close a position at the book's price in the market-data symbol and at market in another", async () => {
    const page = await browser.page();
    await connectBroker(page);
    await connectL2(page);
    await emit(page, "depth-update", depthSnapshot(2, 1, 1));
    await emit(page, "state-update", state([position("abc", 100), position("XYZ", -50)], []));
    const rows = page.locator("[data-view=positions] tbody tr");
    await rows.first().waitFor();
    await rows.nth(0).getByRole("button", { name: "X" }).click();
    await rows.nth(1).getByRole("button", { name: "X" }).click();
    await page.waitForFunction(() => window.__kx_sent.filter((m) => m.cmd === "close_symbol_position").length === 2);
    assert.deepEqual(await sent(page, "close_symbol_position"), [
      { symbol: "abc", fraction: 1, price: 9.99 },
      { symbol: "XYZ", fraction: 1, price: null },
    ]);
  });

  it("show a failed close and a failed cancel where the order errors show", async () => {
    const page = await browser.page({
      answers: { close_symbol_position: { err: "Position has zero quantity" }, cancel_order: { err: "Order not found" } },
    });
    await connectBroker(page);
    await emit(page, "state-update", state([position("ABC", 0)], [order("c1", "WORKING")]));
    const bar = page.locator("[data-view=status-bar]");
    await page.locator("[data-view=positions]").getByRole("button", { name: "X" }).click();
    await bar.getByText("Error: Position has zero quantity").waitFor();
    assert.deepEqual(await sent(page, "close_symbol_position"), [{ symbol: "ABC", fraction: 1, price: null }]);
    await page.locator("[data-view=orders]").getByRole("button", { name: "Cancel" }).click();
    await bar.getByText("Error: Order not found").waitFor();
    assert.deepEqual(await sent(page, "cancel_order"), [{ orderChainId: "c1" }]);
  });

  it("list orders newest first, keep orders that left the snapshot, and offer Cancel only on working orders", async () => {
    const page = await browser.page();
    await connectBroker(page);
    await emit(page, "state-update", state([], [order("old", "FILLED", { transactionTime: "2026-12-14T14:00:00Z" }), order("w", "WORKING")]));
    await emit(page, "state-update", state([], [order("new", "NEW", { orderChainId: "", orderId: "id9", transactionTime: "2026-12-14T16:00:00Z" })]));
    const rows = page.locator("[data-view=orders] tbody tr");
    await page.locator("[data-view=orders] .tbl-count").getByText("3").waitFor();
    assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.key)), ["id9", "w", "old"]);
    assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.querySelectorAll("button").length)), [0, 1, 0]);
    assert.equal(await rows.nth(2).evaluate((tr) => getComputedStyle(tr).opacity), "0.7");
    await page.locator("[data-view=orders]").getByRole("button", { name: "Cancel" }).click();
    await page.waitForFunction(() => window.__kx_sent.some((m) => m.cmd === "cancel_order"));
    assert.deepEqual(await sent(page, "cancel_order"), [{ orderChainId: "w" }]);
  });

  it("widen and narrow a column by dragging its handle, never below 30 px", async () => {
    const page = await browser.page({ query: "?resizable" });
    await connectBroker(page);
    await emit(page, "state-update", state([], [order("c1", "WORKING")]));
    const handle = page.locator("[data-view=orders] .tbl-handle").first();
    const col = page.locator("[data-view=orders] col").first();
    const width = () => col.evaluate((c) => c.style.width);
    assert.equal(await width(), "64px");
    const box = await handle.boundingBox();
    const x = box.x + 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 50, y + 200);
    assert.equal(await width(), "114px");
    await page.mouse.move(x - 100, y);
    assert.equal(await width(), "30px");
    await page.mouse.up();
    await page.mouse.move(x + 300, y);
    assert.equal(await width(), "30px");
  });
});
