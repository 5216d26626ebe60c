// Time and sales and the depth ladder under a flood draw the rows on screen over row elements that stay:
// no row is created or removed while trades and snapshots pour in, and scrolling brings the rest in.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emit, ScriptedBackend } from "./backend";
import { eventually, usePages } from "./browser";
import { depthSnapshot } from "./flood";

const TAS = "[data-view=time-and-sales] [role=table]";
const LADDER = "[data-view=depth-ladder] [role=table]";

/**
 * Counts the elements added to and removed from the list at `selector` from now on, and keeps its row
 * elements of this moment to compare with later ones.
 */
async function watchRows(page: Page, selector: string): Promise<void> {
  await page.evaluate((sel) => {
    const list = document.querySelector(sel)!;
    const w = { added: 0, removed: 0, rows: [...list.querySelectorAll("[role=row]")] };
    const count = (nodes: NodeList) => [...nodes].filter((n) => n.nodeType === Node.ELEMENT_NODE).length;
    new MutationObserver((records) => {
      for (const r of records) {
        w.added += count(r.addedNodes);
        w.removed += count(r.removedNodes);
      }
    }).observe(list, { childList: true, subtree: true });
    (window as unknown as { __rows: typeof w }).__rows = w;
  }, selector);
}

/** Elements added and removed since `watchRows`, and whether the list holds exactly the rows it held then. */
async function rowChanges(page: Page, selector: string): Promise<{ added: number; removed: number; sameRows: boolean }> {
  return page.evaluate((sel) => {
    const w = (window as unknown as { __rows: { added: number; removed: number; rows: Element[] } }).__rows;
    const now = [...document.querySelector(sel)!.querySelectorAll("[role=row]")];
    return { added: w.added, removed: w.removed, sameRows: now.length === w.rows.length && now.every((el, i) => el === w.rows[i]) };
  }, selector);
}

/**
 * Trades "t<from>", "t<from+1>", … as single trade events, `perFrame` of them a display frame, at the ask
 * (odd numbers) and the bid (even) in turn; resolves two frames after the last.
 */
async function sendTrades(page: Page, o: { from: number; frames: number; perFrame: number }): Promise<void> {
  await page.evaluate(
    ({ from, frames, perFrame }) =>
      new Promise<void>((resolve) => {
        let n = from;
        let frame = 0;
        const step = () => {
          for (let i = 0; i < perFrame; i++, n++)
            window.__kx_event?.("trade-update", { time: `t${n}`, price: n % 2 ? 10.01 : 9.99, size: 100 + (n % 7), exchange: "Q" });
          if (++frame < frames) requestAnimationFrame(step);
          else requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
        };
        step();
      }),
    o,
  );
}

/** The rows drawn, top to bottom on screen (whatever their order among the list's elements): index in the list, cell texts and side. */
async function shownRows(page: Page, selector: string) {
  const rows = await page.locator(`${selector} [role=row]`).evaluateAll((els) =>
    els.map((el) => ({
      index: Number(el.getAttribute("aria-rowindex")),
      cells: [...el.children].map((c) => c.textContent ?? ""),
      side: ["buy", "sell", "neutral"].find((s) => el.classList.contains(s)) ?? "",
      top: el.getBoundingClientRect().top,
    })),
  );
  return rows.sort((a, b) => a.top - b.top);
}

/**
 * From now on, which row elements of the list at `selector` change what they show (texts, class or
 * place) and how many elements are added or removed; `rowsTouched` reads it.
 */
async function watchRowContent(page: Page, selector: string): Promise<void> {
  await page.evaluate((sel) => {
    const list = document.querySelector(sel)!;
    const w = { touched: new Set<Element>(), added: 0, removed: 0 };
    const elements = (nodes: NodeList) => [...nodes].filter((n) => n.nodeType === Node.ELEMENT_NODE).length;
    new MutationObserver((records) => {
      for (const r of records) {
        w.added += elements(r.addedNodes);
        w.removed += elements(r.removedNodes);
        const at = r.target.nodeType === Node.ELEMENT_NODE ? (r.target as Element) : r.target.parentElement;
        const row = at?.closest("[role=row]");
        if (row) w.touched.add(row);
      }
    }).observe(list, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["class", "style"] });
    (window as unknown as { __content: typeof w }).__content = w;
  }, selector);
}

async function rowsTouched(page: Page): Promise<{ touched: string[]; added: number; removed: number }> {
  return page.evaluate(() => {
    const w = (window as unknown as { __content: { touched: Set<Element>; added: number; removed: number } }).__content;
    return { touched: [...w.touched].map((row) => row.children[0]?.textContent ?? ""), added: w.added, removed: w.removed };
  });
}

const tradeNumber = (cells: string[]) => Number(cells[0].slice(1));

/** A box the engine laid out or painted from: whether it is inside time and sales, and whether it is one of its rows. */
type Drawn = { name: string; inTape: boolean; row: boolean };

/** The boxes each layout began from, and each layer painted, while `run` ran. */
async function layoutsAndPaints(page: Page, run: () => Promise<void>): Promise<{ layouts: Drawn[][]; paints: Drawn[] }> {
  const cdp = await page.context().newCDPSession(page);
  type Event = { name: string; args: { endData?: { layoutRoots?: { nodeId: number; nodeName: string }[] }; data?: { nodeId?: number; nodeName?: string } } };
  const events: Event[] = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...(e.value as Event[]).filter((ev) => ev.name === "Layout" || ev.name === "Paint")));
  await cdp.send("Tracing.start", { categories: "devtools.timeline", transferMode: "ReportEvents" });
  await run();
  const complete = new Promise((ok) => cdp.once("Tracing.tracingComplete", ok));
  await cdp.send("Tracing.end");
  await complete;
  const drawn = async (backendNodeId: number | undefined, name = ""): Promise<Drawn> => {
    if (backendNodeId === undefined) return { name, inTape: false, row: false };
    const { object } = await cdp.send("DOM.resolveNode", { backendNodeId });
    const r = await cdp.send("Runtime.callFunctionOn", {
      objectId: object.objectId,
      functionDeclaration: `function () {
        const el = this.nodeType === 1 ? this : null;
        return { inTape: el?.closest("[data-view=time-and-sales]") != null, row: el?.matches("[role=row]") === true };
      }`,
      returnByValue: true,
    });
    return { name, ...(r.result.value as { inTape: boolean; row: boolean }) };
  };
  const layouts: Drawn[][] = [];
  const paints: Drawn[] = [];
  for (const e of events) {
    if (e.name === "Layout") layouts.push(await Promise.all((e.args.endData?.layoutRoots ?? []).map((r) => drawn(r.nodeId, r.nodeName))));
    else paints.push(await drawn(e.args.data?.nodeId, e.args.data?.nodeName));
  }
  await cdp.detach();
  return { layouts, paints };
}

describe("rows drawn under a flood", () => {
  const pages = usePages({ beforeAll, afterAll, afterEach, expectNoPolicyErrors: (e) => expect(e).toEqual([]) });

  it("time and sales keeps its row elements through a flood and shows the newest trades first, older ones on scrolling", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    await emit(page, "l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
    await emit(page, "depth-update", depthSnapshot(20, 3, 0));
    // A full list first: from here on the rows on screen are all there will be.
    await sendTrades(page, { from: 0, frames: 3, perFrame: 100 });
    await watchRows(page, TAS);
    // 3,000 trades at 100 a frame, then 40 frames of one trade each.
    await sendTrades(page, { from: 300, frames: 30, perFrame: 100 });
    await sendTrades(page, { from: 3300, frames: 40, perFrame: 1 });
    const last = 3339;

    const view = await page.locator(TAS).evaluate((el) => ({ height: el.clientHeight, top: el.getBoundingClientRect().top }));
    const rows = await shownRows(page, TAS);
    // The view is filled, and only the view: a 14 px row, plus one for a row cut at the edge.
    expect(rows.length).toBe(Math.ceil(view.height / 14) + 1);
    expect(rows.length).toBeLessThan(200);
    expect(await rowChanges(page, TAS)).toEqual({ added: 0, removed: 0, sameRows: true });

    // Newest first from the top of the view, each with its price, size and side.
    expect(rows.map((r) => r.index)).toEqual(rows.map((_, i) => i + 1));
    expect(rows[0].top).toBeCloseTo(view.top, 0);
    expect(rows.map((r) => tradeNumber(r.cells))).toEqual(rows.map((_, i) => last - i));
    for (const r of rows) {
      const n = tradeNumber(r.cells);
      expect(r.cells).toEqual([`t${n}`, n % 2 ? "10.01" : "9.99", String(100 + (n % 7)), "NASDAQ"]);
      expect(r.side).toBe(n % 2 ? "buy" : "sell");
    }
    const colour = (i: number) => page.locator(`${TAS} [role=row]`).nth(i).evaluate((el) => getComputedStyle(el).backgroundColor);
    expect([await colour(0), await colour(1)]).toEqual(["rgba(0, 180, 80, 0.32)", "rgba(220, 40, 40, 0.32)"]);

    // Scrolled to the end: the oldest trades kept, in the same row elements, drawn where the view is.
    await page.locator(TAS).evaluate((el) => (el.scrollTop = el.scrollHeight));
    await eventually(async () => expect((await shownRows(page, TAS)).at(-1)?.index).toBe(200));
    const bottom = await shownRows(page, TAS);
    expect(bottom.map((r) => r.index)).toEqual(bottom.map((_, i) => 200 - bottom.length + 1 + i));
    // From the flood's last frames (which of their trades the store keeps is the store's business).
    for (const r of bottom) expect(tradeNumber(r.cells)).toBeLessThan(last - 39);
    for (const r of bottom) expect(tradeNumber(r.cells)).toBeGreaterThanOrEqual(last - 339);
    expect(bottom.at(-1)!.top + 14).toBeCloseTo(view.top + view.height, 0);
    expect(await rowChanges(page, TAS)).toEqual({ added: 0, removed: 0, sameRows: true });
  });

  it("a new trade draws one row of time and sales and leaves every other row as it was", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    await emit(page, "l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
    await emit(page, "depth-update", depthSnapshot(20, 3, 0));
    await sendTrades(page, { from: 0, frames: 3, perFrame: 100 });
    const onScreen = (await shownRows(page, TAS)).length;
    expect(onScreen).toBeGreaterThan(10);

    for (const [from, perFrame] of [[300, 1], [301, 3]]) {
      await watchRowContent(page, TAS);
      await sendTrades(page, { from, frames: 1, perFrame });
      const newest = Array.from({ length: perFrame }, (_, i) => `t${from + perFrame - 1 - i}`);
      // One row element a new trade, drawn with it; the rest keep what they show and where.
      const seen = await rowsTouched(page);
      expect(seen.added).toBe(0);
      expect(seen.removed).toBe(0);
      expect(seen.touched.sort()).toEqual([...newest].sort());
      // And the list on screen is the newest first, every row one trade down from the one above.
      const rows = await shownRows(page, TAS);
      expect(rows.length).toBe(onScreen);
      const top = from + perFrame - 1;
      expect(rows.map((r) => r.cells[0])).toEqual(rows.map((_, i) => `t${top - i}`));
      expect(rows.map((r) => r.index)).toEqual(rows.map((_, i) => i + 1));
      for (const r of rows) expect(r.side).toBe(tradeNumber(r.cells) % 2 ? "buy" : "sell");
    }
  });

  it("a new trade lays out and paints time and sales alone and its rows in one piece, while the list fills and once it is full", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    await page.setViewportSize({ width: 1600, height: 900 });
    await emit(page, "l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
    await emit(page, "depth-update", depthSnapshot(20, 3, 0));
    await page.locator(`${LADDER} [role=row]`).first().waitFor();
    const { layouts, paints } = await layoutsAndPaints(page, async () => {
      // One trade a frame into a list that grows with each, then a full list and one a frame again.
      await sendTrades(page, { from: 0, frames: 30, perFrame: 1 });
      await sendTrades(page, { from: 30, frames: 1, perFrame: 250 });
      await sendTrades(page, { from: 280, frames: 30, perFrame: 1 });
    });
    expect(await page.locator(TAS).getAttribute("aria-rowcount")).toBe("200");
    // Every trade frame laid the rows out again; none of those layouts reached beyond the pane.
    expect(layouts.length).toBeGreaterThanOrEqual(61);
    expect(layouts.flat().filter((r) => !r.inTape)).toEqual([]);
    // The rows were painted with the list that carries them, never each as a layer of its own.
    expect(paints.filter((p) => p.inTape).length).toBeGreaterThanOrEqual(61);
    expect(paints.filter((p) => p.row)).toEqual([]);
  });

  it("the ladder keeps its row elements as the book grows and shrinks, and scrolls to its deepest levels", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    await emit(page, "l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
    await emit(page, "depth-update", depthSnapshot(30, 3, 0));
    const firstRows = async () => (await shownRows(page, LADDER)).slice(0, 2).map((r) => r.cells);
    await eventually(async () => expect((await firstRows())[0]).toEqual(["300", "NASDAQ", "9.99", "10.01", "NASDAQ", "300"]));
    await watchRows(page, LADDER);
    // Snapshots of 60 and 90 rows in turn (two or three exchanges a level), more than the view holds.
    for (const [exch, tick] of [[2, 1], [3, 2], [2, 3], [3, 4], [2, 5]]) await emit(page, "depth-update", depthSnapshot(30, exch, tick));
    await eventually(async () =>
      expect(await firstRows()).toEqual([
        ["205", "NASDAQ", "9.99", "10.01", "NASDAQ", "205"],
        ["105", "NYSE", "", "", "NYSE", "105"],
      ]),
    );
    const view = await page.locator(LADDER).evaluate((el) => el.clientHeight);
    expect((await shownRows(page, LADDER)).length).toBe(Math.ceil(view / 17) + 1);
    expect(await rowChanges(page, LADDER)).toEqual({ added: 0, removed: 0, sameRows: true });

    await page.locator(LADDER).evaluate((el) => (el.scrollTop = el.scrollHeight));
    await eventually(async () => expect((await shownRows(page, LADDER)).at(-1)?.index).toBe(60));
    expect((await shownRows(page, LADDER)).slice(-2).map((r) => r.cells)).toEqual([
      ["205", "NASDAQ", "9.70", "10.30", "NASDAQ", "205"],
      ["105", "NYSE", "", "", "NYSE", "105"],
    ]);
    expect(await rowChanges(page, LADDER)).toEqual({ added: 0, removed: 0, sameRows: true });
  });
});
