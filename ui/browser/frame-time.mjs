// Frame time of the depth and trading views while a scripted back end floods the page: 10 depth
// snapshots a second (20 levels a side, 3 exchanges a level, breakdown on) and thousands of trades a
// second as single trade events. A figure to read, not a test: it never fails on speed.
//   node browser/frame-time.mjs [seconds] [trades-per-second]
import { depthSnapshot, emit, openBrowser } from "./harness.mjs";

const seconds = Number(process.argv[2] ?? 10);
const tradesPerSecond = Number(process.argv[3] ?? 3000);

const browser = await openBrowser();
try {
  const page = await browser.page();
  await emit(page, "connection-status", { connected: true, account: "ACC1", status: "Connected" });
  await emit(page, "l2-connection-status", { connected: true, symbol: "ABC", protocol: "quic", level: "l2" });
  const snapshots = Array.from({ length: 10 }, (_, i) => JSON.stringify(depthSnapshot(20, 3, i)));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const busyBefore = await busy();
  const result = await page.evaluate(
    ([snaps, secs, rate]) =>
      new Promise((resolve) => {
        // The back end: a depth snapshot every 100 ms, trades every 5 ms, each payload as JSON text.
        let n = 0;
        const depthTimer = setInterval(() => window.__kx_emit("depth-update", snaps[n++ % snaps.length]), 100);
        let t = 0;
        const perTick = Math.max(1, Math.round(rate / 200));
        const tradeTimer = setInterval(() => {
          for (let i = 0; i < perTick; i++, t++)
            window.__kx_emit(
              "trade-update",
              JSON.stringify({ time: `10:00:${String(t % 60).padStart(2, "0")}.${t}`, price: 9.98 + (t % 5) * 0.01, size: 100 + (t % 7), exchange: "QNPZK"[t % 5] }),
            );
        }, 5);
        // Frame work: from the start of the frame's callbacks to the first task after its rendering.
        const work = [];
        const channel = new MessageChannel();
        let start = 0;
        channel.port1.onmessage = () => work.push(performance.now() - start);
        const end = performance.now() + secs * 1000;
        const began = performance.now();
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
    [snapshots, seconds, tradesPerSecond],
  );
  const busyMs = ((await busy()) - busyBefore) * 1000;
  const sorted = result.work.slice(1).sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(2);
  const secs = result.elapsed / 1000;
  console.log(
    `${(result.trades / secs).toFixed(0)} trades/s, ${(result.depths / secs).toFixed(1)} depth updates/s, ` +
      `${(result.frames / secs).toFixed(1)} frames/s over ${secs.toFixed(1)} s`,
  );
  console.log(`frame work ms: median ${at(0.5)}, p95 ${at(0.95)}, p99 ${at(0.99)}, max ${sorted.at(-1).toFixed(2)}`);
  console.log(`main thread busy: ${(busyMs / result.frames).toFixed(2)} ms per frame, ${((busyMs / result.elapsed) * 100).toFixed(1)} % of the time`);
} finally {
  await browser.close();
}
