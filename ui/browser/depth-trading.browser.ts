// The depth ladder, depth statistics and time and sales in the program's page, and the positions and
// orders tables with the status bar, against a scripted back end that records every command.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emit, Refusal, ScriptedBackend } from "./backend";
import { eventually, openPage, releasePage, stopSession, usePages, type Opened, type Session } from "./browser";
import { depthSnapshot, flood, tradeTimes } from "./flood";
import { startHostSession } from "./views/host";

const connectL2 = (page: Page, protocol = "quic") =>
  emit(page, "l2-connection-status", { connected: true, symbol: "ABC", protocol, level: "l2" });
const connectBroker = (page: Page) => emit(page, "connection-status", { connected: true, account: "ACC1", status: "Connected" });

describe("depth views in the main window", () => {
  const pages = usePages({ beforeAll, afterAll, afterEach, expectNoPolicyErrors: (e) => expect(e).toEqual([]) });

  it("follow the connection: placeholder, waiting, then the book with top of book, LULD and statistics", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    const ladder = page.locator("[data-view=depth-ladder]");
    await ladder.getByText("Enter a symbol to view L2").waitFor();
    expect(await page.locator("[data-view=time-and-sales]").count()).toBe(0);
    await connectL2(page);
    await ladder.getByText("Waiting for data...").waitFor();
    await emit(page, "luld-update", { symbol: "ABC", limit_up: 11, limit_down: 9, indicator: null });
    await emit(page, "depth-update", depthSnapshot(3, 2, 1));
    await ladder.locator(".level").first().waitFor();
    // The breakdown is on by default: two exchange rows a level.
    expect(await ladder.locator(".level").count()).toBe(6);
    expect(await ladder.locator(".level").first().locator("span").allInnerTexts()).toEqual(["201", "NASDAQ", "9.99", "10.01", "NASDAQ", "201"]);
    expect(await ladder.locator(".top span").allInnerTexts()).toEqual(["9.99", "10.01"]);
    const text = await ladder.innerText();
    expect(text).toMatch(/LU 11\.00[\s\S]*LD 9\.00/);
    expect(text).toMatch(/Sprd 0\.0200/);
    const stats = await page.locator("[data-view=depth-stats]").innerText();
    for (const part of ["1.25", "(z=-0.5)", "+12.00", "-4.00", "7↑", "3↓", "1.25M", "10.00"]) expect(stats).toContain(part);
    expect(await page.locator("[data-view=time-and-sales] .clock").innerText()).toMatch(/^\d\d:\d\d:\d\d$/);
    expect(await page.locator("[data-view=status-bar]").innerText()).toMatch(/QUIC: ON[\s\S]*1 updates/);
  });

  it("keep up with a flood and show the latest snapshot and trades in the store's order", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    await connectL2(page);
    await emit(page, "depth-update", depthSnapshot(20, 3, 0));
    // 5,000 trades, 100 a frame, and a depth snapshot every 10 frames.
    await flood(page, { frames: 50, tradesPerFrame: 100, depthEvery: 10 });
    const times = await tradeTimes(page);
    expect(times).toHaveLength(200);
    // Newest first throughout, within a frame as across frames.
    expect([times[0], times[99], times[100], times[199]]).toEqual(["t4999", "t4900", "t4899", "t4800"]);
    // Trades at the ask are buys, at the bid sells.
    const rows = page.locator("[data-view=time-and-sales] [role=row]");
    const sides = await rows.evaluateAll((els) =>
      els
        .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
        .slice(0, 2)
        .map((el) => (el.classList.contains("buy") ? "buy" : el.classList.contains("sell") ? "sell" : "")),
    );
    expect(sides).toEqual(["buy", "sell"]);
    expect(await page.locator("[data-view=status-bar]").innerText()).toContain("5 updates");
    expect(await page.locator("[data-view=depth-ladder] [role=table]").getAttribute("aria-rowcount")).toBe("60");
  });

  it("take the configured depth, send a picked one, and keep the switches", async () => {
    const backend = new ScriptedBackend().answer("get_l2_settings", () => ({ depth: 25 }));
    const { page } = await pages.start(backend);
    await connectL2(page);
    await emit(page, "depth-update", depthSnapshot(3, 2, 1));
    const select = page.locator("[data-view=depth-ladder] select");
    await eventually(async () => expect(await select.evaluate((s: HTMLSelectElement) => s.selectedIndex)).toBe(-1));
    await select.selectOption("20");
    await eventually(() => expect(backend.callsOf("set_l2_depth").map((c) => c.args)).toEqual([{ depth: 20 }]));
    await page.getByLabel("Exch").uncheck();
    expect(await page.locator("[data-view=depth-ladder] .level").count()).toBe(3);
    expect(await page.locator("[data-view=depth-ladder] .head span").count()).toBe(4);
    await page.getByLabel("Colors").check();
    const second = page.locator("[data-view=depth-ladder] .level").nth(1).locator("span").first();
    expect(await second.evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(56, 94, 199)");
    expect(
      await page.evaluate(() => [localStorage.getItem("kestrix2-show-exchanges"), localStorage.getItem("kestrix2-show-price-colors")]),
    ).toEqual(["false", "true"]);
  });

  it("keep the picked depth when sending it fails", async () => {
    const backend = new ScriptedBackend().answer("set_l2_depth", () => new Refusal("not connected"));
    const { page } = await pages.start(backend);
    await connectL2(page);
    await emit(page, "depth-update", depthSnapshot(1, 1, 1));
    const select = page.locator("[data-view=depth-ladder] select");
    await select.selectOption("30");
    await eventually(() => expect(backend.callsOf("set_l2_depth")).toHaveLength(1));
    expect(await select.inputValue()).toBe("30");
  });

  it("show what they can of malformed payloads and keep working", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await connectL2(page);
    const bad = { ...depthSnapshot(1, 1, 1), bids: [null, { price: "x", total_size: 5, exchanges: "none" }], asks: "none", spread: "wide", pressure: "high", pressure_z: {}, vwap: "1" };
    await emit(page, "depth-update", bad);
    await emit(page, "trade-update", { time: null, price: "p", size: null, exchange: null });
    const ladder = page.locator("[data-view=depth-ladder]");
    await eventually(async () => expect(await ladder.locator(".level").count()).toBe(2));
    expect(await ladder.locator(".level").nth(1).locator("span").allInnerTexts()).toEqual(["", "", "--", "", "", ""]);
    expect(await ladder.innerText()).not.toContain("Sprd");
    expect(await page.locator("[data-view=depth-stats]").innerText()).toContain("--");
    // A good snapshot after the bad one is shown as usual.
    await emit(page, "depth-update", depthSnapshot(2, 1, 2));
    await eventually(async () => expect(await ladder.locator(".level").first().locator("span").allInnerTexts()).toEqual(["102", "NASDAQ", "9.99", "10.01", "NASDAQ", "102"]));
    expect(await page.locator("[data-view=time-and-sales] [role=row]").count()).toBe(1);
    expect(errors).toEqual([]);
  });

  it("show the broker's own book without controls", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    await connectL2(page, "broker");
    await emit(page, "depth-update", depthSnapshot(2, 1, 1));
    const ladder = page.locator("[data-view=depth-ladder]");
    await ladder.getByText("Broker L2").waitFor();
    expect(await ladder.locator("select, input").count()).toBe(0);
    expect(await ladder.innerText()).not.toContain("Sprd");
  });
});

describe("positions and orders", () => {
  let session: Session | undefined;
  let opened: Opened | undefined;
  beforeAll(async () => {
    session = await startHostSession();
  });
  afterAll(async () => stopSession(session));
  afterEach(async () => {
    await releasePage(opened);
    expect(opened?.policyErrors ?? []).toEqual([]);
    opened = undefined;
  });
  async function open(backend: ScriptedBackend, query = ""): Promise<Page> {
    if (!session) throw new Error("no browser session");
    const s = session;
    opened = await openPage({ ...s, server: { ...s.server, url: s.server.url + query } }, backend);
    await opened.page.waitForFunction(() => typeof window.__kx_event === "function");
    return opened.page;
  }

  const position = (symbol: string, quantity: number) => ({ symbol, quantity, costBasis: 10, cost: quantity * 10 });
  const state = (positions: unknown[], orders: unknown[]) => ({
    state: { current_account: { id: "ACC1" }, accounts: [], metrics: null, positions, orders, instruments: [], prices: {}, connected: true, status: "", short_locate_requests: [] },
  });
  const order = (chain: string, status: string, extra: Record<string, unknown> = {}) => ({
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

  it("close a position at the host's price in the market-data symbol and at market in another", async () => {
    const backend = new ScriptedBackend();
    const page = await open(backend);
    await connectBroker(page);
    await connectL2(page);
    await emit(page, "depth-update", depthSnapshot(2, 1, 1));
    await emit(page, "state-update", state([position("abc", 100), null, position("XYZ", -50)], []));
    const rows = page.locator("[data-view=positions] tbody tr");
    await rows.nth(1).getByRole("button", { name: "X" }).waitFor();
    // Wait for the snapshot the close price comes from.
    await page.locator("[data-view=status-bar]", { hasText: "1 updates" }).waitFor();
    await rows.nth(0).getByRole("button", { name: "X" }).click();
    await rows.nth(1).getByRole("button", { name: "X" }).click();
    await eventually(() =>
      expect(backend.callsOf("close_symbol_position").map((c) => c.args)).toEqual([
        { symbol: "abc", fraction: 1, price: 9.99, accountId: "ACC1" },
        { symbol: "XYZ", fraction: 1, price: null, accountId: "ACC1" },
      ]),
    );
  });

  it("show a failed close and a failed cancel where the order errors show", async () => {
    const backend = new ScriptedBackend()
      .answer("close_symbol_position", () => new Refusal("Position has zero quantity"))
      .answer("cancel_order", () => new Refusal("Order not found"));
    const page = await open(backend);
    await connectBroker(page);
    await emit(page, "state-update", state([position("ABC", 0)], [order("c1", "WORKING")]));
    const bar = page.locator("[data-view=status-bar]");
    await page.locator("[data-view=positions]").getByRole("button", { name: "X" }).click();
    await bar.getByText("Error: Position has zero quantity").waitFor();
    expect(backend.callsOf("close_symbol_position").map((c) => c.args)).toEqual([{ symbol: "ABC", fraction: 1, price: null, accountId: "ACC1" }]);
    await page.locator("[data-view=orders]").getByRole("button", { name: "Cancel" }).click();
    await bar.getByText("Error: Order not found").waitFor();
    expect(backend.callsOf("cancel_order").map((c) => c.args)).toEqual([{ orderChainId: "c1", accountId: "ACC1" }]);
  });

  it("list orders newest first, keep orders that left the snapshot, and offer Cancel only on working orders it lists", async () => {
    const backend = new ScriptedBackend();
    const page = await open(backend);
    await connectBroker(page);
    const gone = order("gone", "WORKING", { transactionTime: "2026-12-14T13:00:00Z" });
    await emit(page, "state-update", state([], [order("old", "FILLED", { transactionTime: "2026-12-14T14:00:00Z" }), order("w", "WORKING"), gone]));
    await emit(page, "state-update", state([], [order("w", "WORKING"), order("", "NEW", { orderId: "id9", transactionTime: "2026-12-14T16:00:00Z" })]));
    const rows = page.locator("[data-view=orders] tbody tr");
    await page.locator("[data-view=orders] .tbl-count", { hasText: "4" }).waitFor();
    expect(await rows.evaluateAll((trs) => trs.map((tr) => (tr as HTMLElement).dataset.key))).toEqual(["id9", "w", "old", "gone"]);
    // An order the broker no longer lists is history: its last known state, without a Cancel.
    expect(await rows.evaluateAll((trs) => trs.map((tr) => tr.querySelectorAll("button").length))).toEqual([0, 1, 0, 0]);
    expect(await rows.nth(2).evaluate((tr) => getComputedStyle(tr).opacity)).toBe("0.7");
    await page.locator("[data-view=orders]").getByRole("button", { name: "Cancel" }).click();
    await eventually(() => expect(backend.callsOf("cancel_order").map((c) => c.args)).toEqual([{ orderChainId: "w", accountId: "ACC1" }]));
  });

  it("widen and narrow a column by dragging its handle, never below 30 px, until the button is released", async () => {
    const page = await open(new ScriptedBackend(), "?resizable");
    await connectBroker(page);
    await emit(page, "state-update", state([], [order("c1", "WORKING")]));
    const handle = page.locator("[data-view=orders] .tbl-handle").first();
    const width = () => page.locator("[data-view=orders] col").first().evaluate((c) => (c as HTMLElement).style.width);
    await handle.waitFor();
    expect(await width()).toBe("64px");
    const box = (await handle.boundingBox())!;
    const x = box.x + 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 50, y + 200);
    expect(await width()).toBe("114px");
    await page.mouse.move(x - 100, y);
    expect(await width()).toBe("30px");
    await page.mouse.up();
    await page.mouse.move(x + 300, y);
    expect(await width()).toBe("30px");
  });

  it("ends a drag when the table goes away under it", async () => {
    const page = await open(new ScriptedBackend(), "?resizable");
    await connectBroker(page);
    await emit(page, "state-update", state([], [order("c1", "WORKING")]));
    const handle = page.locator("[data-view=orders] .tbl-handle").first();
    const box = (await handle.boundingBox())!;
    await page.mouse.move(box.x + 2, box.y + 2);
    await page.mouse.down();
    await emit(page, "connection-status", { connected: false, account: null, status: "Disconnected" });
    await page.locator("[data-view=orders]").getByText("Connect to view orders").waitFor();
    await page.mouse.move(box.x + 80, box.y + 2);
    await page.mouse.up();
    await connectBroker(page);
    await emit(page, "state-update", state([], [order("c1", "WORKING")]));
    await handle.waitFor();
    expect(await page.locator("[data-view=orders] col").first().evaluate((c) => (c as HTMLElement).style.width)).toBe("64px");
  });
});
