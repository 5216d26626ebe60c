// Orders from the page's buttons with real clicks and key presses: one click sends one order, keys
// after it send nothing unless the hotkey table binds them, and closes go out on the tick.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { DEFAULT_BINDINGS } from "../src/lib/testing/bindings";
import { drained, emit, ScriptedBackend } from "./backend";
import { eventually } from "./browser";
import { pagePerTest, pastOverview } from "./session";

const open = pagePerTest();

const snapshot = (positions: unknown[], orders: unknown[], instruments: unknown[] = []) => ({
  state: {
    current_account: { id: "ACC-1" }, accounts: [], metrics: null, positions, orders, instruments, prices: {},
    connected: true, status: "Connected", short_locate_requests: [],
  },
});

const book = (bid: number, ask: number) => ({
  bids: [{ price: bid, total_size: 100, exchanges: [["Q", 100]] }],
  asks: [{ price: ask, total_size: 100, exchanges: [["Q", 100]] }],
  spread: ask - bid, best_bid: bid, best_ask: ask, update_count: 1, pressure: null, pressure_z: null,
  cum100: null, cum20: null, cum5: null, upticks: 0, downticks: 0, total_volume: null, vwap: null,
});

/** The main window (or the positions window at `path`), connected, on AAPL with its book on screen. */
async function trading(backend: ScriptedBackend, path = "", state = snapshot([], [])): Promise<Page> {
  const { page } = await open(backend.answer("get_hotkeys", () => DEFAULT_BINDINGS), path);
  if (path === "") await pastOverview(page);
  await page.locator("[data-root]").waitFor();
  await emit(page, "connection-status", { connected: true, account: "ACC-1", status: "Connected" });
  await emit(page, "l2-connection-status", { connected: true, symbol: "AAPL", protocol: "quic", level: "l2" });
  await emit(page, "depth-update", book(187.44, 187.46));
  await emit(page, "state-update", state);
  // The depth snapshot lands on the next display frame.
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  return page;
}

const order = { orderChainId: "778", orderId: "777", instrument: "AAPL", side: "BUY", type: "LIMIT", status: "WORKING",
  quantity: 1000, limitPrice: 187.45, transactionTime: "2026-12-14T15:00:00Z" };

describe("one click, one order", () => {
  it.each([
    {
      name: "Send in the order bar",
      command: "place_order",
      state: snapshot([], []),
      ready: async (page: Page) => {
        const bar = page.locator('[data-testid="order-bar"]');
        await bar.locator(".symbol", { hasText: "AAPL" }).waitFor();
        await bar.locator("input.qty").fill("1000");
        await bar.locator("input.limit").fill("187.45");
        return bar.locator("button.send");
      },
    },
    {
      name: "a position's close button",
      command: "close_symbol_position",
      state: snapshot([{ symbol: "AAPL", quantity: 1000, costBasis: 180, cost: 180000 }], []),
      ready: async (page: Page) => {
        await page.keyboard.press("o");
        return page.locator("[data-view=positions]").getByRole("button", { name: "X" });
      },
      // The button is back once the platform lists the close filled (for 600 of the 1,000).
      reported: (page: Page) =>
        emit(page, "state-update", snapshot([{ symbol: "AAPL", quantity: 400, costBasis: 180, cost: 72000 }], [
          { orderChainId: "901", orderId: "901", instrument: "AAPL", side: "SELL", type: "MARKET", status: "FILLED",
            quantity: 600, filledQuantity: 600, transactionTime: "2026-12-14T15:00:01Z" },
        ])),
    },
    {
      name: "an order's Cancel",
      command: "cancel_order",
      state: snapshot([], [order]),
      ready: async (page: Page) => {
        await page.keyboard.press("o");
        return page.locator("[data-view=orders]").getByRole("button", { name: "Cancel" });
      },
    },
  ])("$name: Space and Enter after the click send nothing more", async ({ command, state, ready, reported }) => {
    const backend = new ScriptedBackend();
    const page = await trading(backend, "", state);
    const button = await ready(page);
    await button.click();
    await eventually(() => expect(backend.callsOf(command)).toHaveLength(1));
    // The keyboard is back with the page, not on the button or a field.
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
    for (const key of ["Space", "Enter", "Space", "Enter"]) await page.keyboard.press(key);
    await drained(page, backend);
    expect(backend.callsOf(command)).toHaveLength(1);
    // Keys reach orders through the hotkey table.
    const placed = backend.callsOf("place_order").length;
    await page.keyboard.press("Shift+Digit1");
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(placed + 1));

    // Even with the focus put on it, a key does not press it.
    const sent = backend.callsOf(command).length;
    await reported?.(page);
    await button.focus();
    await page.keyboard.press("Space");
    await page.keyboard.press("Enter");
    await drained(page, backend);
    expect(backend.callsOf(command)).toHaveLength(sent);
  });

  it("a button in the positions window sends one close however the keys go after it", async () => {
    const backend = new ScriptedBackend();
    const page = await trading(backend, "?view=detached", snapshot([{ symbol: "AAPL", quantity: -300 }], [order]));
    for (const [view, name, command] of [["positions", "X", "close_symbol_position"], ["orders", "Cancel", "cancel_order"]]) {
      const button = page.locator(`[data-view=${view}]`).getByRole("button", { name });
      await button.click();
      await eventually(() => expect(backend.callsOf(command)).toHaveLength(1));
      for (const key of ["Space", "Enter"]) await page.keyboard.press(key);
      await drained(page, backend);
      expect(backend.callsOf(command)).toHaveLength(1);
    }
  });
});

describe("closes on the tick", () => {
  it.each([
    // 187.46 + 0.02 and 187.44 - 0.02 are not exact in binary; the broker gets the decimals.
    { window: "main", path: "", quantity: -1000, instruments: [], price: 187.48 },
    { window: "main", path: "", quantity: 1000, instruments: [], price: 187.42 },
    { window: "positions", path: "?view=detached", quantity: -1000, instruments: [], price: 187.48 },
    { window: "positions", path: "?view=detached", quantity: 1000, instruments: [], price: 187.42 },
    // An instrument with a coarser tick than the offset: the buy goes down to it and the sell up,
    // never further than the trader's offset.
    { window: "main", path: "", quantity: -1000, instruments: [{ symbol: "AAPL", priceIncrement: 0.05 }], price: 187.45 },
    { window: "positions", path: "?view=detached", quantity: 1000, instruments: [{ symbol: "AAPL", priceIncrement: 0.05 }], price: 187.45 },
  ])("the $window window closes $quantity at $price", async ({ path, quantity, instruments, price }) => {
    const backend = new ScriptedBackend();
    const page = await trading(backend, path, snapshot([{ symbol: "AAPL", quantity }], [], instruments));
    if (path === "") await page.keyboard.press("o");
    // The close offset (0.02) is read at start: its answer is in before a later reply is.
    await eventually(() => expect(backend.names()).toContain("get_order_settings"));
    await drained(page, backend);
    await page.locator("[data-view=positions] tbody tr", { hasText: "AAPL" }).waitFor();
    await page.locator("[data-view=positions]").getByRole("button", { name: "X" }).click();
    await eventually(() => expect(backend.callsOf("close_symbol_position")).toHaveLength(1));
    expect(backend.callsOf("close_symbol_position")[0].args).toEqual({ symbol: "AAPL", fraction: 1, price, accountId: "ACC-1" });
  });

  it("Shift+X in the main window closes on the tick too", async () => {
    const backend = new ScriptedBackend();
    const page = await trading(backend, "", snapshot([{ symbol: "AAPL", quantity: -200 }], []));
    await page.keyboard.press("Shift+KeyX");
    await eventually(() => expect(backend.callsOf("close_symbol_position")).toHaveLength(1));
    expect(backend.callsOf("close_symbol_position")[0].args).toEqual({ symbol: "AAPL", fraction: 1, price: 187.48, accountId: "ACC-1" });
  });
});

describe("the account in use", () => {
  const accounts = [
    { id: "PAPER-1", accountCode: "PAPER-1", paperMoney: true },
    { id: "PAPER-2", accountCode: "PAPER-2", paperMoney: true },
    { id: "LIVE-1", accountCode: "LIVE-1", paperMoney: false },
  ];
  const onPaper2 = { state: { ...snapshot([], []).state, current_account: accounts[1], accounts } };

  it("changes by the pointer only: after a pick the keys are hotkeys again, and a focused list takes none", async () => {
    const backend = new ScriptedBackend();
    const page = await trading(backend, "", onPaper2);
    await emit(page, "connection-status", { connected: true, account: "PAPER-2", status: "Connected" });
    const select = page.locator(".toolbar select.account");
    await eventually(async () => expect(await select.inputValue()).toBe("PAPER-2"));
    await select.focus();
    await select.selectOption("PAPER-1");
    await eventually(() => expect(backend.callsOf("switch_account")).toHaveLength(1));
    expect(backend.callsOf("switch_account")[0].args).toEqual({ accountId: "PAPER-1" });
    // "p" and "l" would pick PAPER-2 and LIVE-1 in a list that kept the keyboard.
    for (const key of ["p", "l", "ArrowDown"]) await page.keyboard.press(key);
    await page.keyboard.press("Shift+Digit1");
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(1));

    // Focused again (a click that chose nothing), the list still takes no key, and hotkeys work.
    await select.focus();
    for (const key of ["l", "ArrowUp", "ArrowDown", "Space", "Enter"]) await page.keyboard.press(key);
    await page.keyboard.press("Shift+Digit1");
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(2));
    await drained(page, backend);
    expect(backend.callsOf("switch_account")).toHaveLength(1);
    expect(await select.inputValue()).toBe("PAPER-1");
  });

  it("every order, close and cancel names the account the page shows", async () => {
    const backend = new ScriptedBackend();
    const state = { state: { ...onPaper2.state, positions: [{ symbol: "AAPL", quantity: 5 }], orders: [{ ...order, account: "PAPER-2" }] } };
    const page = await trading(backend, "", state);
    await emit(page, "connection-status", { connected: true, account: "PAPER-2", status: "Connected" });
    await page.keyboard.press("Shift+Digit1");
    await page.keyboard.press("o");
    await page.locator("[data-view=positions]").getByRole("button", { name: "X" }).click();
    await page.locator("[data-view=orders]").getByRole("button", { name: "Cancel" }).click();
    await eventually(() => expect(backend.callsOf("cancel_order")).toHaveLength(1));
    for (const command of ["place_order", "close_symbol_position", "cancel_order"])
      expect(backend.callsOf(command)[0].args, command).toMatchObject({ accountId: "PAPER-2" });
  });
});

describe("orders that share an order id", () => {
  it("are a row each, and only the session's own offers Cancel, for itself", async () => {
    const backend = new ScriptedBackend();
    const shared = { orderId: "503", instrument: "ORCL", side: "BUY", type: "LIMIT", status: "WORKING", quantity: 10, limitPrice: 150.5 };
    const page = await trading(backend, "", snapshot([], [
      { ...shared, orderChainId: null, permId: "88000503" },
      { ...shared, instrument: "META", orderChainId: "503", permId: "1716000503", limitPrice: 480.5 },
    ]));
    await page.keyboard.press("o");
    const rows = page.locator("[data-view=orders] tbody tr");
    await eventually(async () => expect(await rows.count()).toBe(2));
    expect(await rows.filter({ hasText: "ORCL" }).getByRole("button", { name: "Cancel" }).count()).toBe(0);
    await rows.filter({ hasText: "META" }).getByRole("button", { name: "Cancel" }).click();
    await eventually(() => expect(backend.callsOf("cancel_order")).toHaveLength(1));
    expect(backend.callsOf("cancel_order")[0].args).toEqual({ orderChainId: "503", accountId: "ACC-1" });
  });
});

describe("an Interactive Brokers order this session cannot cancel", () => {
  it("says where to cancel it, while it works", async () => {
    const backend = new ScriptedBackend().answer("get_config", () => ({ broker_type: "ibkr" }));
    const ib = (id: string, perm: string, instrument: string, chain: string | null, status = "WORKING") => ({
      orderId: id, orderChainId: chain, permId: perm, instrument, side: "BUY", type: "LIMIT", status, quantity: 10, limitPrice: 10,
    });
    const page = await trading(backend, "", snapshot([], [
      ib("-7", "5001", "TWSO", null), ib("12", "5002", "OTHR", null), ib("13", "5003", "DONE", null, "CANCELLED"), ib("14", "5004", "MINE", "14"),
    ]));
    await page.keyboard.press("o");
    const rows = page.locator("[data-view=orders] tbody tr");
    await eventually(async () => expect(await rows.count()).toBe(4));
    for (const symbol of ["TWSO", "OTHR"]) {
      const row = rows.filter({ hasText: symbol });
      expect(await row.locator("td:nth-child(5)").innerText()).toBe("WORKING\ncancel it in TWS");
      expect(await row.getByRole("button", { name: "Cancel" }).count()).toBe(0);
    }
    for (const symbol of ["DONE", "MINE"]) expect(await rows.filter({ hasText: symbol }).getByText("cancel it in TWS").count()).toBe(0);
  });
});

describe("the order of the rows", () => {
  // TWS gives its orders no time: they still read newest first, as the platform's timed ones do,
  // whether they came in the first snapshot or one by one after it.
  it("puts an Interactive Brokers session's newest order on top", async () => {
    const backend = new ScriptedBackend();
    const ib = (id: string, perm: string | null, instrument: string) => ({
      orderId: id, orderChainId: id, permId: perm, instrument, side: "BUY", type: "LIMIT", status: "WORKING",
      quantity: 10, limitPrice: 10,
    });
    const first = [ib("1", "5001", "AAA"), ib("2", "5002", "BBB")];
    const page = await trading(backend, "", snapshot([], first));
    await page.keyboard.press("o");
    const symbols = page.locator("[data-view=orders] tbody tr td:first-child");
    await eventually(async () => expect(await symbols.allInnerTexts()).toEqual(["BBB", "AAA"]));
    await emit(page, "state-update", snapshot([], [...first, ib("3", "5003", "CCC")]));
    await eventually(async () => expect(await symbols.allInnerTexts()).toEqual(["CCC", "BBB", "AAA"]));
    // Just sent, not yet accepted by TWS: no permanent id, and the newest of all.
    await emit(page, "state-update", snapshot([], [...first, ib("3", "5003", "CCC"), ib("4", null, "DDD")]));
    await eventually(async () => expect(await symbols.allInnerTexts()).toEqual(["DDD", "CCC", "BBB", "AAA"]));
  });
});

describe("the order bar's lists", () => {
  // Type-ahead would read "m" and "s" as MKT and STP, "g" and "i" as GTC and IOC.
  it("change by the pointer only: after a choice, and while focused, letters and arrows are hotkeys", async () => {
    const backend = new ScriptedBackend();
    const page = await trading(backend);
    const bar = page.locator('[data-testid="order-bar"]');
    await bar.locator(".symbol", { hasText: "AAPL" }).waitFor();
    const [type, tif] = [bar.locator("select.type"), bar.locator("select.tif")];
    const keys = ["s", "g", "i", "ArrowDown", "ArrowUp", "PageDown", "End"];
    for (const [select, other, chosen] of [[type, "MARKET", "LIMIT"], [tif, "GTC", "DAY"]] as const) {
      // As a click on it would, the list takes the focus; each choice gives it back.
      await select.focus();
      await select.selectOption(other);
      await select.focus();
      await select.selectOption(chosen);
      expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
      for (const key of keys) await page.keyboard.press(key);
      // A click that chose nothing leaves the list focused: it still takes no key.
      await select.focus();
      for (const key of keys) await page.keyboard.press(key);
      expect(await select.inputValue()).toBe(chosen);
      // The keys are the hotkeys' all the while.
      await page.keyboard.press("Shift+Digit1");
    }
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(2));
    // "m" is Cycle Layout, not MKT: standard becomes wide.
    await type.focus();
    await page.keyboard.press("m");
    await eventually(async () => expect(await page.evaluate(() => localStorage.getItem("kestrix2-layout"))).toBe("wide"));
    expect(await type.inputValue()).toBe("LIMIT");
    await bar.locator("input.limit").fill("187.45");
    await bar.locator("button.send").click();
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(3));
    expect(backend.callsOf("place_order")[2].args).toMatchObject({ orderType: "LIMIT", tif: "DAY", quantity: 1, price: 187.45 });
  });
});

describe("a click acts on the row the pointer was aimed at", () => {
  /** The middle of the button: where the pointer rests from then on. */
  async function pointAt(button: ReturnType<Page["locator"]>): Promise<[number, number]> {
    const box = await button.boundingBox();
    expect(box).not.toBeNull();
    return [box!.x + box!.width / 2, box!.y + box!.height / 2];
  }
  /** The second or third click of a multi-click at the point, as the engine counts them. */
  async function nthClick(page: Page, count: number): Promise<void> {
    await page.mouse.down({ clickCount: count });
    await page.mouse.up({ clickCount: count });
  }
  /** The page's clock for the pointer's rules stands still until moved on by `advance`. */
  async function stillClock(page: Page): Promise<(ms: number) => Promise<void>> {
    await page.evaluate(() => {
      const start = performance.now();
      performance.now = () => start;
      (window as unknown as { advanceClock: (ms: number) => void }).advanceClock = (ms) => {
        performance.now = () => start + ms;
      };
    });
    return (ms) => page.evaluate((m) => (window as unknown as { advanceClock: (ms: number) => void }).advanceClock(m), ms);
  }

  it("a position's X that slid under a resting pointer takes no click within the double-click time", async () => {
    const backend = new ScriptedBackend();
    const held = [
      { symbol: "ALFA", quantity: 300, positionKey: { positionCode: "PC-F" } },
      { symbol: "AAPL", quantity: 100, positionKey: { positionCode: "PC-A" } },
    ];
    const page = await trading(backend, "", snapshot(held, []));
    await page.keyboard.press("o");
    const rows = page.locator("[data-view=positions] tbody tr");
    await eventually(async () => expect(await rows.count()).toBe(2));
    const [x, y] = await pointAt(rows.first().getByRole("button", { name: "X" }));
    await page.mouse.click(x, y);
    await eventually(() => expect(backend.callsOf("close_symbol_position")).toHaveLength(1));
    const advance = await stillClock(page);
    // The close filled: ALFA's row goes, AAPL's X comes under the pointer.
    await emit(page, "state-update", snapshot([held[1]], []));
    await eventually(async () => expect(await rows.allInnerTexts()).toEqual([expect.stringMatching(/^AAPL/)]));
    await nthClick(page, 2);
    await nthClick(page, 3);
    await page.mouse.click(x, y);
    await drained(page, backend);
    expect(backend.callsOf("close_symbol_position").map((c) => c.args.symbol)).toEqual(["ALFA"]);
    // Past the double-click time a click on it is the trader's.
    await advance(600);
    await page.mouse.click(x, y);
    await eventually(() => expect(backend.callsOf("close_symbol_position")).toHaveLength(2));
    expect(backend.callsOf("close_symbol_position")[1].args).toMatchObject({ symbol: "AAPL", positionCode: "PC-A" });
  });

  it("an order's Cancel that an arriving order pushed under the pointer acts only once the pointer moves onto it", async () => {
    const backend = new ScriptedBackend();
    const working = (id: string, at: string) => ({ ...order, orderId: id, orderChainId: id, transactionTime: at, issueTime: at });
    const two = [working("601", "2026-12-14T15:00:00Z"), working("602", "2026-12-14T15:01:00Z")];
    const page = await trading(backend, "", snapshot([], two));
    await page.keyboard.press("o");
    const rows = page.locator("[data-view=orders] tbody tr");
    await eventually(async () => expect(await rows.count()).toBe(2));
    const [x, y] = await pointAt(page.locator('[data-view=orders] tr[data-key="601"]').getByRole("button", { name: "Cancel" }));
    await page.mouse.click(x, y);
    await eventually(() => expect(backend.callsOf("cancel_order")).toHaveLength(1));
    await stillClock(page);
    // Newest first: the new order pushes 601 down and puts 602 under the pointer.
    await emit(page, "state-update", snapshot([], [...two, working("603", "2026-12-14T15:02:00Z")]));
    await eventually(async () => expect(await rows.count()).toBe(3));
    const under = ([px, py]: number[]) => document.elementFromPoint(px, py)?.closest("tr")?.getAttribute("data-key");
    expect(await page.evaluate(under, [x, y])).toBe("602");
    await nthClick(page, 2);
    await page.mouse.click(x, y);
    await drained(page, backend);
    expect(backend.callsOf("cancel_order").map((c) => c.args.orderChainId)).toEqual(["601"]);
    await page.mouse.move(x + 1, y);
    await page.mouse.click(x + 1, y);
    await eventually(() => expect(backend.callsOf("cancel_order")).toHaveLength(2));
    expect(backend.callsOf("cancel_order")[1].args.orderChainId).toBe("602");
  });

  it.each([
    {
      name: "Send",
      command: "place_order",
      state: snapshot([], []),
      button: async (page: Page) => {
        const bar = page.locator('[data-testid="order-bar"]');
        await bar.locator(".symbol", { hasText: "AAPL" }).waitFor();
        await bar.locator("input.limit").fill("187.45");
        return bar.locator("button.send");
      },
    },
    {
      name: "an order's Cancel",
      command: "cancel_order",
      state: snapshot([], [order]),
      button: async (page: Page) => {
        await page.keyboard.press("o");
        return page.locator("[data-view=orders]").getByRole("button", { name: "Cancel" });
      },
    },
  ])("$name double- and triple-clicked on a still screen sends one command each time", async ({ command, state, button }) => {
    const backend = new ScriptedBackend();
    const page = await trading(backend, "", state);
    const target = await button(page);
    await target.dblclick();
    await eventually(() => expect(backend.callsOf(command)).toHaveLength(1));
    await target.click({ clickCount: 3 });
    await eventually(() => expect(backend.callsOf(command)).toHaveLength(2));
    await drained(page, backend);
    expect(backend.callsOf(command)).toHaveLength(2);
  });
});
