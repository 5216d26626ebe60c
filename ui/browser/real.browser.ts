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

describe.skipIf(path === null)("the settings dialog against the real back end", () => {
  const field = (page: Page, label: string) =>
    page.locator("label.field").filter({ has: page.locator("> span").getByText(label, { exact: true }) }).locator("input");

  it("stores the broker tab and the hotkeys where the next load finds them", async () => {
    const { page, harness: h } = await startReal();
    const stored = async (cmd: string) => (JSON.parse(await h.call(cmd, {})) as { ok: Record<string, unknown> }).ok;
    const l2Before = await stored("get_l2_settings");
    await page.keyboard.press("Escape");
    await page.locator('[data-testid="settings-dialog"]').waitFor();
    await field(page, "URL").fill("https://trade.example.test");
    await field(page, "Account ID").fill("ACC-9");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator(".status", { hasText: "Saved" }).waitFor();
    expect(await stored("get_config")).toMatchObject({ base_url: "https://trade.example.test", account_id: "ACC-9" });
    expect(await stored("get_l2_settings")).toEqual(l2Before);

    await page.getByRole("button", { name: "Trade Keys" }).click();
    await page.locator("table.keys tbody tr").first().waitFor();
    await page.getByRole("button", { name: "+ Add Hotkey" }).click();
    const row = page.locator("table.keys tbody tr").last();
    await row.locator("input").first().fill("Ctrl+Shift+3");
    await row.locator("input").nth(1).fill("5");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator(".status", { hasText: "Saved" }).waitFor();
    const keys = (await stored("get_hotkeys")) as unknown as { key: string; action: string; quantity: number | null }[];
    expect(keys.filter((k) => k.action.startsWith("limit_")).map((k) => `${k.key}:${k.quantity}`)).toEqual([
      "!:1", "@:2", "Alt+1:1", "Alt+2:2", "Ctrl+#:5",
    ]);
  });
});
