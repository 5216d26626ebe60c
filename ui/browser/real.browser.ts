import { afterEach, beforeAll, afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emit, ScriptedBackend } from "./backend";
import { usePages } from "./browser";
import { Harness, harnessPath } from "./harness";

const path = harnessPath();
let harness: Harness | null = null;

const pages = usePages({
  beforeAll,
  afterAll,
  afterEach: (fn) =>
    afterEach(async () => {
      await fn();
      await harness?.stop();
      harness = null;
    }),
  expectNoPolicyErrors: (errors) => expect(errors).toEqual([]),
});

/** The page against the real back end; its events reach the page as the shell's do. */
async function startReal() {
  const h = new Harness(path!);
  harness = h;
  const backend = new ScriptedBackend().through((cmd, args) => h.call(cmd, args));
  let page: Page | null = null;
  h.onEvent = (event, payload) => {
    if (page) void emit(page, event, payload).catch(() => {});
  };
  const opened = await pages.start(backend);
  page = opened.page;
  return { ...opened, harness: h };
}

describe.skipIf(path === null)("against the real back end", () => {
  it("starts up: the title carries the back end's version, the button its broker type", async () => {
    const { page, backend, harness: h } = await startReal();
    const version = JSON.parse(await h.call("get_version", {})) as { ok: string };
    expect(backend.callsOf("window:set_title")[0].args).toEqual({ title: `kesTrix2 v${version.ok}` });
    const config = JSON.parse(await h.call("get_config", {})) as { ok: { broker_type: string } };
    const label = { dxtrade: "dxTrade", ibkr: "IBKR" }[config.ok.broker_type] ?? config.ok.broker_type;
    await page.locator(".toolbar button.connect", { hasText: `Connect ${label}` }).waitFor();
    // Default settings: no automatic connect and no market-data command at start.
    expect(backend.names()).not.toContain("connect_broker");
    expect(backend.names()).not.toContain("connect_symbol");
  });
});
