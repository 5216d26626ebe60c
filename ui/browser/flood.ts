// Market data for the depth views: snapshots of a given size and a flood of trades, sent into the page
// as the shell sends events (JSON text evaluated in the page).
import type { Page } from "playwright-core";
import { expect } from "vitest";
import { eventually } from "./browser";

/** A depth snapshot with `levels` levels a side and `exch` exchanges a level, moved by `tick`. */
export function depthSnapshot(levels: number, exch: number, tick = 0) {
  const codes = ["Q", "N", "P", "Z", "K", ""];
  const side = (sign: number) =>
    Array.from({ length: levels }, (_, i) => {
      const exchanges: [string, number][] = Array.from({ length: exch }, (_, j) => [codes[j % codes.length], 100 * (exch - j) + tick]);
      return { price: 10 + sign * (0.01 + i * 0.01), total_size: exchanges.reduce((a, e) => a + e[1], 0), exchanges };
    });
  return {
    bids: side(-1),
    asks: side(1),
    spread: 0.02,
    best_bid: 9.99,
    best_ask: 10.01,
    update_count: tick,
    pressure: 1.25,
    pressure_z: -0.5,
    cum100: 12,
    cum20: 3,
    cum5: -4,
    upticks: 7,
    downticks: 3,
    total_volume: 1_250_000,
    vwap: 10.004,
  };
}

/**
 * Trades "t0", "t1", … one batch of single trade events a display frame, at the bid and the ask in
 * turn, and a depth snapshot (update count 1, 2, …) every `depthEvery` frames; resolves two frames
 * after the last batch.
 */
export async function flood(page: Page, o: { frames: number; tradesPerFrame: number; depthEvery: number }): Promise<void> {
  const snapshot = JSON.stringify(depthSnapshot(20, 3, 0));
  await page.evaluate(
    ([snap, frames, perFrame, every]) =>
      new Promise<void>((resolve) => {
        const send = (name: string, json: string) => window.__kx_event?.(name, JSON.parse(json));
        let frame = 0;
        let n = 0;
        const step = () => {
          for (let i = 0; i < perFrame; i++, n++)
            send("trade-update", JSON.stringify({ time: `t${n}`, price: n % 2 ? 10.01 : 9.99, size: 100, exchange: "Q" }));
          frame++;
          if (frame % every === 0) {
            const s = JSON.parse(snap);
            s.update_count = frame / every;
            send("depth-update", JSON.stringify(s));
          }
          if (frame < frames) requestAnimationFrame(step);
          else requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
        };
        step();
      }),
    [snapshot, o.frames, o.tradesPerFrame, o.depthEvery] as const,
  );
}

/** The time of every trade in time and sales, top to bottom, scrolling the list through to read them. */
export async function tradeTimes(page: Page): Promise<string[]> {
  const list = page.locator("[data-view=time-and-sales] [role=table]");
  const total = Number(await list.getAttribute("aria-rowcount"));
  const times: string[] = [];
  while (times.length < total) {
    const next = times.length + 1;
    await list.evaluate((el, top) => (el.scrollTop = top), times.length * 14);
    const shown = await eventually(async () => {
      const rows = await list.locator("[role=row]").evaluateAll((els) =>
        els.map((el) => ({ index: Number(el.getAttribute("aria-rowindex")), time: el.children[0].textContent ?? "" })),
      );
      expect(rows.map((r) => r.index)).toContain(next);
      return rows;
    });
    // In list order, whatever the order of the row elements.
    for (const r of shown.sort((a, b) => a.index - b.index)) if (r.index >= next) times.push(r.time);
  }
  return times;
}
