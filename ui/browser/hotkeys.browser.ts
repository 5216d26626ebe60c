// Real key presses in the main window: orders from the keyboard, the overview, and the guards.
import { describe, expect, it } from "vitest";
import { DEFAULT_BINDINGS } from "../src/lib/testing/bindings";
import { Refusal, ScriptedBackend, emit } from "./backend";
import { eventually, type Opened } from "./browser";
import { pagePerTest, pastOverview } from "./session";

const open = pagePerTest();

function backendWithKeys(bindings: unknown[] = DEFAULT_BINDINGS): ScriptedBackend {
  return new ScriptedBackend().answer("get_hotkeys", () => bindings);
}

/** The main window past its overview, connected, on ABC with a book of 10.00 / 10.10 unless told. */
async function trading(backend: ScriptedBackend, bestAsk = 10.1, bestBid = 10): Promise<Opened> {
  const opened = await open(backend);
  const { page } = opened;
  await pastOverview(page);
  await emit(page, "connection-status", { connected: true, account: "ACC-1", status: "Connected" });
  await emit(page, "l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
  await emit(page, "depth-update", {
    bids: [], asks: [], spread: bestAsk - bestBid, best_bid: bestBid, best_ask: bestAsk, update_count: 1,
    pressure: null, pressure_z: null, cum100: null, cum20: null, cum5: null, upticks: 0, downticks: 0,
    total_volume: null, vwap: null,
  });
  // The depth snapshot lands on the next display frame.
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  return opened;
}

describe("order hotkeys", () => {
  it.each([
    ["Shift+1 buys 1 at the bid", "Shift+Digit1", { side: "BUY", orderType: "LIMIT", quantity: 1, price: 10 }],
    ["Shift+2 buys 2 at the bid", "Shift+Digit2", { side: "BUY", orderType: "LIMIT", quantity: 2, price: 10 }],
    ["Alt+1 sells 1 at the ask less 0.05, on the cent", "Alt+Digit1", { side: "SELL", orderType: "LIMIT", quantity: 1, price: 10.05 }],
  ])("%s", async (_n, chord, order) => {
    const backend = backendWithKeys();
    const { page } = await trading(backend);
    await page.keyboard.press(chord);
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(1));
    expect(backend.callsOf("place_order")[0].args).toEqual({ symbol: "ABC", stopPrice: null, tif: "DAY", ...order, accountId: "ACC-1" });
  });

  it.each([
    ["Shift+1 buys at a sub-dollar bid to the hundredth of a cent", "Shift+Digit1", { side: "BUY", price: 0.515 }],
    ["Alt+1 sells a sub-dollar ask less 0.05, not on the cent", "Alt+Digit1", { side: "SELL", price: 0.466 }],
  ])("%s", async (_n, chord, order) => {
    const backend = backendWithKeys();
    const { page } = await trading(backend, 0.516, 0.515);
    await page.keyboard.press(chord);
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(1));
    expect(backend.callsOf("place_order")[0].args).toMatchObject({ symbol: "ABC", orderType: "LIMIT", ...order });
  });

  it("sends one order for a held key however often it repeats", async () => {
    const backend = backendWithKeys();
    const { page } = await trading(backend);
    await page.keyboard.down("Shift");
    await page.keyboard.down("Digit1");
    await page.keyboard.down("Digit1");
    await page.keyboard.down("Digit1");
    await page.keyboard.up("Digit1");
    await page.keyboard.up("Shift");
    // A later key proves the repeats were handled before it.
    await page.keyboard.press("Alt+Digit2");
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(2));
    expect(backend.callsOf("place_order").map((c) => c.args.side)).toEqual(["BUY", "SELL"]);
  });

  it("shows the broker's refusal in the status bar", async () => {
    const backend = backendWithKeys().answer("place_order", () => new Refusal("Insufficient buying power"));
    const { page } = await trading(backend);
    await page.keyboard.press("Shift+Digit1");
    await page.getByText("Insufficient buying power").waitFor();
  });

  it("closes the long position with a SELL through Shift+X", async () => {
    const backend = backendWithKeys();
    const { page } = await trading(backend);
    await emit(page, "state-update", {
      state: { positions: [{ symbol: "ABC", quantity: 200 }], orders: [], instruments: [], prices: {}, accounts: [] },
    });
    await page.keyboard.press("Shift+KeyX");
    await eventually(() => expect(backend.callsOf("close_symbol_position")).toHaveLength(1));
    expect(backend.callsOf("close_symbol_position")[0].args).toMatchObject({ symbol: "ABC", fraction: 1 });
  });

  it("sends nothing for a key typed into a field, or Caps Lock d", async () => {
    const backend = backendWithKeys();
    const { page } = await trading(backend);
    await page.locator(".toolbar input.symbol").focus();
    await page.keyboard.press("Shift+Digit1");
    await page.keyboard.press("Escape");
    await page.locator('[data-testid="settings-dialog"]').waitFor();
    await page.keyboard.press("Escape");
    await page.locator('[data-testid="settings-dialog"]').waitFor({ state: "detached" });
    await page.locator("body").click({ position: { x: 5, y: 400 } });
    await page.keyboard.press("CapsLock");
    await page.keyboard.press("KeyD");
    await page.keyboard.press("CapsLock");
    await page.keyboard.press("Alt+Digit1");
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(1));
    expect(backend.callsOf("place_order")[0].args.side).toBe("SELL");
    expect(backend.names()).not.toContain("toggle_debug");
  });
});

describe("app hotkeys", () => {
  it("o shows and hides the positions and orders, and Ctrl+W closes the program", async () => {
    const backend = backendWithKeys();
    const { page } = await trading(backend);
    const positions = page.locator('[data-view="positions"]');
    expect(await positions.count()).toBe(0);
    await page.keyboard.press("KeyO");
    await positions.waitFor();
    await page.keyboard.press("KeyO");
    await positions.waitFor({ state: "detached" });
    await page.keyboard.press("Control+KeyW");
    await eventually(() => expect(backend.names()).toContain("close_window"));
  });

  it("takes the next key once a symbol is entered, however quickly the back end answers", async () => {
    const backend = backendWithKeys();
    const { page } = await trading(backend);
    const field = page.locator(".toolbar input.symbol");
    await field.fill("xyz");
    await field.press("Enter");
    await eventually(() => expect(backend.callsOf("connect_symbol")).toHaveLength(1));
    await page.locator(".toolbar input.symbol:enabled").waitFor();
    await page.keyboard.press("KeyO");
    await page.locator('[data-view="positions"]').waitFor();
    expect(await field.inputValue()).toBe("");
  });
});

describe("the hotkey overview", () => {
  it("lists the app and trading bindings, and a key closes it and lets hotkeys fire", async () => {
    const backend = backendWithKeys([...DEFAULT_BINDINGS, { key: "F9", action: "fill_half_bp" }]);
    const { page } = await trading(backend);
    await page.keyboard.press("Shift+Slash");
    const splash = page.locator('[data-testid="hotkey-splash"]');
    await page.locator('[data-testid="hotkey-splash"][data-ready="true"]').waitFor();
    const [app, tradingCol] = await splash.locator("section").all();
    const rows = async (col: typeof app) =>
      (await col.locator(".row").allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
    await eventually(async () => expect(await rows(tradingCol)).toContain("F9 50% BP Fill"));
    const appRows = await rows(app);
    expect(appRows.slice(0, 3)).toEqual(["Esc Settings", "Ctrl+w Close window", "Shift+? Show hotkeys"]);
    expect(appRows).toContain("Shift+D Toggle debug logging");
    expect(await rows(tradingCol)).toEqual([
      "Shift+! Limit Buy (1)",
      "Shift+@ Limit Buy (2)",
      "Alt+1 Limit Sell (1, +0.05)",
      "Alt+2 Limit Sell (2, +0.05)",
      "Shift+C Close Half",
      "Shift+X Close Position",
      "F9 50% BP Fill",
    ]);
    // Under the overview no hotkey fires; the same press closes it.
    await page.keyboard.press("Shift+Digit1");
    await splash.waitFor({ state: "detached" });
    expect(backend.callsOf("place_order")).toEqual([]);
    await page.keyboard.press("Shift+Digit1");
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(1));
  });

  // A trader's chord comes a key at a time: Shift down, then the digit a moment later. Were the
  // Shift alone to close the overview, the digit would arrive after the fade and buy.
  it("a modifier held alone leaves it up; the chord's key closes it and places nothing", async () => {
    const backend = backendWithKeys();
    const { page } = await trading(backend);
    await page.keyboard.press("Shift+Slash");
    const splash = page.locator('[data-testid="hotkey-splash"]');
    await page.locator('[data-testid="hotkey-splash"][data-ready="true"]').waitFor();
    await page.keyboard.down("Shift");
    // The key has been handled; a close would show as the fade on the next frames.
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    expect(await splash.evaluate((s) => s.classList.contains("fading"))).toBe(false);
    await page.keyboard.down("Digit1");
    await splash.waitFor({ state: "detached" });
    await page.keyboard.up("Digit1");
    await page.keyboard.up("Shift");
    // A later sell goes out after anything the closing chord sent, so its arrival shows the whole list.
    await page.keyboard.press("Alt+Digit1");
    await eventually(() => expect(backend.callsOf("place_order")).not.toEqual([]));
    expect(backend.callsOf("place_order").map((c) => c.args.side)).toEqual(["SELL"]);
  });

  it("goes by itself after the configured time, which arrives after it is shown", async () => {
    const backend = new ScriptedBackend()
      .answer("get_hotkeys", () => [])
      .answer("get_ui_settings", () => ({ splash_timeout_secs: 1, auto_connect_broker: false }));
    const opened = await open(backend);
    const splash = opened.page.locator('[data-testid="hotkey-splash"]');
    await splash.getByText("Toggle debug logging").waitFor();
    const t0 = Date.now();
    await splash.waitFor({ state: "detached" });
    // The configured second, not the default minute; a busy machine may stretch the second.
    expect(Date.now() - t0).toBeLessThan(30_000);
  });

  // After a restart the connect key brings back the last symbol as it was watched: with its depth,
  // never a Level 1 session that leaves the ladder waiting.
  it("after a restart, the connect key opens the last symbol with its depth, then the broker", async () => {
    const backend = backendWithKeys();
    const { page } = await open(backend);
    await page.evaluate(() => localStorage.setItem("kestrix2-last-symbol", "XYZ"));
    await page.reload();
    await pastOverview(page);
    await page.keyboard.press("KeyC");
    await eventually(() => expect(backend.callsOf("connect_broker")).toHaveLength(1));
    expect(backend.callsOf("connect_symbol").map((c) => c.args)).toEqual([{ symbol: "XYZ" }]);
    expect(backend.names()).not.toContain("connect_l1");
    expect(backend.names().indexOf("connect_symbol")).toBeLessThan(backend.names().indexOf("connect_broker"));
  });
});
