import { execFileSync } from "node:child_process";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { drained, emit, ScriptedBackend } from "./backend";
import { eventually, usePages } from "./browser";
import { Harness, harnessPath } from "./harness";
import { Platform, platformPath, type PlatformOptions } from "./platform";

// The page against the real back end, logged in to the fake platform on loopback with the login in
// the test session's keyring.
const harnessProgram = harnessPath();
const platformProgram = platformPath();
const runnable = harnessProgram !== null && platformProgram !== null && process.env.KX_TEST_KEYRING !== undefined;

let harness: Harness | null = null;
let platform: Platform | null = null;
let events: { event: string; payload: unknown }[] = [];

const pages = usePages({
  beforeAll,
  afterAll,
  afterEach: (fn) =>
    afterEach(async () => {
      try {
        await fn();
      } finally {
        await harness?.stop();
        await platform?.stop();
        harness = null;
        platform = null;
        events = [];
      }
    }),
  expectNoPolicyErrors: (errors) => expect(errors).toEqual([]),
});

async function okOf(reply: Promise<string>): Promise<unknown> {
  const parsed = JSON.parse(await reply) as { ok?: unknown; err?: string };
  if ("err" in parsed) throw new Error(`the back end refused: ${parsed.err}`);
  return parsed.ok;
}

/** The platform and the back end pointed at it, with the login stored; `path` the page's root view. */
async function startTrading(
  frames: ([string, unknown] | "hold")[] = [],
  path: string | null = null,
  closeOffset: number | null = null,
  platformOptions: PlatformOptions = {},
  backEnd: { env?: Record<string, string>; l2?: Record<string, unknown> } = {},
) {
  const p = await Platform.start(platformProgram!, frames, platformOptions);
  platform = p;
  const h = new Harness(harnessProgram!, { KX_HARNESS_FAST_BROKER: "1", ...backEnd.env });
  harness = h;
  const config = (await okOf(h.call("get_config", {}))) as Record<string, unknown>;
  await okOf(
    h.call("save_config", {
      config: { ...config, base_url: p.baseUrl, username: "trader", password: "s3cret", account_id: "PAPER-1" },
    }),
  );
  // Market data from the broker too, so that a symbol needs no other server.
  const l2 = (await okOf(h.call("get_l2_settings", {}))) as Record<string, unknown>;
  await okOf(
    h.call("save_l2_settings", {
      remote: l2.remote,
      apiKey: l2.api_key,
      protocol: l2.protocol,
      quicUrl: l2.quic_url,
      tunnelQuicUrl: l2.tunnel_quic_url,
      tunnelIbkrHost: l2.tunnel_ibkr_host,
      brokerTunnel: l2.broker_tunnel,
      luldEnabled: l2.luld_enabled,
      marketDataSource: "broker",
      ...backEnd.l2,
    }),
  );
  if (closeOffset !== null) {
    const orders = (await okOf(h.call("get_order_settings", {}))) as Record<string, unknown>;
    await okOf(h.call("save_order_settings", { settings: { ...orders, close_order_type: "limit", close_price_offset: closeOffset } }));
  }
  const backend = new ScriptedBackend().through((cmd, args) => h.call(cmd, args));
  let page: Page | null = null;
  h.onEvent = (event, payload) => {
    events.push({ event, payload });
    if (page) void emit(page, event, payload).catch(() => {});
  };
  const opened = path === null ? await pages.start(backend) : await pages.open(backend, path);
  page = opened.page;
  return { ...opened, platform: p, harness: h };
}

async function connect(page: Page): Promise<void> {
  await page.locator(".toolbar button.connect", { hasText: "Connect dxTrade" }).click();
  await page.locator(".toolbar button.connect", { hasText: "Disconnect" }).waitFor();
}

/** Connected, with the positions and orders on screen: in the main window, or in their own (`path`). */
async function showTables(page: Page, h: Harness, path: string | null): Promise<void> {
  if (path === null) {
    await connect(page);
    await page.keyboard.press("o");
  } else {
    await okOf(h.call("connect_broker", {}));
  }
}

/** The order bar on `symbol`, entered in the toolbar. */
async function orderBar(page: Page, symbol: string) {
  await page.locator(".toolbar input.symbol").fill(symbol.toLowerCase());
  await page.locator(".toolbar input.symbol").press("Enter");
  const bar = page.locator('[data-testid="order-bar"]');
  await bar.locator(".symbol", { hasText: symbol }).waitFor();
  return bar;
}

describe.skipIf(!runnable)("trading against the fake platform", () => {
  it("connects from the toolbar: logged in, the status event, the account in the toolbar", async () => {
    const { page, platform: p, backend } = await startTrading();
    await connect(page);
    const status = events.filter((e) => e.event === "connection-status").map((e) => e.payload);
    expect(status).toContainEqual(expect.objectContaining({ connected: true, account: "PAPER-1" }));
    const logins = p.to("/api/auth/login");
    expect(logins).toHaveLength(1);
    expect(JSON.parse(logins[0].body)).toMatchObject({ username: "trader" });
    await eventually(async () => expect(await page.locator(".toolbar select.account").inputValue()).toBe("PAPER-1"));
    const offered = await page.locator(".toolbar select.account option").allTextContents();
    expect(offered).toHaveLength(2);
    expect(backend.callsOf("connect_broker")).toHaveLength(1);
    expect(await page.locator(".toolbar .status.error").count()).toBe(0);
  });

  it.each([
    { side: "SELL", type: "LIMIT", quantity: "25", price: "187.35", signed: -25, limitPrice: 187.35 },
    { side: "BUY", type: "MARKET", quantity: "300", price: null, signed: 300, limitPrice: undefined },
  ])("sends a $side $type order from the order bar as the platform receives it", async (c) => {
    const { page, platform: p } = await startTrading();
    await connect(page);
    const bar = await orderBar(page, "AAPL");
    await bar.locator(`button.side.${c.side.toLowerCase()}`).click();
    await bar.locator("select.type").selectOption(c.type);
    await bar.locator("input.qty").fill(c.quantity);
    if (c.price !== null) await bar.locator("input.price.limit").fill(c.price);
    await bar.locator("button.send").click();
    await bar.locator(".status", { hasText: "Sent" }).waitFor();
    // The platform program reports what it answered a moment after answering it.
    const orders = await eventually(() => {
      const seen = p.to("/api/orders/single");
      expect(seen).toHaveLength(1);
      return seen;
    });
    expect(orders[0].method).toBe("POST");
    const body = JSON.parse(orders[0].body) as Record<string, unknown>;
    expect(body).toMatchObject({
      accountId: "PAPER-1",
      orderSide: c.side,
      orderType: c.type,
      quantity: c.signed,
      timeInForce: "DAY",
      legs: [expect.objectContaining({ symbol: "AAPL" })],
    });
    expect(body.limitPrice).toBe(c.limitPrice);
  });

  it("closes from the positions table and cancels from the orders table as the platform receives them", async () => {
    const { page, platform: p } = await startTrading([
      ["POSITIONS", [{ uid: "pos-2", quantity: -200, symbol: "MSFT", positionKey: { instrumentId: 8, positionCode: "PC-2" } }]],
      [
        "ORDERS",
        [{ orderId: 777, orderChainId: 778, status: "WORKING", side: "SELL", type: "LIMIT", instrument: "MSFT", quantity: 50, limitPrice: 410.5 }],
      ],
    ]);
    await connect(page);
    await page.keyboard.press("o");
    const position = page.locator('[data-view="positions"] tbody tr', { hasText: "MSFT" });
    await position.locator("button", { hasText: "X" }).click();
    await eventually(() => expect(p.to("/api/orders/single")).toHaveLength(1));
    // A short closes by buying all of it back; with no depth for the symbol, at market.
    expect(JSON.parse(p.to("/api/orders/single")[0].body)).toMatchObject({
      accountId: "PAPER-1",
      orderSide: "BUY",
      orderType: "MARKET",
      quantity: 200,
      legs: [expect.objectContaining({ symbol: "MSFT", positionEffect: "CLOSING" })],
    });

    const order = page.locator('[data-view="orders"] tbody tr', { hasText: "MSFT" });
    await order.locator("button", { hasText: "Cancel" }).click();
    await eventually(() => expect(p.to("/api/orders/cancel")).toHaveLength(1));
    const cancel = p.to("/api/orders/cancel")[0];
    expect(cancel.method).toBe("DELETE");
    expect(cancel.query).toEqual({ accountId: "PAPER-1", orderChainId: "778" });
    expect(p.to("/api/orders/single")).toHaveLength(1);
  });

  it("closes a short in the market-data symbol at the exact decimal past the ask", async () => {
    const { page, platform: p } = await startTrading([
      ["POSITIONS", [{ uid: "pos-1", quantity: -1000, symbol: "AAPL", positionKey: { instrumentId: 7, positionCode: "PC-1" } }]],
    ], null, 0.02);
    await connect(page);
    await page.locator(".toolbar input.symbol").fill("aapl");
    await page.locator(".toolbar input.symbol").press("Enter");
    await page.locator(".toolbar .dot.ok").waitFor();
    // The book on screen: 187.46 + the 0.02 offset is not exact in binary.
    await emit(page, "depth-update", {
      bids: [], asks: [], spread: 0.02, best_bid: 187.44, best_ask: 187.46, update_count: 1, pressure: null,
      pressure_z: null, cum100: null, cum20: null, cum5: null, upticks: 0, downticks: 0, total_volume: null, vwap: null,
    });
    await page.locator(".top-ask", { hasText: "187.46" }).waitFor();
    await page.keyboard.press("o");
    await page.locator('[data-view="positions"] tbody tr', { hasText: "AAPL" }).locator("button", { hasText: "X" }).click();
    await eventually(() => expect(p.to("/api/orders/single")).toHaveLength(1));
    const body = p.to("/api/orders/single")[0].body;
    expect(JSON.parse(body)).toMatchObject({ orderSide: "BUY", orderType: "LIMIT", quantity: 1000, limitPrice: 187.48 });
    expect(body).toContain('"limitPrice":187.48,');
  });

  it("an order placed from the order bar comes back on the platform's stream, working, and leaves it cancelled", async () => {
    const { page, platform: p } = await startTrading();
    await connect(page);
    const bar = await orderBar(page, "AAPL");
    await bar.locator("input.qty").fill("25");
    await bar.locator("input.price.limit").fill("187.35");
    await bar.locator("button.send").click();
    await eventually(() => expect(p.to("/api/orders/single")).toHaveLength(1));

    // The platform's own order id, as its stream reports the order.
    await page.keyboard.press("o");
    const row = page.locator('[data-view="orders"] tbody tr', { hasText: "187.35" });
    await row.locator("td", { hasText: "WORKING" }).waitFor();
    expect(await row.locator("td").first().innerText()).toBe("AAPL");
    await row.getByRole("button", { name: "Cancel" }).click();
    await eventually(() => expect(p.to("/api/orders/cancel")).toHaveLength(1));
    expect(p.to("/api/orders/cancel")[0].query).toEqual({ accountId: "PAPER-1", orderChainId: "9001" });
    await row.locator("td", { hasText: "CANCELLED" }).waitFor();
    expect(await row.getByRole("button", { name: "Cancel" }).count()).toBe(0);
    // The order the account held before is untouched.
    const earlier = page.locator('[data-view="orders"] tbody tr', { hasText: "AAPL" }).filter({ hasNotText: "187.35" });
    await earlier.locator("td", { hasText: "WORKING" }).waitFor();
  });

  // A hedging account: AAPL long 100 under PC-A and short 50 under PC-B.
  const hedged = [
    { uid: "a", symbol: "AAPL", quantity: 100, costBasis: 180, positionKey: { instrumentId: 7, positionCode: "PC-A" } },
    { uid: "b", symbol: "AAPL", quantity: -50, costBasis: 190, positionKey: { instrumentId: 7, positionCode: "PC-B" } },
  ];

  it("closes the position of the row whose X was pressed, on an account holding two in one symbol", async () => {
    const { page, platform: p } = await startTrading([["POSITIONS", hedged], ["ORDERS", []]], null, null, { hedging: true });
    await connect(page);
    await page.keyboard.press("o");
    const rows = page.locator('[data-view="positions"] tbody tr');
    await eventually(async () => expect(await rows.count()).toBe(2));
    await rows.filter({ hasText: "-50" }).getByRole("button", { name: "X" }).click();
    await eventually(() => expect(p.to("/api/orders/single")).toHaveLength(1));
    const body = JSON.parse(p.to("/api/orders/single")[0].body) as Record<string, unknown>;
    expect(body).toMatchObject({
      orderSide: "BUY",
      orderType: "MARKET",
      quantity: 50,
      legs: [expect.objectContaining({ symbol: "AAPL", positionEffect: "CLOSING", positionCode: "PC-B" })],
    });
    // The platform filled it: the long is all that is left.
    await eventually(async () => expect(await rows.allInnerTexts()).toEqual([expect.stringMatching(/^AAPL\s+100\s/)]));
    expect(p.to("/api/orders/single")).toHaveLength(1);
  });

  it("a double click on X closes the position once, shown as closing until the platform fills it", async () => {
    const { page, platform: p, backend } = await startTrading(
      [["POSITIONS", [hedged[0]]], ["ORDERS", []], "hold"], null, null, { hedging: true });
    await connect(page);
    await orderBar(page, "AAPL");
    await page.keyboard.press("o");
    const row = page.locator('[data-view="positions"] tbody tr', { hasText: "AAPL" });
    await row.getByRole("button", { name: "X" }).dblclick();
    await drained(page, backend);
    expect(backend.callsOf("close_symbol_position").map((c) => c.args)).toEqual([
      { symbol: "AAPL", fraction: 1, price: null, positionCode: "PC-A", accountId: "PAPER-1" },
    ]);
    await eventually(() => expect(p.to("/api/orders/single")).toHaveLength(1));
    // The stream is held: the platform has filled the close and not yet said so.
    await row.locator(".tbl-closing", { hasText: "closing" }).waitFor();
    expect(await row.getByRole("button", { name: "X" }).count()).toBe(0);
    await page.keyboard.press("Shift+KeyX");
    await page.locator("[data-view=status-bar]", { hasText: "Close of AAPL already sent" }).waitFor();
    p.release();
    await page.locator('[data-view="positions"] tbody', { hasText: "No positions" }).waitFor();
    await drained(page, backend);
    expect(backend.callsOf("close_symbol_position")).toHaveLength(1);
    expect(p.to("/api/orders/single")).toHaveLength(1);
  });

  /** The long position's row and the middle of its X, where every click of a test lands. */
  async function xPoint(page: Page) {
    await page.keyboard.press("o");
    const row = page.locator('[data-view="positions"] tbody tr', { hasText: "AAPL" });
    const box = await row.getByRole("button", { name: "X" }).boundingBox();
    expect(box).not.toBeNull();
    return { row, x: box!.x + box!.width / 2, y: box!.y + box!.height / 2 };
  }

  it("a close filled in part stays the one close of its position until the rest fills", async () => {
    const { page, platform: p, backend } = await startTrading(
      [["POSITIONS", [hedged[0]]], ["ORDERS", []]], null, null, { hedging: true, partFill: 0.4 });
    await connect(page);
    const { row, x, y } = await xPoint(page);
    await page.mouse.click(x, y);
    // 40 of 100 sold; the close works on for the rest.
    await row.locator("td:nth-child(2)", { hasText: /^60$/ }).waitFor();
    await row.locator(".tbl-closing", { hasText: "closing" }).waitFor();
    await page.mouse.dblclick(x, y);
    await drained(page, backend);
    expect(backend.callsOf("close_symbol_position")).toHaveLength(1);
    p.fillRest();
    await page.locator('[data-view="positions"] tbody', { hasText: "No positions" }).waitFor();
    expect(p.to("/api/orders/single")).toHaveLength(1);
  });

  it("a close whose answer was lost stays under way until the platform lists it, filled", async () => {
    const { page, platform: p, backend } = await startTrading(
      [["POSITIONS", [hedged[0]]], ["ORDERS", []]], null, null, { hedging: true, lostAnswers: 1 });
    await connect(page);
    const { row, x, y } = await xPoint(page);
    await page.mouse.click(x, y);
    await page.locator("[data-view=status-bar]", { hasText: "answer was lost" }).waitFor();
    await row.locator(".tbl-closing", { hasText: "closing" }).waitFor();
    await page.mouse.dblclick(x, y);
    await drained(page, backend);
    expect(backend.callsOf("close_symbol_position")).toHaveLength(1);
    // The platform had taken it all along.
    p.takeLostOrders();
    await page.locator('[data-view="positions"] tbody', { hasText: "No positions" }).waitFor();
    expect(p.to("/api/orders/single")).toHaveLength(1);
  });

  it("a close the platform rejects and leaves out of its list lets the position be closed again", async () => {
    const { page, platform: p } = await startTrading(
      [["POSITIONS", [hedged[0]]], ["ORDERS", []]], null, null, { hedging: true, rejectedOrders: 1 });
    await connect(page);
    const { row, x, y } = await xPoint(page);
    await page.mouse.click(x, y);
    await eventually(() => expect(p.to("/api/orders/single")).toHaveLength(1));
    await row.locator("td:nth-child(2)", { hasText: /^100$/ }).waitFor();
    await row.getByRole("button", { name: "X" }).waitFor();
    // Aimed at afresh: an X that comes back under a resting pointer takes no click at once.
    await page.mouse.move(x, y + 40);
    await page.mouse.move(x, y);
    await page.mouse.click(x, y);
    await page.locator('[data-view="positions"] tbody', { hasText: "No positions" }).waitFor();
    expect(p.to("/api/orders/single")).toHaveLength(2);
  });

  it.each([
    { window: "main", path: null },
    { window: "positions", path: "?view=detached" },
  ])("in the $window window the first row's X double- and triple-clicked closes that position alone", async ({ path }) => {
    const { page, platform: p, harness: h, backend } = await startTrading(
      [
        ["POSITIONS", [
          { uid: "f", symbol: "ALFA", quantity: 300, positionKey: { instrumentId: 9, positionCode: "PC-F" } },
          { uid: "a", symbol: "AAPL", quantity: 100, positionKey: { instrumentId: 7, positionCode: "PC-A" } },
        ]],
        ["ORDERS", []],
      ],
      path,
    );
    await showTables(page, h, path);
    const rows = page.locator('[data-view="positions"] tbody tr');
    await eventually(async () => expect(await rows.count()).toBe(2));
    const box = await rows.filter({ hasText: "ALFA" }).getByRole("button", { name: "X" }).boundingBox();
    expect(box).not.toBeNull();
    const [x, y] = [box!.x + box!.width / 2, box!.y + box!.height / 2];
    await page.mouse.click(x, y);
    // The platform fills the close at once: ALFA's row goes and AAPL's X comes under the pointer
    // before the rest of the double or triple click.
    await eventually(async () => expect(await rows.allInnerTexts()).toEqual([expect.stringMatching(/^AAPL/)]));
    for (const count of [2, 3]) {
      await page.mouse.down({ clickCount: count });
      await page.mouse.up({ clickCount: count });
    }
    await drained(page, backend);
    expect(backend.callsOf("close_symbol_position").map((c) => c.args.positionCode)).toEqual(["PC-F"]);
    expect(p.to("/api/orders/single")).toHaveLength(1);
    expect(await rows.filter({ hasText: "AAPL" }).getByRole("button", { name: "X" }).count()).toBe(1);
  });

  it("Send double- and triple-clicked sends one order to the platform each time", async () => {
    const { page, platform: p, backend } = await startTrading();
    await connect(page);
    const bar = await orderBar(page, "AAPL");
    await bar.locator("input.qty").fill("25");
    await bar.locator("input.price.limit").fill("187.35");
    await bar.locator("button.send").dblclick();
    await bar.locator("button.send").click({ clickCount: 3 });
    await drained(page, backend);
    expect(backend.callsOf("place_order")).toHaveLength(2);
    await eventually(() => expect(p.to("/api/orders/single")).toHaveLength(2));
  });

  it.each([
    { window: "main", path: null },
    { window: "positions", path: "?view=detached" },
  ])("in the $window window a double click on the older order's Cancel cancels that order alone", async ({ path }) => {
    const working = (id: string, price: number, at: string) => ({
      orderId: id, orderChainId: id, status: "WORKING", side: "BUY", type: "LIMIT", instrument: "AAPL", quantity: 10,
      limitPrice: price, issueTime: at, transactionTime: at,
      legs: [{ instrument: "AAPL", positionEffect: "OPENING" }],
    });
    const { page, platform: p, harness: h, backend } = await startTrading(
      [["POSITIONS", []], ["ORDERS", [working("601", 180.1, "2026-01-05T14:30:00.000Z"), working("602", 180.2, "2026-01-05T14:31:00.000Z")]]],
      path,
    );
    await showTables(page, h, path);
    const rows = page.locator('[data-view="orders"] tbody tr');
    await eventually(async () => expect(await rows.count()).toBe(2));
    const older = rows.filter({ hasText: "180.10" });
    const box = await older.getByRole("button", { name: "Cancel" }).boundingBox();
    expect(box).not.toBeNull();
    const [x, y] = [box!.x + box!.width / 2, box!.y + box!.height / 2];
    // The second click comes once the platform has reported the first: the row under the pointer is
    // still the one cancelled.
    await page.mouse.click(x, y);
    await older.locator("td", { hasText: "CANCELLED" }).waitFor();
    await page.mouse.click(x, y, { clickCount: 2 });
    await drained(page, backend);
    expect(backend.callsOf("cancel_order").map((c) => c.args.orderChainId)).toEqual(["601"]);
    expect(p.to("/api/orders/cancel").map((r) => r.query.orderChainId)).toEqual(["601"]);
    await rows.filter({ hasText: "180.20" }).locator("td", { hasText: "WORKING" }).waitFor();
    expect(await rows.filter({ hasText: "180.20" }).getByRole("button", { name: "Cancel" }).count()).toBe(1);

    // A new order goes on top and pushes 602's Cancel under the pointer, between the clicks of a
    // double or triple click.
    await okOf(h.call("place_order", { symbol: "AAPL", side: "BUY", orderType: "LIMIT", quantity: 10, price: 180.3, stopPrice: null, tif: "DAY", accountId: "PAPER-1" }));
    await eventually(async () => expect(await rows.count()).toBe(3));
    expect(await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest("tr")?.textContent, [x, y])).toContain("180.20");
    for (const count of [2, 3]) {
      await page.mouse.down({ clickCount: count });
      await page.mouse.up({ clickCount: count });
    }
    await drained(page, backend);
    expect(p.to("/api/orders/cancel").map((r) => r.query.orderChainId)).toEqual(["601"]);
  });

  it("requests a short locate in the locate window, shows the stream's quote and accepts it", async () => {
    const pending = { orderId: 77, symbol: "GME", requestedQuantity: 300, state: "PRICE_INQUIRED", createdTime: 1000 };
    const quote = { id: "77", symbol: "GME", status: "QUOTED", availableQuantity: 300, rate: 0.0125, createdTime: 1000 };
    const { page, platform: p, harness: h } = await startTrading(
      ["hold", ["SHORT_LOCATE_ORDER", [pending]], ["SHORT_LOCATE_QUOTE", quote]],
      "?view=locator",
    );
    await okOf(h.call("connect_broker", {}));
    await page.locator(".form input.symbol").fill("gme");
    await page.locator(".form input.qty").fill("300");
    await page.locator(".form button.request:enabled").click();
    await eventually(() => expect(p.to("/api/shortlocate/issue")).toHaveLength(1));
    expect(p.to("/api/shortlocate/issue")[0].query).toEqual({ accountId: "PAPER-1", symbol: "GME", quantity: "300" });

    // Nothing to accept until the platform quotes on its stream.
    const row = page.locator('.req[data-id="77"]');
    expect(await page.locator("button.accept").count()).toBe(0);
    p.release();
    await row.locator(".c-status", { hasText: "QUOTED" }).waitFor();
    expect(await row.locator(".c-rate").innerText()).toBe("0.0125");
    await row.locator("button.accept").click();
    await eventually(() => expect(p.to("/api/shortlocate/accept")).toHaveLength(1));
    expect(p.to("/api/shortlocate/accept")[0].query).toEqual({ accountId: "PAPER-1", shortLocateOrderId: "77" });
    expect(p.to("/api/shortlocate/decline")).toHaveLength(0);
  });
});

/** Stops the test session's Secret Service, as a keyring that no longer answers; resume() lets it go on. */
function stopKeyring(): { resume: () => void } {
  const reply = execFileSync("dbus-send", [
    "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
    "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets",
  ]).toString();
  const pid = Number(/uint32 (\d+)/.exec(reply)?.[1]);
  if (!(pid > 0)) throw new Error(`no Secret Service on the session bus: ${reply}`);
  process.kill(pid, "SIGSTOP");
  let stopped = true;
  return {
    resume: () => {
      if (stopped) process.kill(pid, "SIGCONT");
      stopped = false;
    },
  };
}

describe.skipIf(!runnable)("a symbol change", () => {
  it("waiting on a stopped keyring says so, sends no order, and when it fails says why with the field on the symbol shown", async () => {
    // Market data from a server whose key is in the keyring; none listens there, so AAPL shows
    // without depth, traded through the broker.
    const { page, platform: p, backend } = await startTrading([], null, null, {}, {
      env: { KX_HARNESS_KEYRING_LIMIT_MS: "3000" },
      l2: { marketDataSource: "server", protocol: "ws", remote: "ws://127.0.0.1:9/ws", apiKey: "md-key" },
    });
    await connect(page);
    const field = page.locator(".toolbar input.symbol");
    const bar = await orderBar(page, "AAPL");
    const status = page.locator("[data-view=status-bar]");
    const keyring = stopKeyring();
    try {
      await field.fill("alfa");
      await field.press("Enter");
      await status.getByText("Symbol change to ALFA under way", { exact: true }).waitFor();
      await page.keyboard.press("Shift+Digit1");
      await status.getByText("Symbol change to ALFA under way: order not sent").waitFor();
      await bar.locator("button.send").click();
      await bar.locator(".status", { hasText: "Error: Symbol change to ALFA under way: order not sent" }).waitFor();
      // Within the keyring's limit the change fails, and says why.
      await status.getByText(/Symbol change to ALFA failed: .*keyring did not answer/).waitFor();
    } finally {
      keyring.resume();
    }
    expect(await field.inputValue()).toBe("");
    expect(await field.getAttribute("placeholder")).toBe("AAPL");
    await bar.locator(".symbol", { hasText: "AAPL" }).waitFor();
    await drained(page, backend);
    expect(backend.callsOf("place_order")).toHaveLength(0);
    expect(p.to("/api/orders/single")).toHaveLength(0);
  });
});

describe.skipIf(!runnable)("what an order's row says, as the platform reports it", () => {
  const ordersTable = (page: Page) => page.locator('[data-view="orders"] tbody tr');
  /** The cells of the order row whose Qty cell reads `qty` exactly. */
  const rowOf = (page: Page, qty: string) => ordersTable(page).filter({ has: page.locator("td:nth-child(4)", { hasText: new RegExp(`^${qty}$`) }) });
  const cell = (row: ReturnType<typeof rowOf>, column: number) => row.locator(`td:nth-child(${column})`);

  it("a close keeps its P&L once the position it closed is flat", async () => {
    // 152 AAPL held before the day's orders at 187.15; the platform fills market orders at 187.45.
    const { page, platform: p } = await startTrading([
      ["POSITIONS", [{ uid: "pos-A", symbol: "AAPL", quantity: 152, costBasis: 187.15, positionKey: { instrumentId: 7, positionCode: "PC-A" } }]],
      ["ORDERS", []],
    ]);
    await connect(page);
    await page.keyboard.press("o");
    const bar = await orderBar(page, "AAPL");
    await bar.locator("button.side.sell").click();
    await bar.locator("select.type").selectOption("MARKET");
    for (const [i, qty] of ["151", "1"].entries()) {
      await bar.locator("input.qty").fill(qty);
      await bar.locator("button.send").click();
      await eventually(() => expect(p.to("/api/orders/single")).toHaveLength(i + 1));
      await cell(rowOf(page, qty), 5).getByText("FILLED").waitFor();
    }
    await page.locator('[data-view="positions"] tbody td', { hasText: "No positions" }).waitFor();
    expect(await cell(rowOf(page, "151"), 8).innerText()).toBe("+45.30");
    expect(await cell(rowOf(page, "1"), 8).innerText()).toBe("+0.30");
  });

  it("a part-filled order says how much of it filled beside its fill price", async () => {
    const { page } = await startTrading([
      [
        "ORDERS",
        [
          { orderId: 701, orderChainId: 701, status: "CANCELLED", side: "BUY", type: "LIMIT", instrument: "MSFT", quantity: 10,
            filledQuantity: 4, averagePrice: 410.25, limitPrice: 410.5, transactionTime: "2026-12-14T15:00:00.000Z" },
        ],
      ],
    ]);
    await connect(page);
    await page.keyboard.press("o");
    const row = ordersTable(page).filter({ hasText: "MSFT" });
    await row.waitFor();
    expect(await cell(row, 4).innerText()).toBe("10");
    expect(await cell(row, 5).innerText()).toBe("CANCELLED\n4/10 filled");
    expect(await cell(row, 7).innerText()).toBe("410.25");
  });

  it("each rejected order shows the reason the platform gave for it, not another order's of its symbol", async () => {
    const rejected = (id: number, side: string, quantity: number) => ({
      orderId: id, orderChainId: id, orderCode: `OC-${id}`, status: "REJECTED", side, type: "LIMIT", instrument: "AAPL",
      quantity, limitPrice: 187.3, transactionTime: `2026-12-14T15:0${id % 10}:00.000Z`,
    });
    const notice = (id: number, reason: string) => [
      { messageCategory: "TRADE_LOG", messageType: "ORDER",
        parametersTO: { orderKey: `OC-${id}`, symbol: "AAPL", orderStatus: "REJECTED", rejectReason: reason } },
    ];
    const { page } = await startTrading([
      ["ORDERS", [rejected(61, "BUY", 10), rejected(62, "SELL", 5)]],
      ["MESSAGE", notice(61, "Insufficient buying power")],
      ["MESSAGE", notice(62, "Short sale not allowed: no locate")],
    ]);
    await connect(page);
    await page.keyboard.press("o");
    const reasonOf = (side: string) => ordersTable(page).filter({ hasText: side }).locator(".tbl-reason");
    await reasonOf("SELL").getByText("Short sale not allowed: no locate").waitFor();
    await reasonOf("BUY").getByText("Insufficient buying power").waitFor();
  });

  it("after a switch the platform makes itself, the tables say the new account's lists are on their way", async () => {
    const { page, platform: p, harness: h } = await startTrading(["hold", ["ACCOUNT_SWITCHED", { accountId: "LIVE-1" }]]);
    const config = (await okOf(h.call("get_config", {}))) as Record<string, unknown>;
    await okOf(h.call("save_config", { config: { ...config, allow_live: true } }));
    await connect(page);
    await page.keyboard.press("o");
    await ordersTable(page).filter({ hasText: "AAPL" }).waitFor();
    p.release();
    await eventually(async () => expect(await page.locator(".toolbar select.account").inputValue()).toBe("LIVE-1"));
    // The platform has not sent LIVE-1's positions and orders: nothing says the account holds none.
    await page.locator('[data-view="positions"] tbody td', { hasText: "Loading positions..." }).waitFor();
    await ordersTable(page).getByText("Loading orders...").waitFor();
    expect(await page.locator('[data-view="positions"], [data-view="orders"]').getByText(/^No (positions|orders)$/).count()).toBe(0);
  });
});
