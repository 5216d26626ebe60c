import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emit, Refusal, ScriptedBackend } from "./backend";
import { eventually, usePages } from "./browser";

const pages = usePages({
  beforeAll,
  afterAll,
  afterEach,
  expectNoPolicyErrors: (errors) => expect(errors).toEqual([]),
});

const ACCOUNTS = [
  { id: "1001", accountCode: "LIVE1", paperMoney: false },
  { id: "1002", accountCode: "DEMO2", paperMoney: true },
];

function snapshot(metrics: Record<string, number | null> | null, accounts = ACCOUNTS) {
  return {
    current_account: accounts[0],
    accounts,
    metrics,
    positions: [],
    orders: [],
    instruments: [],
    prices: {},
    connected: true,
    status: "Connected",
    short_locate_requests: [],
  };
}

async function connect(page: Page, state = snapshot(null)) {
  await emit(page, "connection-status", { connected: true, account: "1001", status: "Connected" });
  await emit(page, "state-update", { state });
  await page.locator(".toolbar button.connect", { hasText: "Disconnect" }).waitFor();
}

async function watchSymbol(page: Page, symbol: string) {
  await emit(page, "l2-connection-status", { connected: true, symbol, protocol: "quic", level: "l2" });
}

describe("connect button", () => {
  it("connects with the broker's label, busy until the answer, and shows a failure", async () => {
    const backend = new ScriptedBackend().answer("get_config", () => ({ broker_type: "ibkr" })).hold("connect_broker");
    const { page } = await pages.start(backend);
    const button = page.locator(".toolbar button.connect");
    await page.locator(".toolbar button.connect", { hasText: "Connect IBKR" }).waitFor();
    await button.click();
    await page.locator(".toolbar button.connect:disabled", { hasText: "..." }).waitFor();
    expect(await page.locator(".toolbar .status").textContent()).toBe("Connecting...");
    backend.answer("connect_broker", () => new Refusal("Connection failed: bad login"));
    backend.release("connect_broker");
    await page.locator(".toolbar .status.error", { hasText: "Error: Connection failed: bad login" }).waitFor();
    expect(await button.isEnabled()).toBe(true);
    expect(backend.callsOf("connect_broker")).toHaveLength(1);
  });

  it.each([
    [{ broker_type: "dxtrade" }, "Connect dxTrade"],
    [{ broker_type: "paper-sim" }, "Connect paper-sim"],
    [{}, "Connect Broker"],
    [new Refusal("no config"), "Connect Broker"],
  ])("get_config answering %j labels it %s", async (config, label) => {
    const { page } = await pages.start(new ScriptedBackend().answer("get_config", () => config));
    await page.locator(".toolbar button.connect", { hasText: label }).waitFor();
  });

  it("disconnects while connected", async () => {
    const backend = new ScriptedBackend();
    const { page } = await pages.start(backend);
    await connect(page);
    await page.locator(".toolbar button.connect").click();
    await eventually(() => expect(backend.names()).toContain("disconnect_broker"));
    expect(backend.names()).not.toContain("connect_broker");
  });

  // A platform takes seconds to let go: meanwhile the screen says so, and never "Connected".
  it.each([
    ["ends", null, "Disconnected"],
    ["fails", new Refusal("Not connected"), "Connected"],
  ])("says it is disconnecting until the disconnect %s", async (_n, refusal, after) => {
    const backend = new ScriptedBackend().hold("disconnect_broker");
    if (refusal) backend.answer("disconnect_broker", () => refusal);
    const { page } = await pages.start(backend);
    await connect(page);
    await page.locator(".toolbar button.connect").click();
    await page.locator(".toolbar .status", { hasText: "Disconnecting..." }).waitFor();
    await page.locator(".toolbar button.connect:disabled", { hasText: "..." }).waitFor();
    expect(await page.locator(".toolbar .status.connected").count()).toBe(0);
    if (!refusal) await emit(page, "connection-status", { connected: false, account: null, status: "Disconnected" });
    backend.release("disconnect_broker");
    await page.locator(".toolbar .status", { hasText: new RegExp(`^${after}$`) }).waitFor();
    await page.locator(".toolbar button.connect:enabled").waitFor();
    expect(backend.callsOf("disconnect_broker")).toHaveLength(1);
  });
});

describe("account choice", () => {
  it("is offered between two accounts, marking the paper one", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    await connect(page, snapshot(null, ACCOUNTS.slice(0, 1)));
    expect(await page.locator(".toolbar select.account").count()).toBe(0);
    await emit(page, "state-update", { state: snapshot(null) });
    const select = page.locator(".toolbar select.account");
    await select.waitFor();
    expect(await select.locator("option").allTextContents()).toEqual(["LIVE1", "DEMO2 (paper)"]);
    expect(await select.inputValue()).toBe("1001");
  });

  it("a switch that succeeds asks for the locates; a refused one goes back and says why", async () => {
    const backend = new ScriptedBackend();
    const { page } = await pages.start(backend);
    await connect(page);
    const select = page.locator(".toolbar select.account");
    await select.selectOption("1002");
    // The locates are asked for again once the switch has answered.
    await eventually(() => {
      const names = backend.names();
      expect(names.lastIndexOf("get_short_locate_requests")).toBeGreaterThan(names.indexOf("switch_account"));
    });
    expect(backend.callsOf("switch_account")[0].args).toEqual({ accountId: "1002" });
    await emit(page, "connection-status", { connected: true, account: "1002", status: "Connected" });
    await eventually(async () => expect(await select.inputValue()).toBe("1002"));

    backend.answer("switch_account", () => new Refusal("Switching to a live account is not allowed"));
    await select.selectOption("1001");
    await page.locator(".toolbar .status.error", { hasText: "Error: Switching to a live account is not allowed" }).waitFor();
    expect(await select.inputValue()).toBe("1002");
  });
});

describe("symbol entry", () => {
  it("connects the trimmed, upper-cased symbol, empties the field and shows the borrow status", async () => {
    const backend = new ScriptedBackend().answer("search_symbol", () => ({
      borrow_status: "HTB",
      description: "Apple",
      symbol: "AAPL",
    }));
    const { page } = await pages.start(backend);
    await connect(page);
    const field = page.locator(".toolbar input.symbol");
    await field.fill("   ");
    await field.press("Enter");
    await field.fill("  aapl ");
    await field.press("Enter");
    await eventually(() => expect(backend.callsOf("connect_symbol").map((c) => c.args)).toEqual([{ symbol: "AAPL" }]));
    await eventually(async () => expect(await field.inputValue()).toBe(""));
    await page.locator(".toolbar .borrow.htb", { hasText: "HTB" }).waitFor();
    expect(backend.callsOf("search_symbol")[0].args).toEqual({ query: "AAPL" });
    await watchSymbol(page, "AAPL");
    await page.locator(".toolbar .dot.ok").waitFor();
    expect(await page.locator(".toolbar .protocol").textContent()).toBe("QUIC");
    expect(await page.locator(".toolbar .level.l2").textContent()).toBe("L2");
    expect(await field.getAttribute("placeholder")).toBe("AAPL");
  });

  it("a failed connect says why, turns the dot to the error colour and leaves the field to the symbol shown", async () => {
    const backend = new ScriptedBackend().answer("connect_symbol", () => new Refusal("Market data not configured"));
    const { page } = await pages.start(backend);
    const field = page.locator(".toolbar input.symbol");
    await field.fill("zzz");
    await field.press("Enter");
    await page.locator(".toolbar .dot.error").waitFor();
    expect(await page.locator(".toolbar .dot").getAttribute("title")).toBe("Error: Market data not configured");
    await page.locator("[data-view=status-bar]", { hasText: "Error: Symbol change to ZZZ failed: Market data not configured" }).waitFor();
    expect(await field.inputValue()).toBe("");
    // Not connected to the broker: no search goes out.
    expect(backend.names()).not.toContain("search_symbol");
  });
});

describe("metrics bar", () => {
  it("shows the account's figures, buying power falling back to the available funds", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    expect(await page.locator('[data-testid="metrics-bar"]').count()).toBe(0);
    await connect(page, snapshot({ equity: 25000.5, availableFunds: 1234, openPl: -12.5, dayClosedPl: null }));
    const values = page.locator('[data-testid="metrics-bar"] .value');
    await values.first().waitFor();
    expect(await page.locator('[data-testid="metrics-bar"] .label').allTextContents()).toEqual([
      "Equity",
      "BP",
      "Open P&L",
      "Day RPL",
    ]);
    expect(await values.allTextContents()).toEqual(["25000.50", "1234.00", "-12.50", "--"]);
    expect(await values.evaluateAll((els) => els.map((e) => e.className.replace(/svelte-\S+/g, "").trim()))).toEqual([
      "value",
      "value",
      "value negative",
      "value",
    ]);
  });
});

describe("order bar", () => {
  async function ready(backend: ScriptedBackend) {
    const opened = await pages.start(backend);
    await connect(opened.page);
    await watchSymbol(opened.page, "abc");
    await opened.page.locator('[data-testid="order-bar"] .symbol', { hasText: "ABC" }).waitFor();
    return opened;
  }

  it("sends the order as built, and clears Sent two seconds later", async () => {
    const backend = new ScriptedBackend();
    const { page } = await ready(backend);
    const bar = page.locator('[data-testid="order-bar"]');
    await bar.locator("button.sell").click();
    await bar.locator("input.qty").fill("100");
    await bar.locator("input.limit").fill("12.34");
    await bar.locator("select.tif").selectOption("GTC");
    const clickedAt = Date.now();
    await bar.locator("button.send").click();
    await bar.locator(".status", { hasText: "Sent" }).waitFor();
    expect(backend.callsOf("place_order").map((c) => c.args)).toEqual([
      { symbol: "ABC", side: "SELL", orderType: "LIMIT", quantity: 100, price: 12.34, stopPrice: null, tif: "GTC", accountId: "1001" },
    ]);
    await bar.locator(".status").waitFor({ state: "detached" });
    // The clearing timer starts after the click, so its two seconds are all behind us.
    expect(Date.now() - clickedAt).toBeGreaterThanOrEqual(1900);
    // The fields keep their values for the next order.
    expect(await bar.locator("input.limit").inputValue()).toBe("12.34");
  });

  it.each([
    ["dxtrade", "Connect dxTrade", ["DAY", "GTC", "GTX", "IOC"]],
    ["ibkr", "Connect IBKR", ["DAY", "GTC", "IOC"]],
  ])("offers the times in force a %s session carries", async (broker, label, tifs) => {
    const backend = new ScriptedBackend().answer("get_config", () => ({ broker_type: broker }));
    const { page } = await pages.start(backend);
    await page.locator(".toolbar button.connect", { hasText: label }).waitFor();
    await connect(page);
    await watchSymbol(page, "abc");
    const bar = page.locator('[data-testid="order-bar"]');
    await bar.locator(".symbol", { hasText: "ABC" }).waitFor();
    expect(await bar.locator("select.tif option").allTextContents()).toEqual(tifs);
    await bar.locator("select.tif").selectOption("IOC");
    await bar.locator("input.limit").fill("12.34");
    await bar.locator("button.send").click();
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(1));
    expect(backend.callsOf("place_order")[0].args.tif).toBe("IOC");
  });

  it.each([
    ["", "Error: Enter a limit price"],
    ["0", "Error: Enter a limit price"],
  ])("refuses a limit order with price %j in the page", async (price, message) => {
    const backend = new ScriptedBackend();
    const { page } = await ready(backend);
    const bar = page.locator('[data-testid="order-bar"]');
    await bar.locator("input.limit").fill(price);
    await bar.locator("button.send").click();
    await bar.locator(".status", { hasText: message }).waitFor();
    expect(backend.names()).not.toContain("place_order");
  });

  it("a market order hides the price and sends none; a stop order sends its stop", async () => {
    const backend = new ScriptedBackend();
    const { page } = await ready(backend);
    const bar = page.locator('[data-testid="order-bar"]');
    await bar.locator("input.limit").fill("9.99");
    await bar.locator("select.type").selectOption("MARKET");
    expect(await bar.locator("input.limit").isVisible()).toBe(false);
    await bar.locator("button.send").click();
    await bar.locator("select.type").selectOption("STOP_MARKET");
    await bar.locator("input.stop").fill("8.5");
    await bar.locator("button.send").click();
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(2));
    expect(backend.callsOf("place_order").map((c) => [c.args.orderType, c.args.price, c.args.stopPrice])).toEqual([
      ["MARKET", null, null],
      ["STOP_MARKET", null, 8.5],
    ]);
    expect(await bar.locator("select.type option").allTextContents()).toEqual(["LMT", "MKT", "STP", "STP LMT"]);
  });

  it("shows the back end's refusal", async () => {
    const backend = new ScriptedBackend().answer("place_order", () => new Refusal("Not connected"));
    const { page } = await ready(backend);
    const bar = page.locator('[data-testid="order-bar"]');
    await bar.locator("input.limit").fill("10");
    await bar.locator("button.send").click();
    await bar.locator(".status", { hasText: "Error: Not connected" }).waitFor();
  });

  // Each field is read as typed: what is wrong shows while typing, in the trader's words, and no
  // such order reaches the back end.
  it.each([
    ["input.qty", "abc", "Error: Quantity must be a whole number of shares, 1 or more"],
    ["input.qty", "0.5", "Error: Quantity must be a whole number of shares, 1 or more"],
    ["input.qty", "", "Error: Enter a quantity"],
    ["input.limit", "187,43", "Error: Limit price 187,43: write decimals with a point (187.43)"],
    ["input.limit", "12..5", "Error: Limit price must be a positive number, such as 187.43"],
  ])("%s holding %j says %j and sends nothing", async (field, text, message) => {
    const backend = new ScriptedBackend();
    const { page } = await ready(backend);
    const bar = page.locator('[data-testid="order-bar"]');
    await bar.locator("input.limit").fill("10");
    await bar.locator(field).fill(text);
    // Empty is only wrong once the order is sent; a wrong text is shown before.
    if (text !== "") await bar.locator(".status", { hasText: message }).waitFor();
    await bar.locator("button.send").click();
    await bar.locator(".status", { hasText: message }).waitFor();
    expect(backend.names()).not.toContain("place_order");
    // Mended, the field sends.
    await bar.locator(field).fill(field === "input.qty" ? "5" : "187.43");
    await bar.locator("button.send").click();
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(1));
    expect(backend.callsOf("place_order")[0].args.quantity).toBe(field === "input.qty" ? 5 : 1);
  });

  it("keeps Send in its place whatever the order type", async () => {
    const backend = new ScriptedBackend();
    const { page } = await ready(backend);
    const bar = page.locator('[data-testid="order-bar"]');
    const place = async () => {
      const box = await bar.locator("button.send").boundingBox();
      return box ? [Math.round(box.x), Math.round(box.width)] : null;
    };
    const first = await place();
    expect(first).not.toBeNull();
    for (const type of ["MARKET", "STOP_MARKET", "STOP_LIMIT", "LIMIT"]) {
      await bar.locator("select.type").selectOption(type);
      expect(await place(), type).toEqual(first);
    }
    // The hidden field takes no keys: Tab from the quantity goes to the price of a limit order.
    await bar.locator("select.type").selectOption("LIMIT");
    await bar.locator("input.qty").focus();
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.className ?? "")).toContain("limit");
  });

  it("empties both prices when the symbol changes, so a price typed for one symbol never trades another", async () => {
    const backend = new ScriptedBackend();
    const { page } = await ready(backend);
    const bar = page.locator('[data-testid="order-bar"]');
    await bar.locator("select.type").selectOption("STOP_LIMIT");
    await bar.locator("input.limit").fill("187.40");
    await bar.locator("input.stop").fill("187.50");
    await watchSymbol(page, "pnny");
    await bar.locator(".symbol", { hasText: "PNNY" }).waitFor();
    expect([await bar.locator("input.limit").inputValue(), await bar.locator("input.stop").inputValue()]).toEqual(["", ""]);
    await bar.locator("button.send").click();
    await bar.locator(".status", { hasText: "Error: Enter a limit price" }).waitFor();
    expect(backend.names()).not.toContain("place_order");
    // The same symbol announced again keeps what was typed for it.
    await bar.locator("input.limit").fill("0.4524");
    await bar.locator("input.stop").fill("0.4530");
    await watchSymbol(page, "PNNY");
    await bar.locator("button.send").click();
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(1));
    expect(backend.callsOf("place_order")[0].args).toMatchObject({ symbol: "PNNY", price: 0.4524, stopPrice: 0.453 });
  });

  it.each([
    ["PNNY", 0.0001, "0.45215", "0.4521"],
    ["ALFA", 0.01, "187.405", "187.41"],
  ])("refuses a %s price finer than its increment %s, naming the increment", async (symbol, increment, fine, onStep) => {
    const backend = new ScriptedBackend();
    const { page } = await pages.start(backend);
    await connect(page, { ...snapshot(null), instruments: [{ symbol, priceIncrement: increment }] } as ReturnType<typeof snapshot>);
    await watchSymbol(page, symbol);
    const bar = page.locator('[data-testid="order-bar"]');
    await bar.locator(".symbol", { hasText: symbol }).waitFor();
    await bar.locator("input.limit").fill(fine);
    const message = `Error: Limit price ${fine} is finer than the price increment ${increment}`;
    await bar.locator(".status", { hasText: message }).waitFor();
    await bar.locator("button.send").click();
    await bar.locator(".status", { hasText: message }).waitFor();
    expect(backend.names()).not.toContain("place_order");
    await bar.locator("input.limit").fill(onStep);
    await bar.locator("button.send").click();
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(1));
    expect(backend.callsOf("place_order")[0].args).toMatchObject({ symbol, price: Number(onStep) });
  });

  it("without a symbol shows a dash and sends nothing", async () => {
    const backend = new ScriptedBackend();
    const { page } = await pages.start(backend);
    await connect(page);
    const bar = page.locator('[data-testid="order-bar"]');
    expect(await bar.locator(".symbol").textContent()).toBe("—");
    await bar.locator("input.limit").fill("10");
    await bar.locator("button.send").click();
    expect(await bar.locator(".status").count()).toBe(0);
    expect(backend.names()).not.toContain("place_order");
  });
});
