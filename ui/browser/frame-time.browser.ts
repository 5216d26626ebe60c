// Frame time of the main window while a scripted back end floods it: 10 depth snapshots a second
// (20 levels a side, 3 exchanges a level, breakdown on) and thousands of trades a second as single
// trade events, measured beside the same page with snapshots alone, so a loaded machine's figures can
// still be compared. A figure to read, not a speed test; it runs only when asked for:
//   KX_FRAME_TIME=10 KX_TRADES_PER_SECOND=3000 npx vitest run -c vitest.browser.config.ts frame-time
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { emit, ScriptedBackend } from "./backend";
import { usePages } from "./browser";
import { depthSnapshot } from "./flood";

const seconds = Number(process.env.KX_FRAME_TIME ?? 0);
const tradesPerSecond = Number(process.env.KX_TRADES_PER_SECOND ?? 3000);

describe.runIf(seconds > 0)("frame time under a flood", () => {
  const pages = usePages({ beforeAll, afterAll, afterEach, expectNoPolicyErrors: (e) => expect(e).toEqual([]) });

  it.each([0, 20, tradesPerSecond])("measures at %i trades a second", { timeout: (seconds + 60) * 1000 }, async (rate) => {
    const { page } = await pages.start(new ScriptedBackend());
    await page.setViewportSize({ width: 1600, height: 900 });
    await emit(page, "l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
    const snapshots = Array.from({ length: 10 }, (_, i) => JSON.stringify(depthSnapshot(20, 3, i)));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async (name: string) => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === name)!.value;
    const busy = () => metric("TaskDuration");
    const busyBefore = await busy();
    const counters = async () => ({ layouts: await metric("LayoutCount"), styles: await metric("RecalcStyleCount"), layoutMs: await metric("LayoutDuration") });
    const countersBefore = await counters();
    // Paints a frame, from a trace of two seconds in the middle of the run.
    const traced: { name: string; ph: string }[] = [];
    cdp.on("Tracing.dataCollected", (e) => traced.push(...(e.value as { name: string; ph: string }[])));
    const tracing = (async () => {
      await new Promise((ok) => setTimeout(ok, (seconds * 1000) / 2));
      await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline.frame", transferMode: "ReportEvents" });
      await new Promise((ok) => setTimeout(ok, 2000));
      const complete = new Promise((ok) => cdp.once("Tracing.tracingComplete", ok));
      await cdp.send("Tracing.end");
      await complete;
    })();
    // The page's node count (detached nodes not yet collected included), sampled while it runs.
    const nodes: number[] = [];
    let measuring = true;
    const sampling = (async () => {
      while (measuring) {
        nodes.push(await metric("Nodes"));
        await new Promise((ok) => setTimeout(ok, 100));
      }
    })();
    const r = await page.evaluate(
      ([snaps, secs, rate]) =>
        new Promise<{ work: number[]; frames: number; elapsed: number; trades: number; depths: number }>((resolve) => {
          const send = (name: string, json: string) => window.__kx_event?.(name, JSON.parse(json));
          // Snapshots and trades due by the clock, so a slow page gets bigger bursts rather than fewer of them.
          let n = 0;
          let t = 0;
          const began = performance.now();
          const depthTimer = setInterval(() => {
            const due = Math.floor((performance.now() - began) / 100);
            for (; n < due; n++) send("depth-update", snaps[n % snaps.length]);
          }, 100);
          const tradeTimer = setInterval(() => {
            const due = Math.floor(((performance.now() - began) / 1000) * rate);
            for (; t < due; t++)
              send("trade-update", JSON.stringify({ time: `10:00:${String(t % 60).padStart(2, "0")}`, price: 9.98 + (t % 5) * 0.01, size: 100 + (t % 7), exchange: "QNPZK"[t % 5] }));
          }, 4);
          // Frame work: from the start of the frame's callbacks to the first task after its rendering.
          const work: number[] = [];
          const channel = new MessageChannel();
          let start = 0;
          channel.port1.onmessage = () => work.push(performance.now() - start);
          const end = began + secs * 1000;
          let frames = 0;
          const frame = () => {
            start = performance.now();
            frames++;
            channel.port2.postMessage(0);
            if (start < end) requestAnimationFrame(frame);
            else {
              clearInterval(depthTimer);
              clearInterval(tradeTimer);
              resolve({ work, frames, elapsed: performance.now() - began, trades: t, depths: n });
            }
          };
          requestAnimationFrame(frame);
        }),
      [snapshots, seconds, rate] as const,
    );
    measuring = false;
    await sampling;
    await tracing;
    const busyMs = ((await busy()) - busyBefore) * 1000;
    const countersAfter = await counters();
    const named = (n: string) => traced.filter((e) => e.name === n && e.ph !== "E").length;
    const tracedFrames = Math.max(1, named("BeginFrame") || named("DrawFrame"));
    const sorted = r.work.slice(1).sort((a, b) => a - b);
    const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(2);
    const secs = r.elapsed / 1000;
    console.log(
      `${(r.trades / secs).toFixed(0)} trades/s, ${(r.depths / secs).toFixed(1)} depth updates/s, ` +
        `${(r.frames / secs).toFixed(1)} frames/s over ${secs.toFixed(1)} s\n` +
        `frame work ms: median ${at(0.5)}, p90 ${at(0.9)}, p95 ${at(0.95)}, p99 ${at(0.99)}, max ${sorted.at(-1)!.toFixed(2)}\n` +
        `per frame: ${(named("Paint") / tracedFrames).toFixed(1)} paints (traced over ${tracedFrames} frames), ` +
        `${((countersAfter.layouts - countersBefore.layouts) / r.frames).toFixed(2)} layouts ` +
        `(${(((countersAfter.layoutMs - countersBefore.layoutMs) * 1000) / r.frames).toFixed(2)} ms), ` +
        `${((countersAfter.styles - countersBefore.styles) / r.frames).toFixed(2)} style recalcs\n` +
        `main thread busy: ${(busyMs / r.frames).toFixed(2)} ms per frame, ${((busyMs / r.elapsed) * 100).toFixed(1)} % of the time\n` +
        `nodes: ${Math.min(...nodes)}–${Math.max(...nodes)} over ${nodes.length} samples`,
    );
    // The figures stand for the rates asked for: the flood was sent and reached the views.
    expect(r.depths).toBeGreaterThan(secs * 9);
    expect(r.trades).toBeGreaterThanOrEqual(Math.floor(rate * secs * 0.99));
    if (r.trades >= 200) expect(await page.locator("[data-view=time-and-sales] [role=table]").getAttribute("aria-rowcount")).toBe("200");
  });
});
