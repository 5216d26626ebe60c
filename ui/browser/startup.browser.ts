import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { Refusal, ScriptedBackend, VERSION } from "./backend";
import { eventually, usePages } from "./browser";

const pages = usePages({
  beforeAll,
  afterAll,
  afterEach,
  expectNoPolicyErrors: (errors) => expect(errors).toEqual([]),
});

/** The start-up's own calls, in order; the children's mount requests are left out. */
const STARTUP = new Set([
  "get_version",
  "window:set_title",
  "window:set_size",
  "window:set_position",
  "window:set_always_on_top",
  "get_ui_settings",
  "get_order_settings",
  "connect_broker",
]);

const started = pages.start;

describe("start-up", () => {
  it.each([
    {
      name: "nothing stored",
      storage: {},
      backend: () => new ScriptedBackend(),
      order: ["get_version", "window:set_title", "get_ui_settings", "get_order_settings"],
    },
    {
      name: "a stored geometry without a usable size, and the pin",
      storage: { "kestrix2-window-geo": '{"width":0,"height":600,"x":10,"y":20}', "kestrix2-aot": "true" },
      backend: () => new ScriptedBackend(),
      order: [
        "get_version",
        "window:set_title",
        "window:set_position",
        "window:set_always_on_top",
        "get_ui_settings",
        "get_order_settings",
      ],
    },
    {
      name: "a full geometry, a failing version and automatic connect",
      storage: { "kestrix2-window-geo": '{"width":1000,"height":700,"x":1,"y":2}' },
      backend: () =>
        new ScriptedBackend()
          .answer("get_version", () => new Refusal("no version"))
          .answer("get_ui_settings", () => ({ splash_timeout_secs: 30, auto_connect_broker: true })),
      order: [
        "get_version",
        "window:set_size",
        "window:set_position",
        "get_ui_settings",
        "connect_broker",
        "get_order_settings",
      ],
    },
  ])("with $name runs its steps in order", async ({ storage, backend: make, order }) => {
    const backend = make();
    await started(backend, storage);
    // The status bar asks for the version on its own when it mounts: one call of the two is the start-up's.
    const steps = backend.names().filter((n) => STARTUP.has(n));
    expect(steps.filter((n, i) => n !== "get_version" || steps.indexOf(n) === i)).toEqual(order);
    expect(backend.callsOf("get_version")).toHaveLength(2);
    // Listeners come first, and no market-data command goes out at start.
    expect(backend.names()).not.toContain("connect_symbol");
    expect(backend.names()).not.toContain("connect_l1");
    // Once for the toolbar's broker type, once for the settings dialog's form.
    expect(backend.callsOf("get_config")).toHaveLength(2);
  });

  it("sets the title from the version and restores the stored geometry in physical pixels", async () => {
    const backend = new ScriptedBackend();
    await started(backend, { "kestrix2-window-geo": '{"width":1000,"height":700,"x":-5,"y":2}' });
    expect(backend.callsOf("window:set_title")[0].args).toEqual({ title: `kesTrix2 v${VERSION}` });
    expect(backend.callsOf("window:set_size")[0].args).toEqual({ width: 1000, height: 700 });
    expect(backend.callsOf("window:set_position")[0].args).toEqual({ x: -5, y: 2 });
  });

  it("shows the last symbol without connecting it, and connects the broker when asked to", async () => {
    const backend = new ScriptedBackend()
      .answer("get_ui_settings", () => ({ auto_connect_broker: true }))
      .hold("connect_broker");
    const { page } = await started(backend, { "kestrix2-last-symbol": "MSFT" });
    await page.locator(".toolbar .status", { hasText: "Connecting..." }).waitFor();
    expect(await page.locator(".toolbar input.symbol").getAttribute("placeholder")).toBe("MSFT");
    expect(backend.names()).not.toContain("connect_symbol");
    const before = backend.callsOf("get_short_locate_requests").length;
    backend.release("connect_broker");
    await eventually(() => expect(backend.callsOf("get_short_locate_requests").length).toBe(before + 1));
  });

  it("shows a failed automatic connect", async () => {
    const backend = new ScriptedBackend()
      .answer("get_ui_settings", () => ({ auto_connect_broker: true }))
      .answer("connect_broker", () => new Refusal("Connection failed: refused"));
    const { page } = await started(backend);
    await page.locator(".toolbar .status.error", { hasText: "Error: Connection failed: refused" }).waitFor();
  });
});

describe("window geometry", () => {
  it("is saved once, half a second after the last of many notifications", async () => {
    const backend = new ScriptedBackend();
    const { page } = await started(backend);
    const t0 = Date.now();
    await page.evaluate(() => {
      for (let i = 0; i < 20; i++) window.__kx_window_event?.("resized", { width: 1000 + i, height: 700 });
      window.__kx_window_event?.("moved", { x: 3, y: 4 });
    });
    const saved = await eventually(async () => {
      const text = await page.evaluate(() => localStorage.getItem("kestrix2-window-geo"));
      expect(text).not.toBeNull();
      return text;
    });
    expect(Date.now() - t0).toBeGreaterThanOrEqual(500);
    expect(JSON.parse(saved!)).toEqual({ width: 1280, height: 800, x: 40, y: 30 });
    expect(backend.callsOf("window:inner_size")).toHaveLength(1);
  });
});

describe("the served page", () => {
  it("runs under the program's policy: its own module script runs, an inline script does not", async () => {
    const backend = new ScriptedBackend();
    const { page, policyErrors } = await started(backend);
    const outcome = await page.evaluate(() => {
      const el = document.createElement("script");
      el.textContent = "window.__kxInline = 'ran'";
      document.body.appendChild(el);
      return (window as unknown as { __kxInline?: string }).__kxInline ?? "blocked";
    });
    expect(outcome).toBe("blocked");
    await eventually(() => expect(policyErrors).toHaveLength(1));
    policyErrors.length = 0;
    expect(await page.locator('[data-root="main"]').count()).toBe(1);
  });
});
