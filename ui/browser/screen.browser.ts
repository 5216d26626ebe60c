// The main window and its side windows at the sizes a trader uses, down to the 800 x 400 minimum:
// every number whole, the ladder's top of book and levels on screen, every control in reach.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { DEFAULT_BINDINGS } from "../src/lib/testing/bindings";
import { emit, ScriptedBackend } from "./backend";
import { eventually } from "./browser";
import { depthSnapshot, tradeTimes } from "./flood";
import { pagePerTest, pastOverview } from "./session";

const open = pagePerTest();

const SIZES = [
  { width: 1600, height: 900 },
  { width: 1024, height: 640 },
  { width: 800, height: 400 },
];

const ACCOUNTS = [
  { id: "1001", accountCode: "LIVE-ACCOUNT-1", paperMoney: false },
  { id: "1002", accountCode: "DEMO-ACCOUNT-2", paperMoney: true },
];

function snapshot() {
  const positions = ["AAPL", "MSFT", "NVDA"].map((symbol, i) => ({ symbol, quantity: (i - 1) * 1000 || 250, costBasis: 187.4525, cost: 187452.5 }));
  const orders = Array.from({ length: 6 }, (_, i) => ({
    orderChainId: `c${i}`, orderId: `o${i}`, instrument: "AAPL", side: i % 2 ? "SELL" : "BUY", type: "LIMIT",
    status: i < 3 ? "WORKING" : "FILLED", quantity: 100000, limitPrice: 187.45, averagePrice: i < 3 ? null : 187.45,
    filledQuantity: i < 3 ? 0 : 100000, transactionTime: `2026-12-14T15:0${i}:00Z`,
  }));
  return {
    current_account: ACCOUNTS[0], accounts: ACCOUNTS,
    metrics: { equity: 1234567.89, stockBuyingPower: 4938271.56, openPl: -12345.67, dayClosedPl: 2345.67 },
    positions, orders, instruments: [], prices: {}, connected: true, status: "Connected", short_locate_requests: [],
  };
}

/** 120 trades, the newest first, as one batch. */
const trades = () =>
  Array.from({ length: 120 }, (_, i) => ({ time: `09:31:${String(i % 60).padStart(2, "0")}`, price: 10 + (i % 5) * 0.01, size: 100 * (i + 1), exchange: "Q" }));

/** The main window past its overview, connected, with a book of 20 levels x 3 exchanges, trades and statistics. */
async function trading(backend: ScriptedBackend, size: { width: number; height: number }, storage: Record<string, string> = {}): Promise<Page> {
  const { page } = await open(backend.answer("get_hotkeys", () => DEFAULT_BINDINGS));
  if (Object.keys(storage).length > 0) {
    await page.evaluate((s) => Object.entries(s).forEach(([k, v]) => localStorage.setItem(k, v)), storage);
    await page.reload();
  }
  await page.setViewportSize(size);
  await pastOverview(page);
  await emit(page, "connection-status", { connected: true, account: "1001", status: "Connected" });
  await emit(page, "state-update", { state: snapshot() });
  await emit(page, "l2-connection-status", { connected: true, symbol: "AAPL", protocol: "quic", level: "l2" });
  await emit(page, "luld-update", { symbol: "AAPL", limit_up: 11, limit_down: 9, indicator: null });
  await emit(page, "company-info", { symbol: "AAPL", long_name: "Apple Inc. Common Stock, a long company name" });
  await emit(page, "depth-update", depthSnapshot(20, 3, 1));
  await emit(page, "trades-batch", trades());
  await page.locator("[data-view=depth-ladder] .level").first().waitFor();
  await page.locator("[data-view=time-and-sales] [role=row]").first().waitFor();
  return page;
}

/** Each number field's value against its box: [what, scrollWidth, clientWidth] of those that cut it. */
async function cutFields(page: Page, scope: string): Promise<[string, number, number][]> {
  return page.locator(`${scope} input[type=number], ${scope} input[inputmode]`).evaluateAll((inputs) =>
    (inputs as HTMLInputElement[])
      .filter((i) => i.offsetParent !== null)
      .map((i): [string, number, number] => [`${i.className || i.placeholder} = ${i.value}`, i.scrollWidth, i.clientWidth])
      .filter(([, scroll, client]) => scroll > client),
  );
}

/**
 * Fills every number field in scope: quantities (step 1 or 100, or whole numbers typed as text) with
 * six digits, the rest with a four-decimal price.
 */
async function fillNumbers(page: Page, scope: string): Promise<void> {
  const fields = page.locator(`${scope} input[type=number], ${scope} input[inputmode]`);
  for (let i = 0; i < (await fields.count()); i++) {
    const f = fields.nth(i);
    if (!(await f.isVisible())) continue;
    const step = await f.getAttribute("step");
    const whole = step === "1" || step === "100" || (await f.getAttribute("inputmode")) === "numeric";
    await f.fill(whole ? "999999" : "1234.5678");
  }
}

/**
 * What of the ladder is fully on screen: the top of book, its rows, and its whole levels (a level
 * is its price row and the exchange rows under it).
 */
async function ladderOnScreen(page: Page) {
  return page.locator("[data-view=depth-ladder]").evaluate((ladder) => {
    const list = ladder.querySelector(".depth-pane-list")!.getBoundingClientRect();
    const inView = (r: DOMRect) => r.top >= 0 && r.bottom <= window.innerHeight + 0.5 && r.left >= 0 && r.right <= window.innerWidth + 0.5;
    const top = ladder.querySelector(".top");
    const priceAt = ladder.querySelectorAll(".head span").length === 6 ? 2 : 1;
    const levels: boolean[] = [];
    let rows = 0;
    for (const row of ladder.querySelectorAll(".level")) {
      const r = row.getBoundingClientRect();
      const whole = inView(r) && r.top >= list.top - 0.5 && r.bottom <= list.bottom + 0.5;
      if (whole) rows++;
      if ((row.children[priceAt] as HTMLElement).innerText !== "") levels.push(whole);
      else if (levels.length > 0) levels[levels.length - 1] &&= whole;
    }
    const breakdown = ladder.getAttribute("data-rows") === "exchanges";
    return { top: top !== null && inView(top.getBoundingClientRect()), rows, levels: levels.filter(Boolean).length, breakdown };
  });
}

/**
 * The panes beside the ladder that show anything, each with the rows it shows whole: a pane is
 * shown where any of it is on screen, inside every box that clips it.
 */
async function blocksOnScreen(page: Page): Promise<Record<string, number>> {
  return page.evaluate(() => {
    const out: Record<string, number> = {};
    const panes: [string, string, string][] = [
      ["ts", "[data-view=time-and-sales] .depth-pane-list", "[role=row]"],
      ["positions", ".tbl-scroll", "tbody tr"],
      ["orders", ".tbl-scroll", "tbody tr"],
    ];
    for (const [name, scroller, rowSel] of panes) {
      const pane = document.querySelector(`[data-pane=${name}]`);
      if (!pane) continue;
      // The part of the pane that is on screen.
      let [top, bottom] = [pane.getBoundingClientRect().top, pane.getBoundingClientRect().bottom];
      for (let e = pane.parentElement; e; e = e.parentElement) {
        if (getComputedStyle(e).overflow === "visible") continue;
        const r = e.getBoundingClientRect();
        [top, bottom] = [Math.max(top, r.top), Math.min(bottom, r.bottom)];
      }
      [top, bottom] = [Math.max(top, 0), Math.min(bottom, window.innerHeight)];
      if (bottom - top < 0.5) continue;
      const s = pane.querySelector(scroller);
      const view = s ? s.getBoundingClientRect() : null;
      const viewBottom = s && view ? view.top + s.clientHeight : 0;
      out[name] = [...pane.querySelectorAll(rowSel)].filter((row) => {
        const r = row.getBoundingClientRect();
        return view !== null && r.height > 0 && r.top >= Math.max(top, view.top) - 0.5 && r.bottom <= Math.min(bottom, viewBottom) + 0.5;
      }).length;
    }
    return out;
  });
}

describe.each(SIZES)("at $width x $height", (size) => {
  it("the order bar shows a six-digit quantity and four-decimal prices whole", async () => {
    const page = await trading(new ScriptedBackend(), size);
    const bar = page.locator('[data-testid="order-bar"]');
    await bar.locator("select.type").selectOption("STOP_LIMIT");
    await fillNumbers(page, '[data-testid="order-bar"]');
    expect(await bar.locator("input:enabled").count()).toBe(3);
    expect(await cutFields(page, '[data-testid="order-bar"]')).toEqual([]);
    // The bar itself stays within the window, Send included.
    const send = (await bar.locator("button.send").boundingBox())!;
    expect(send.x + send.width).toBeLessThanOrEqual(size.width);
  });

  it.each([
    { layout: "standard", orders: false },
    { layout: "standard", orders: true },
    { layout: "compact", orders: false },
    { layout: "compact", orders: true },
    { layout: "wide", orders: false },
    { layout: "wide", orders: true },
  ])("the $layout layout (positions shown: $orders) keeps the top of book, five levels a side and whole rows in every pane", async ({ layout, orders }) => {
    const page = await trading(new ScriptedBackend(), size, { "kestrix2-layout": layout });
    if (orders) {
      await page.keyboard.press("o");
      await page.locator("[data-view=orders]").waitFor();
    }
    for (const breakdown of [true, false]) {
      if (!breakdown) await page.locator("[data-view=depth-ladder] label", { hasText: "Exch" }).locator("input").uncheck();
      const ladder = await ladderOnScreen(page);
      expect(ladder.top).toBe(true);
      expect(ladder.levels, JSON.stringify(ladder)).toBeGreaterThanOrEqual(5);
      // Where the window has room for them, the levels keep their exchange rows.
      if (breakdown && size.height >= 640) expect(ladder.breakdown).toBe(true);
      // Whatever else stays on screen shows at least one whole row.
      const blocks = await blocksOnScreen(page);
      for (const [name, rows] of Object.entries(blocks)) expect(rows, `${name} ${JSON.stringify(blocks)}`).toBeGreaterThanOrEqual(1);
      // The orders are what the positions key was pressed for; time and sales has room beside the wide ladder.
      if (orders) expect(Object.keys(blocks)).toContain("orders");
      if (layout === "wide" || size.height >= 640) expect(Object.keys(blocks)).toContain("ts");
    }
  });

  it("a lost feed marks the ladder, time and sales, the toolbar and the status bar, and prices no order until it is back", async () => {
    const backend = new ScriptedBackend();
    const page = await trading(backend, size);
    const marks = () =>
      page.evaluate(() => {
        const inView = (r: DOMRect) => r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5;
        const mark = (view: string) => {
          const pane = document.querySelector(`[data-view=${view}]`);
          const m = pane?.querySelector(".depth-stale-mark") as HTMLElement | null;
          if (!pane || !m) return null;
          const [r, p] = [m.getBoundingClientRect(), pane.getBoundingClientRect()];
          // Whole, on screen and within its pane, whatever clips the pane.
          const within = r.top >= p.top - 0.5 && r.bottom <= p.bottom + 0.5 && r.left >= p.left - 0.5 && r.right <= p.right + 0.5;
          return inView(r) && within && m.scrollWidth <= m.clientWidth ? m.innerText : `cut: ${m.innerText}`;
        };
        const tsShown = (document.querySelector("[data-pane=ts]")?.getBoundingClientRect().height ?? 0) > 20;
        return {
          ladder: mark("depth-ladder"),
          ts: tsShown ? mark("time-and-sales") : "given way",
          dot: document.querySelector(".toolbar .dot")?.className.includes("stale") ?? false,
          status: (document.querySelector("[data-view=status-bar]") as HTMLElement).innerText,
          reach: [...document.querySelectorAll(".toolbar button, .toolbar input")]
            .filter((e) => !inView(e.getBoundingClientRect())).map((e) => e.className),
        };
      });
    await emit(page, "l2-feed-status", { symbol: "AAPL", live: false });
    await page.locator("[data-view=depth-ladder] .depth-stale-mark").waitFor();
    const lost = await marks();
    expect(lost.ladder).toBe("STALE · feed lost");
    expect(["STALE · feed lost", "given way"]).toContain(lost.ts);
    expect(lost.dot).toBe(true);
    expect(lost.status).toContain("AAPL market data lost");
    expect(lost.status).toContain("QUIC: OFF");
    expect(lost.reach).toEqual([]);
    // The hotkey that buys at the bid sends nothing, and says why.
    await page.keyboard.press("Shift+Digit1");
    await page.locator("[data-view=status-bar]").getByText("Market data lost: order not sent").waitFor();
    expect(backend.callsOf("place_order")).toEqual([]);

    await emit(page, "l2-feed-status", { symbol: "AAPL", live: true });
    await page.locator(".depth-stale-mark").first().waitFor({ state: "detached" });
    const back = await marks();
    expect([back.ladder, back.dot, back.status.includes("market data lost")]).toEqual([null, false, false]);
    await page.keyboard.press("Shift+Digit1");
    await eventually(() => expect(backend.callsOf("place_order")).toHaveLength(1));
  });

  it("a long broker status is cut with an ellipsis, an error wraps whole, and every toolbar control stays in reach", async () => {
    const page = await trading(new ScriptedBackend(), size);
    const status = page.locator(".toolbar .status");
    const plain = "Connected to the trading account through the platform's second gateway, which answers slowly today";
    await emit(page, "connection-status", { connected: true, account: "1001", status: plain });
    await status.getByText(plain).waitFor();
    expect(await status.getAttribute("title")).toBe(plain);
    // Where it does not fit, it is cut rather than pushing the controls away.
    const shape = await status.evaluate((s) => [s.scrollWidth > s.clientWidth, getComputedStyle(s).textOverflow]);
    expect(shape).toEqual([size.width <= 1024, "ellipsis"]);
    // An error says what to do: it wraps rather than lose its end, on up to three lines (the
    // narrowest window keeps the controls and cuts the third line; the title holds it whole).
    const long = "Error: Connection failed: the platform answered 503 Service Unavailable while logging in to the trading account";
    await emit(page, "connection-status", { connected: true, account: "1001", status: long });
    await status.getByText(long).waitFor();
    expect(await status.getAttribute("title")).toBe(long);
    const cut = await status.evaluate((s) => s.scrollHeight > s.clientHeight + 1 || s.scrollWidth > s.clientWidth + 1);
    expect(cut).toBe(size.width < 1024);
    // The company name and its separator show together or not at all.
    const company = await page.locator(".toolbar .symbol-group").evaluate((g) => {
      const shown = (sel: string) => [...g.querySelectorAll(sel)].filter((e) => e.getClientRects().length > 0 && e.getBoundingClientRect().width > 0);
      const name = g.querySelector(".company") as HTMLElement | null;
      return { sep: shown(".sep").length, name: name && shown(".company").length > 0 ? name.clientWidth : 0 };
    });
    expect(company.sep === 0 || company.name >= 40, JSON.stringify(company)).toBe(true);
    for (const control of [".toolbar input.symbol", '.toolbar [title="Always on top"]', ".toolbar [title$='m to cycle']", '.toolbar [title="Settings (Esc)"]']) {
      const box = (await page.locator(control).boundingBox())!;
      expect(box.x + box.width, control).toBeLessThanOrEqual(size.width);
      expect(box.x, control).toBeGreaterThanOrEqual(0);
    }
  });

  it("the depth statistics keep one line each and the exchange headers sit over their cells", async () => {
    const page = await trading(new ScriptedBackend(), size);
    // With the positions and orders shown the market data has its 380 px panel.
    await page.keyboard.press("o");
    await page.locator("[data-view=orders]").waitFor();
    expect(Math.round((await page.locator("[data-view=depth-stats]").boundingBox())!.width)).toBe(380);
    const lines = await page.locator("[data-view=depth-stats] .line").evaluateAll((ls) =>
      ls.map((l) => [...l.children].map((c) => Math.round(c.getBoundingClientRect().top))),
    );
    expect(lines).toHaveLength(2);
    for (const tops of lines) expect(new Set(tops).size, JSON.stringify(lines)).toBe(1);
    // Nothing on them is clipped either.
    expect(await page.locator("[data-view=depth-stats] .line").evaluateAll((ls) => ls.map((l) => l.scrollWidth - l.clientWidth))).toEqual([0, 0]);
    const heights = await page.locator("[data-view=depth-stats] .pair").evaluateAll((ps) => ps.map((p) => p.getBoundingClientRect().height));
    expect(Math.max(...heights)).toBeLessThan(2 * 13);

    const centres = await page.locator("[data-view=depth-ladder]").evaluate((ladder) => {
      const mid = (e: Element) => {
        const r = e.getBoundingClientRect();
        return r.left + r.width / 2;
      };
      const head = [...ladder.querySelectorAll(".head span")];
      const row = [...ladder.querySelectorAll(".level")[0].children];
      return head.map((h, i) => [h.textContent, Math.abs(mid(h) - mid(row[i])), getComputedStyle(h).textAlign, getComputedStyle(row[i]).textAlign]);
    });
    for (const [name, offset, headAlign, cellAlign] of centres) {
      expect(offset, String(name)).toBeLessThanOrEqual(1);
      expect(headAlign, String(name)).toBe(cellAlign);
    }
  });
});

/** The widest realistic figures: seven-digit quantities, five-digit prices, two-digit tick counts, long statuses. */
function widest() {
  const state = snapshot();
  state.positions = ["AAPL", "MSFT"].map((symbol, i) => ({ symbol, quantity: i ? -1234567 : 1234567, costBasis: 12345.6789, cost: i ? -123456654.32 : 123456654.32 }));
  const order = (i: number, status: string, side: string, price: number, type = "LIMIT") => ({
    orderChainId: `w${i}`, orderId: `w${i}`, instrument: "GOOGL", side, type, status, quantity: 1234567, limitPrice: price,
    averagePrice: status === "FILLED" ? price : null, filledQuantity: status === "FILLED" ? 1234567 : 0, transactionTime: `2026-12-14T1${i}:40:00Z`,
    legs: [{ positionEffect: i === 1 ? "CLOSING" : "OPENING" }],
  });
  // A buy and a sell of the same size filled a dollar apart: P&L +1234567.00 on the sell.
  state.orders = [
    order(0, "FILLED", "BUY", 12345.6789), order(1, "FILLED", "SELL", 12346.6789), order(2, "CANCELLED", "SELL", 12345.6789, "STOP_LIMIT"),
    order(3, "WORKING", "BUY", 12345.6789), order(4, "PENDINGCANCEL", "SELL", 12345.6789, "STOP_MARKET"), order(5, "PENDING", "BUY", 12345.6789),
  ];
  return state;
}

const WIDEST_DEPTH = {
  ...depthSnapshot(20, 3, 1), pressure: 12.34, pressure_z: -12.3, cum100: -92.42, cum5: -12.34, upticks: 10, downticks: 15,
  total_volume: 2_320_000, vwap: 12345.6789,
};

/** Every figure in scope whose text its box does not hold whole: [text, scrollWidth, clientWidth]. */
async function cutTexts(page: Page, scope: string): Promise<[string, number, number][]> {
  return page.locator(scope).evaluateAll((roots) =>
    roots.flatMap((root) =>
      [...root.querySelectorAll("td, th, .value, .label, button")]
        .filter((e) => (e as HTMLElement).offsetParent !== null && e.closest(".tbl-reason") === null)
        .map((e): [string, number, number] => [(e as HTMLElement).innerText, e.scrollWidth, e.clientWidth])
        .filter(([, scroll, client]) => scroll > client),
    ),
  );
}

/**
 * For each order row, whether its symbol, side and Cancel lie whole in the visible part of the table,
 * with the table scrolled to its left end and then to its right end, and its status at the left end.
 */
async function ordersIdentifiable(page: Page): Promise<{ bad: string[]; asked: number }> {
  return page.locator("[data-view=orders] .tbl-scroll").evaluate(async (s) => {
    const bad: string[] = [];
    let asked = 0;
    const box = s.getBoundingClientRect();
    const [left, right] = [box.left, box.left + s.clientWidth];
    const statusAt = [...s.querySelectorAll("thead th")].findIndex((th) => th.textContent === "Status");
    for (const end of ["left", "right"]) {
      s.scrollLeft = end === "left" ? 0 : s.scrollWidth;
      await new Promise((r) => requestAnimationFrame(r));
      for (const row of s.querySelectorAll("tbody tr")) {
        // Only rows whole within the pane's height are asked about.
        const r = row.getBoundingClientRect();
        if (r.top < box.top - 0.5 || r.bottom > box.top + s.clientHeight + 0.5) continue;
        asked++;
        // The status is in view unscrolled; the columns after it scroll.
        const status = end === "left" ? [row.children[statusAt]] : [];
        const cells = [row.children[0], row.children[1], ...status, row.querySelector("button")].filter((c) => c !== null);
        for (const c of cells) {
          const r = c!.getBoundingClientRect();
          // Hidden under a cell pinned over it counts as hidden.
          const atPoint = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          if (r.left < left - 0.5 || r.right > right + 0.5 || !(atPoint === c || c!.contains(atPoint)))
            bad.push(`${end}: ${(c as HTMLElement).innerText} ${r.left}-${r.right} in ${left}-${right}`);
        }
        if (end === "left") {
          // The status's words end in view, not under the pinned button column.
          const words = document.createRange();
          words.selectNodeContents(row.children[statusAt].firstChild!);
          const w = words.getBoundingClientRect();
          const atEnd = document.elementFromPoint(w.right - 1, w.top + w.height / 2);
          if (w.right > right + 0.5 || !row.children[statusAt].contains(atEnd)) bad.push(`left: ${words.toString()} ends at ${w.right}`);
        }
      }
    }
    return { bad, asked };
  });
}

describe.each(SIZES)("the widest figures at $width x $height", (size) => {
  it.each(["standard", "compact", "wide"])("the %s layout shows every figure of the statistics, positions and orders whole", async (layout) => {
    const page = await trading(new ScriptedBackend(), size, { "kestrix2-layout": layout });
    await emit(page, "state-update", { state: widest() });
    await emit(page, "depth-update", WIDEST_DEPTH);
    await page.keyboard.press("o");
    await page.locator("[data-view=orders] tbody tr", { hasText: "PENDINGCANCEL" }).waitFor();
    await page.locator("[data-view=depth-stats] .value", { hasText: "-92.42" }).waitFor();
    const cut = await cutTexts(page, "[data-view=depth-stats], [data-view=positions], [data-view=orders]");
    expect(cut, JSON.stringify(cut)).toEqual([]);
    const orders = await ordersIdentifiable(page);
    expect(orders.bad, JSON.stringify(orders.bad)).toEqual([]);
    expect(orders.asked).toBeGreaterThan(0);
    // Each statistic stays on its line in the 380 px panel.
    const lines = await page.locator("[data-view=depth-stats] .line").evaluateAll((ls) =>
      ls.map((l) => new Set([...l.children].map((c) => Math.round(c.getBoundingClientRect().top))).size),
    );
    expect(lines).toEqual([1, 1]);
    // And within the panel: a figure past the line's edge is cut by it.
    const outside = await page.locator("[data-view=depth-stats] .pair").evaluateAll((ps) =>
      ps.filter((p) => {
        const [r, line] = [p.getBoundingClientRect(), p.parentElement!.getBoundingClientRect()];
        return r.left < line.left - 0.5 || r.right > line.right + 0.5;
      }).map((p) => (p as HTMLElement).innerText),
    );
    expect(outside).toEqual([]);
  });
});

/** A book of `levels` levels a side around `mid`, each level on `exch` exchanges. */
function bookAround(mid: number, levels: number, exch: number, step = 0.01) {
  const codes = ["Q", "N", "P"];
  const side = (sign: number) =>
    Array.from({ length: levels }, (_, i) => ({
      price: Math.round((mid + sign * (step + i * step)) * 1e6) / 1e6,
      total_size: 1234567,
      exchanges: Array.from({ length: exch }, (_, j): [string, number] => [codes[j % 3], 999999 - j]),
    }));
  const bids = side(-1);
  const asks = side(1);
  return { ...depthSnapshot(0, 0, 2), bids, asks, best_bid: bids[0].price, best_ask: asks[0].price };
}

/** Every figure of the ladder that its box does not hold whole, or that runs into the next one. */
async function cutLadder(page: Page): Promise<string[]> {
  return page.locator("[data-view=depth-ladder]").evaluate((ladder) => {
    const bad: string[] = [];
    for (const row of ladder.querySelectorAll(".head, .level, .top")) {
      const cells = [...row.children] as HTMLElement[];
      cells.forEach((c, i) => {
        if (c.scrollWidth > c.clientWidth) bad.push(`${c.innerText} ${c.scrollWidth}>${c.clientWidth}`);
        const next = cells[i + 1];
        if (next && c.getBoundingClientRect().right > next.getBoundingClientRect().left + 0.5) bad.push(`${c.innerText} runs into ${next.innerText}`);
      });
      if (row.scrollWidth > row.clientWidth) bad.push(`row ${row.scrollWidth}>${row.clientWidth}: ${(row as HTMLElement).innerText.replace(/\s+/g, " ")}`);
    }
    return bad;
  });
}

describe.each(SIZES)("the ladder at $width x $height", (size) => {
  it.each(["standard", "compact", "wide"])("the %s layout with positions shows five-digit and sub-penny prices whole, each in its column", async (layout) => {
    const page = await trading(new ScriptedBackend(), size, { "kestrix2-layout": layout });
    await page.keyboard.press("o");
    await page.locator("[data-view=orders]").waitFor();
    for (const [mid, step, shown] of [[98765.44, 0.01, "98765.43"], [98765.43, 0.005, "98765.425"], [0.1235, 0.0001, "0.1234"]] as const) {
      for (const exch of [3, 1]) {
        await emit(page, "depth-update", bookAround(mid, 20, exch, step));
        await page.locator("[data-view=depth-ladder] .level span", { hasText: shown }).first().waitFor();
        expect(await cutLadder(page), `${shown} on ${exch}`).toEqual([]);
      }
    }
  });

  it("keeps its columns where they are while levels change between one exchange and several", async () => {
    const page = await trading(new ScriptedBackend(), size);
    const columns = () =>
      page.locator("[data-view=depth-ladder] .head span").evaluateAll((hs) => hs.map((h) => `${h.textContent}@${Math.round(h.getBoundingClientRect().left)}`));
    const first = await columns();
    for (let n = 0; n < 8; n++) {
      await emit(page, "depth-update", depthSnapshot(20, n % 2 ? 1 : 3, 10 + n));
      await page.locator("[data-view=status-bar] .updates", { hasText: `${10 + n} updates` }).waitFor();
      expect(await columns(), `snapshot ${n}`).toEqual(first);
    }
    expect(first.map((c) => c.split("@")[0])).toEqual(["Bid Sz", "Exch", "Bid", "Ask", "Exch", "Ask Sz"]);
  });
});

describe("time and sales", () => {
  it("lists every frame's trades newest first", async () => {
    const page = await trading(new ScriptedBackend(), SIZES[0]);
    // 120 trades in one batch, then three more one by one within one frame.
    await page.evaluate(() => {
      const send = (window as unknown as { __kx_event: (e: string, p: unknown) => void }).__kx_event;
      for (const t of ["n1", "n2", "n3"]) send("trade-update", { time: t, price: 10, size: 1, exchange: "Q" });
    });
    await page.locator("[data-view=time-and-sales] [role=row] .time").getByText("n3").waitFor();
    const shown = await tradeTimes(page);
    expect(shown.slice(0, 4)).toEqual(["n3", "n2", "n1", "09:31:59"]);
    expect(shown).toHaveLength(123);
    expect(shown[122]).toBe("09:31:00");
  });
});

describe("time and sales scrolled back", () => {
  it.each(SIZES)("at $width x $height keeps the rows in view still while trades come, until the list is back at its top", async (size) => {
    const page = await trading(new ScriptedBackend(), size, { "kestrix2-layout": "wide" });
    const list = page.locator("[data-view=time-and-sales] .depth-pane-list");
    const inView = () =>
      list.evaluate((l) => {
        const box = l.getBoundingClientRect();
        return [...l.querySelectorAll("[role=row]")]
          .map((r) => [r.getBoundingClientRect().top, r.querySelector(".time")!.textContent] as const)
          .filter(([top]) => top >= box.top - 0.5 && top + 14 <= box.top + l.clientHeight + 0.5)
          .sort((a, b) => a[0] - b[0])
          .map(([top, time]) => `${Math.round(top)} ${time}`);
      });
    const frames = (n: number) =>
      page.evaluate((k) => new Promise<void>((done) => {
        const step = (left: number) => (left === 0 ? done() : requestAnimationFrame(() => step(left - 1)));
        step(k);
      }), n);
    await list.evaluate((l) => (l.scrollTop = 14 * 10));
    await frames(2);
    const before = await inView();
    expect(before.length).toBeGreaterThan(0);
    for (let i = 0; i < 5; i++) {
      await emit(page, "trade-update", { time: `new${i}`, price: 10.005, size: 1, exchange: "Q" });
      // The store takes each trade in within a few frames.
      await frames(6);
      expect(await inView(), `after trade ${i}`).toEqual(before);
    }
    // The header says why the tape stands still.
    expect(await page.locator("[data-view=time-and-sales] .held").innerText()).toBe("paused");
    await list.evaluate((l) => (l.scrollTop = 0));
    await page.locator("[data-view=time-and-sales] .held").waitFor({ state: "detached" });
    // The print between the cents shows as it traded.
    expect(await page.locator("[data-view=time-and-sales] [role=row]", { hasText: "new4" }).innerText()).toContain("10.005");
    expect((await tradeTimes(page)).slice(0, 6)).toEqual(["new4", "new3", "new2", "new1", "new0", "09:31:59"]);
  });
});

describe("orders while disconnected", () => {
  it("count nothing beside the prompt to connect", async () => {
    const page = await trading(new ScriptedBackend(), SIZES[0]);
    await page.keyboard.press("o");
    const title = page.locator("[data-view=orders] .tbl-title");
    await eventually(async () => expect(await title.innerText()).toBe("Orders 6"));
    await emit(page, "connection-status", { connected: false, account: null, status: "Disconnected" });
    await page.locator("[data-view=orders]").getByText("Connect to view orders").waitFor();
    expect(await title.innerText()).toBe("Orders");
  });

  // A session the broker ended keeps its last orders and positions to follow, marked, with nothing
  // to press; the next session shows live ones again.
  it("a session the broker ended leaves its last orders and positions, marked not live", async () => {
    const page = await trading(new ScriptedBackend(), SIZES[0]);
    await page.keyboard.press("o");
    const orders = page.locator("[data-view=orders]");
    const positions = page.locator("[data-view=positions]");
    await eventually(async () => expect(await orders.locator(".tbl-title").innerText()).toBe("Orders 6"));
    expect(await orders.locator("button", { hasText: "Cancel" }).count()).toBe(3);
    for (const status of ["Disconnected \u2014 reconnecting...", "Disconnected (server closed connection)"]) {
      await emit(page, "connection-status", { connected: false, account: null, status });
      await eventually(async () => expect(await orders.locator(".tbl-title").innerText()).toBe("Orders 6 NOT LIVE"));
      expect(await orders.locator("tbody tr").count()).toBe(6);
      expect(await orders.locator("button", { hasText: "Cancel" }).count()).toBe(0);
      expect(await positions.locator(".tbl-title").innerText()).toBe("Positions NOT LIVE");
      expect(await positions.locator("tbody tr").count()).toBe(3);
      expect(await positions.locator("button").count()).toBe(0);
      await emit(page, "connection-status", { connected: true, account: "1001", status: "Connected" });
      await emit(page, "state-update", { state: snapshot() });
      await eventually(async () => expect(await orders.locator(".tbl-title").innerText()).toBe("Orders 6"));
      expect(await orders.locator("button", { hasText: "Cancel" }).count()).toBe(3);
      expect(await positions.locator(".tbl-title").innerText()).toBe("Positions");
    }
  });
});

describe("positions and orders window", () => {
  it("at 420 px wide the orders table scrolls sideways to Status, Time and Cancel", async () => {
    const b = new ScriptedBackend().answer("get_trading_state", () => ({ account: "1001", connected: true, state: snapshot() }));
    const { page } = await open(b, "?view=detached");
    await page.setViewportSize({ width: 420, height: 600 });
    const scroller = page.locator("[data-view=orders] .tbl-scroll");
    const cancel = page.locator("[data-view=orders]").getByRole("button", { name: "Cancel" }).first();
    await cancel.waitFor({ state: "attached" });
    const bar = await scroller.evaluate((s) => ({ wide: s.scrollWidth > s.clientWidth, bar: s.offsetHeight - s.clientHeight }));
    expect(bar.wide).toBe(true);
    expect(bar.bar).toBeGreaterThanOrEqual(6);
    // The scrollbar is there to drag: pull its thumb to the right end.
    const box = (await scroller.boundingBox())!;
    await page.mouse.move(box.x + 10, box.y + box.height - bar.bar / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 1, box.y + box.height - bar.bar / 2, { steps: 5 });
    await page.mouse.up();
    expect(await scroller.evaluate((s) => s.scrollWidth - s.clientWidth - s.scrollLeft)).toBeLessThanOrEqual(1);
    // The whole button is in the visible part of the table.
    const visibleRight = box.x + (await scroller.evaluate((s) => s.clientWidth));
    const c = (await cancel.boundingBox())!;
    expect(c.x + c.width).toBeLessThanOrEqual(visibleRight);
    expect(await cancel.evaluate((b) => b.scrollWidth <= b.clientWidth && b.getBoundingClientRect().right <= b.parentElement!.getBoundingClientRect().right)).toBe(true);
    await cancel.click();
    await eventually(() => expect(b.callsOf("cancel_order")).toHaveLength(1));
  });

  it("at 420 px wide shows the widest figures whole and each order's symbol, side and status beside its Cancel", async () => {
    const b = new ScriptedBackend().answer("get_trading_state", () => ({ account: "1001", connected: true, state: widest() }));
    const { page } = await open(b, "?view=detached");
    await page.setViewportSize({ width: 420, height: 600 });
    await page.locator("[data-view=orders] tbody tr", { hasText: "PENDINGCANCEL" }).waitFor();
    const cut = await cutTexts(page, "[data-view=positions], [data-view=orders]");
    expect(cut, JSON.stringify(cut)).toEqual([]);
    const orders = await ordersIdentifiable(page);
    expect(orders.bad, JSON.stringify(orders.bad)).toEqual([]);
    expect(orders.asked).toBe(12);
  });
  it("at 420 px wide shows a rejected order's whole reason", async () => {
    const reason = "Short sale not allowed: no locate available for GOOGL at this time";
    const state = { ...snapshot(), orders: [{ ...widest().orders[3], status: "REJECTED", rejectReason: reason }] };
    const b = new ScriptedBackend().answer("get_trading_state", () => ({ account: "1001", connected: true, state }));
    const { page } = await open(b, "?view=detached");
    await page.setViewportSize({ width: 420, height: 600 });
    const shown = page.locator("[data-view=orders] .tbl-reason");
    await shown.waitFor();
    expect(await shown.innerText()).toBe(reason);
    const whole = await shown.evaluate((e) => {
      const [r, cell, pane] = [e, e.closest("td")!, e.closest(".tbl-scroll")!].map((x) => x.getBoundingClientRect());
      const inside = (a: DOMRect, b: DOMRect) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
      return e.scrollWidth <= e.clientWidth && e.scrollHeight <= e.clientHeight && inside(r, cell) && inside(r, pane);
    });
    expect(whole).toBe(true);
  });

  it("at 420 px wide says in view that a new account's lists are on their way", async () => {
    const b = new ScriptedBackend().answer("get_trading_state", () => ({ account: "1001", connected: true, state: snapshot() }));
    const { page } = await open(b, "?view=detached");
    await page.setViewportSize({ width: 420, height: 600 });
    await page.locator("[data-view=orders] tbody tr", { hasText: "WORKING" }).first().waitFor();
    await emit(page, "connection-status", { connected: true, account: "1002", status: "Connected" });
    await emit(page, "state-update", { state: { ...snapshot(), current_account: ACCOUNTS[1], positions: null, orders: null } });
    for (const [view, text] of [["positions", "Loading positions..."], ["orders", "Loading orders..."]]) {
      const words = page.locator(`[data-view=${view}] .empty`).getByText(text, { exact: true });
      await words.waitFor();
      const seen = await words.evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        const w = range.getBoundingClientRect();
        const pane = el.closest(".tbl-scroll")!;
        const box = pane.getBoundingClientRect();
        return w.left >= box.left - 0.5 && w.right <= box.left + pane.clientWidth + 0.5;
      });
      expect(seen, text).toBe(true);
    }
  });
});

describe("settings dialog", () => {
  async function dialog(size: { width: number; height: number }) {
    const b = new ScriptedBackend().answer("get_hotkeys", () => DEFAULT_BINDINGS);
    const { page } = await open(b);
    await page.setViewportSize(size);
    await pastOverview(page);
    await page.keyboard.press("Escape");
    await page.locator('[data-testid="settings-dialog"]').waitFor();
    return { page, b };
  }
  const TABS = ["Broker", "Orders", "App Keys", "Trade Keys", "Debug"];

  it.each(SIZES)("at $width x $height the tabs stay put and every number field shows its value whole", async (size) => {
    const { page } = await dialog(size);
    const tabTop = async () => (await page.getByRole("button", { name: "Broker", exact: true }).boundingBox())!.y;
    const first = await tabTop();
    for (const tab of [...TABS, "Broker"]) {
      await page.getByRole("button", { name: tab, exact: true }).click();
      if (tab === "Broker") await page.getByLabel("Type").selectOption("ibkr");
      expect(await tabTop(), tab).toBe(first);
      await fillNumbers(page, ".panel");
      expect(await cutFields(page, ".panel"), tab).toEqual([]);
    }
    await page.getByRole("button", { name: "Trade Keys", exact: true }).click();
    expect(await page.locator(".panel table.keys input[type=number]").count()).toBeGreaterThan(0);
  });

  it("closes on a click on the dimmed layer, not on a press that began in the panel", async () => {
    const { page } = await dialog(SIZES[1]);
    const input = (await page.locator(".panel input").first().boundingBox())!;
    await page.mouse.move(input.x + 5, input.y + 5);
    await page.mouse.down();
    await page.mouse.move(5, 5, { steps: 3 });
    await page.mouse.up();
    expect(await page.locator('[data-testid="settings-dialog"]').count()).toBe(1);
    await page.mouse.click(5, 5);
    await page.locator('[data-testid="settings-dialog"]').waitFor({ state: "detached" });
  });

  it("keeps Apply Now on one line beside a long tuning status", async () => {
    const { page } = await dialog(SIZES[2]);
    await page.getByRole("button", { name: "Debug", exact: true }).click();
    await page.locator(".tuning-status", { hasText: "loaded keepalive=" }).waitFor();
    const heights = await page.locator(".tuning button").evaluateAll((bs) => bs.map((x) => Math.round(x.getBoundingClientRect().height)));
    expect(heights[1]).toBe(heights[0]);
  });
});

describe("connect under way", () => {
  it("a connect started by its hotkey marks the connect button busy until it answers", async () => {
    const b = new ScriptedBackend().hold("connect_broker");
    const { page } = await open(b);
    await pastOverview(page);
    await page.keyboard.press("c");
    const button = page.locator(".toolbar button.connect");
    await page.locator(".toolbar button.connect:disabled", { hasText: "..." }).waitFor();
    await button.click({ force: true });
    await page.keyboard.press("c");
    expect(b.callsOf("connect_broker")).toHaveLength(1);
    b.release("connect_broker");
    await page.locator(".toolbar button.connect:enabled", { hasText: "Connect dxTrade" }).waitFor();
    expect(b.callsOf("connect_broker")).toHaveLength(1);
  });
});
