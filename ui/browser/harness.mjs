// Builds the views page, serves it on loopback with the shell's content-security policy and opens it in
// Debian's chromium with a scripted back end: the page's bridge records every command it sends and
// answers from a table the test sets; events go in the way the shell delivers them, as JSON text.
import { createServer } from "node:http";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self';";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

async function buildPage() {
  const outDir = await mkdtemp(join(tmpdir(), "kx-views-"));
  await build({
    configFile: join(here, "..", "vite.config.ts"),
    root: here,
    logLevel: "warn",
    build: { outDir, emptyOutDir: true },
  });
  return outDir;
}

function serve(dir) {
  const server = createServer(async (req, res) => {
    const path = normalize(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
    if (path.startsWith("..")) return res.writeHead(404).end();
    try {
      const body = await readFile(join(dir, path));
      res.writeHead(200, { "Content-Type": TYPES[extname(path)] ?? "application/octet-stream", "Content-Security-Policy": CSP });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Runs in the page before its script: the shell's message handler, scripted.
function scriptedShell() {
  const sent = [];
  const answers = {};
  window.__kx_sent = sent;
  window.__kx_answers = answers;
  window.__kx_errors = [];
  window.addEventListener("error", (e) => window.__kx_errors.push(String(e.message)));
  window.webkit = {
    messageHandlers: {
      kestrix: {
        postMessage(text) {
          const msg = JSON.parse(text);
          if (msg.kind === "invoke") sent.push({ cmd: msg.cmd, args: msg.args });
          const a = msg.kind === "invoke" ? answers[msg.cmd] : undefined;
          return Promise.resolve(a === undefined ? '{"ok":null}' : JSON.stringify(a));
        },
      },
    },
  };
  // The shell evaluates a call with the payload written as JSON text.
  window.__kx_emit = (name, json) => window.__kx_event(name, JSON.parse(json));
}

export async function openBrowser() {
  const dir = await buildPage();
  const server = await serve(dir);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", ...(process.env.KX_CHROMIUM_ARGS ?? "").split(" ").filter(Boolean)],
  });
  const base = `http://127.0.0.1:${server.address().port}/`;
  return {
    /** A fresh page; `answers` maps a command to {ok: value} or {err: text}. */
    async page({ query = "", answers = {} } = {}) {
      const context = await browser.newContext({ viewport: { width: 1000, height: 760 } });
      // Short waits: a view that never shows what a test waits for fails in seconds, not minutes.
      context.setDefaultTimeout(5000);
      const page = await context.newPage();
      await page.addInitScript(scriptedShell);
      await page.addInitScript((a) => Object.assign(window.__kx_answers ?? {}, a), answers);
      await page.goto(base + query);
      await page.waitForFunction(() => typeof window.__kx_event === "function");
      return page;
    },
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
      await rm(dir, { recursive: true, force: true });
    },
  };
}

export const emit = (page, name, payload) =>
  page.evaluate(([n, j]) => window.__kx_emit(n, j), [name, JSON.stringify(payload)]);
export const sent = (page, cmd) =>
  page.evaluate((c) => window.__kx_sent.filter((m) => m.cmd === c).map((m) => m.args), cmd);
export const answer = (page, cmd, reply) => page.evaluate(([c, r]) => (window.__kx_answers[c] = r), [cmd, reply]);

/** A depth snapshot with `levels` levels a side and `exch` exchanges a level, moved by `tick`. */
export function depthSnapshot(levels, exch, tick = 0) {
  const codes = ["Q", "N", "P", "Z", "K", ""];
  const side = (sign) =>
    Array.from({ length: levels }, (_, i) => {
      const exchanges = Array.from({ length: exch }, (_, j) => [codes[j % codes.length], 100 * (exch - j) + tick]);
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
