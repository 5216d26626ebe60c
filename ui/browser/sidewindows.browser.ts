// The two side windows, each the same page with its own root view.
import { describe, expect, it } from "vitest";
import { DEFAULT_BINDINGS } from "../src/lib/testing/bindings";
import { Refusal, ScriptedBackend, drained, emit } from "./backend";
import { eventually } from "./browser";
import { pagePerTest } from "./session";

const open = pagePerTest();

const snapshot = {
  positions: [{ symbol: "ABC", quantity: -300, costBasis: 10.5, cost: -3150 }],
  orders: [],
  instruments: [],
  prices: {},
  accounts: [],
};

describe("positions and orders window", () => {
  it("starts with the snapshot, the logged orders and the close settings in turn, then follows the snapshot", async () => {
    const b = new ScriptedBackend()
      .answer("get_trading_state", () => ({ account: "ACC-1", connected: true, state: snapshot }))
      .answer("get_session_orders", () => [])
      .hold("get_session_orders");
    const { page } = await open(b, "?view=detached");
    // The snapshot shows while the logged orders are still on their way; the settings come after them.
    await page.locator('[data-view="positions"]').getByText("ABC").waitFor();
    b.release("get_session_orders");
    const own = ["get_trading_state", "get_session_orders", "get_order_settings"];
    await eventually(() => expect(b.names()).toContain("get_order_settings"));
    expect(b.names().filter((n) => own.includes(n))).toEqual(own);
    // The main window's snapshot events reach this window too.
    await emit(page, "state-update", { state: { ...snapshot, positions: [{ symbol: "XYZ", quantity: 10 }] } });
    await page.locator('[data-view="positions"]').getByText("XYZ").waitFor();
  });

  it("closes a short in the market-data symbol past the ask by the offset, and at market without depth", async () => {
    const b = new ScriptedBackend().answer("get_trading_state", () => ({ account: "ACC-1", connected: true, state: snapshot }));
    const { page } = await open(b, "?view=detached");
    const close = page.locator('[data-view="positions"] button', { hasText: "X" });
    await close.waitFor();
    await eventually(() => expect(b.names()).toContain("get_order_settings"));
    await emit(page, "l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
    await close.click();
    await eventually(() => expect(b.callsOf("close_symbol_position")).toHaveLength(1));
    // The platform lists the first close filled, for 100 of the 300: the rest can be closed.
    const filled = {
      orderId: "c1", orderChainId: "c1", instrument: "ABC", side: "BUY", type: "MARKET", status: "FILLED",
      quantity: 100, filledQuantity: 100,
    };
    await emit(page, "state-update", {
      state: { ...snapshot, positions: [{ ...snapshot.positions[0], quantity: -200 }], orders: [filled] },
    });
    await page.locator('[data-view="positions"]').getByText("-200").waitFor();
    await emit(page, "depth-update", {
      bids: [], asks: [], spread: 0.02, best_bid: 10, best_ask: 10.02, update_count: 1, pressure: null,
      pressure_z: null, cum100: null, cum20: null, cum5: null, upticks: 0, downticks: 0, total_volume: null, vwap: null,
    });
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    // The X came back under the resting pointer: the trader moves onto it to close the rest.
    await page.mouse.move(0, 0);
    await close.click();
    await eventually(() => expect(b.callsOf("close_symbol_position")).toHaveLength(2));
    expect(b.callsOf("close_symbol_position").map((c) => c.args)).toEqual([
      { symbol: "ABC", fraction: 1, price: null, accountId: "ACC-1" },
      { symbol: "ABC", fraction: 1, price: 10.04, accountId: "ACC-1" },
    ]);
  });
});

describe("order hotkeys in the positions and orders window", () => {
  it("send nothing from it and say where they work", async () => {
    const b = new ScriptedBackend()
      .answer("get_trading_state", () => ({ account: "ACC-1", connected: true, state: snapshot }))
      .answer("get_hotkeys", () => DEFAULT_BINDINGS);
    const { page } = await open(b, "?view=detached");
    await page.locator('[data-view="positions"]').getByText("ABC").waitFor();
    await eventually(() => expect(b.names()).toContain("get_hotkeys"));
    const notice = page.getByTestId("side-notice");
    // The table has loaded once a key it binds is known.
    await eventually(async () => {
      await page.keyboard.press("Shift+Digit1");
      await notice.waitFor({ timeout: 200 });
    });
    expect(await notice.innerText()).toBe("Order hotkeys work in the main window: press them there");
    await page.keyboard.press("Shift+KeyX");
    await drained(page, b);
    expect(b.names().filter((n) => n === "place_order" || n === "close_symbol_position")).toEqual([]);
  });
});

// Quote times count from when the page asks for the requests.
const request = (id: string, status: string, createdAt: string, quoteSecs: number | null) => ({
  id,
  symbol: id.slice(0, 3),
  requestedQuantity: 500,
  destination: "LOCX",
  status,
  quote:
    quoteSecs === null
      ? null
      : { availableQuantity: 400, ratePerShare: 0.0125, totalCost: 6.25, expiresAt: new Date(Date.now() + quoteSecs * 1000).toISOString() },
  createdAt,
});

describe("short-locate window", () => {
  it("lists requests newest first, with the quote's countdown and its buttons", async () => {
    const b = new ScriptedBackend()
      .answer("get_short_locate_destinations", () => ["LOCX", "LOCY"])
      .answer("get_short_locate_requests", () => [
        request("AAA-1", "PENDING", "2026-03-02T14:00:00Z", null),
        request("BBB-2", "QUOTED", "2026-03-02T14:05:00Z", 125),
        request("CCC-3", "QUOTED", "2026-03-02T14:03:00Z", -1),
      ])
      .answer("diag_get_window_label", () => "locator-panel");
    const { page } = await open(b, "?view=locator");
    await page.locator(".req").first().waitFor();
    expect(await page.locator(".req .c-sym").allInnerTexts()).toEqual(["BBB", "CCC", "AAA"]);
    const quoted = page.locator('.req[data-id="BBB-2"]');
    expect(await quoted.locator(".c-rate").innerText()).toBe("0.0125");
    expect(await quoted.locator(".quote").innerText()).toMatch(/^Avail: 400 \| Cost: \$6\.25 \| [12]:\d\d$/);
    await quoted.getByRole("button", { name: "Accept" }).click();
    await eventually(() => expect(b.callsOf("accept_short_locate")[0]?.args).toEqual({ locateId: "BBB-2" }));
    const expired = page.locator('.req[data-id="CCC-3"]');
    expect(await expired.locator(".countdown").innerText()).toBe("expired");
    expect(await expired.getByRole("button").count()).toBe(0);
    expect(await page.locator(".dest").inputValue()).toBe("LOCX");
    // The window's event flow goes to the back end's log, not onto the trader's screen.
    await eventually(() =>
      expect(b.callsOf("diag_log").map((c) => c.args.msg)).toContain("[locator] window label confirmed: locator-panel"),
    );
    expect(await page.locator("[data-root=locator]").innerText()).not.toMatch(/tick=|ping=|label=|conn=/);
    expect(await page.getByTestId("window-problem").count()).toBe(0);
    expect(b.names()).not.toContain("get_trading_state");
  });

  it("says when the window itself has failed, with its figures for a capture", async () => {
    const b = new ScriptedBackend().answer("diag_get_window_label", () => new Refusal("no label"));
    const { page } = await open(b, "?view=locator");
    const problem = page.getByTestId("window-problem");
    await problem.getByText("Window error: get_window_label: no label", { exact: true }).waitFor();
    expect(await problem.getAttribute("title")).toMatch(/^tick=\d+ ping=\d+ label=\? conn=/);
  });

  it("requests once for a double Enter, upper-cased and whole, and shows a refusal in its own words", async () => {
    const b = new ScriptedBackend()
      .answer("get_short_locate_destinations", () => ["LOCX"])
      .hold("request_short_locate");
    const { page } = await open(b, "?view=locator");
    await eventually(async () => expect(await page.locator(".dest").inputValue()).toBe("LOCX"));
    await page.locator(".qty").fill("150.5");
    await page.locator(".symbol").fill("  abc ");
    await page.locator(".symbol").press("Enter");
    await page.locator(".symbol").press("Enter");
    await page.locator(".request", { hasText: "..." }).waitFor();
    b.release("request_short_locate");
    await page.getByTestId("locate-message").getByText("Requested ABC").waitFor();
    expect(b.callsOf("request_short_locate").map((c) => c.args)).toEqual([
      { symbol: "ABC", quantity: 151, destination: "LOCX" },
    ]);
    b.answer("request_short_locate", () => new Refusal("REJECTED: no shares available"));
    await page.locator(".request").click();
    const message = page.getByTestId("locate-message");
    await message.getByText("REJECTED: no shares available", { exact: true }).waitFor();
    expect(await message.evaluate((el) => el.classList.contains("bad"))).toBe(true);
  });

  it("keeps the button off without destinations", async () => {
    const b = new ScriptedBackend();
    const { page } = await open(b, "?view=locator");
    await page.locator(".symbol").fill("ABC");
    expect(await page.locator(".dest option").allInnerTexts()).toEqual(["No destinations"]);
    expect(await page.locator(".request").isDisabled()).toBe(true);
    await page.locator(".empty", { hasText: "No locate requests" }).waitFor();
  });
});
