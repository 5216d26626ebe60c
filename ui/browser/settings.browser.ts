// The settings dialog as the back end sees it: what each save sends, in which order, and when not.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { STORED_CONFIG, STORED_L2 } from "../src/lib/testing/configs";
import { Refusal, ScriptedBackend } from "./backend";
import { eventually } from "./browser";
import { pagePerTest, pastOverview } from "./session";

const open = pagePerTest();

// No theme chosen, so the save sends exactly the eleven fields of the form.
const storedConfig = { ...STORED_CONFIG, theme: null };
const storedL2 = STORED_L2;

function backend(): ScriptedBackend {
  return new ScriptedBackend()
    .answer("get_config", () => storedConfig)
    .answer("get_l2_settings", () => storedL2)
    .answer("get_hotkeys", () => [{ key: "Alt+1", action: "limit_sell", quantity: 1, price_offset: 0.05 }]);
}

async function dialog(b: ScriptedBackend): Promise<Page> {
  const { page } = await open(b);
  await pastOverview(page);
  await page.keyboard.press("Escape");
  await page.locator('[data-testid="settings-dialog"]').waitFor();
  return page;
}

const field = (page: Page, label: string) =>
  page.locator("label.field").filter({ has: page.locator("> span").getByText(label, { exact: true }) }).locator("input");
const saves = (b: ScriptedBackend) => b.names().filter((n) => n.startsWith("save_"));

describe("settings dialog", () => {
  it("saves the broker tab as the config, then the market data, then the statistics switch", async () => {
    const b = backend();
    const page = await dialog(b);
    await eventually(async () => expect(await field(page, "URL").inputValue()).toBe(storedConfig.base_url));
    await field(page, "URL").fill("https://new.example.test");
    await page.getByLabel("L2 Stats").uncheck();
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator(".status", { hasText: "Saved" }).waitFor();
    expect(saves(b)).toEqual(["save_config", "save_l2_settings"]);
    const { theme: _theme, ...formFields } = storedConfig;
    expect(b.callsOf("save_config")[0].args).toEqual({
      config: { ...formFields, base_url: "https://new.example.test", username_action: "keep", password_action: "keep" },
    });
    expect(b.callsOf("save_l2_settings")[0].args).toEqual({
      remote: "wss://md.example.test",
      apiKey: "********",
      apiKeyAction: "keep",
      protocol: "ws",
      quicUrl: "",
      tunnelQuicUrl: "",
      tunnelIbkrHost: "",
      brokerTunnel: false,
      luldEnabled: true,
      marketDataSource: "ibkr",
    });
    expect(await page.evaluate(() => localStorage.getItem("kestrix2-l2-stats"))).toBe("false");
  });

  it("shows which secrets the keyring could not read, and keeps them on save", async () => {
    const mask = "\u2022".repeat(8);
    const why = "keyring did not answer";
    const b = backend()
      .answer("get_config", () => ({
        ...storedConfig,
        username: "",
        password: mask,
        username_state: "unknown",
        password_state: "unknown",
        keyring_error: why,
      }))
      .answer("get_l2_settings", () => ({ ...storedL2, api_key: mask, api_key_state: "unknown", api_key_error: why }));
    const page = await dialog(b);
    for (const secret of ["username", "password", "api-key"]) {
      await eventually(async () =>
        expect(await page.locator(`.secret-unknown[data-secret="${secret}"]`).textContent()).toContain(why),
      );
    }
    expect(await field(page, "Password").inputValue()).toBe("");
    expect(await field(page, "API Key").inputValue()).toBe("");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator(".status", { hasText: "Saved" }).waitFor();
    const config = (b.callsOf("save_config")[0].args as { config: Record<string, unknown> }).config;
    expect([config.username_action, config.password_action]).toEqual(["keep", "keep"]);
    expect((b.callsOf("save_l2_settings")[0].args as Record<string, unknown>).apiKeyAction).toBe("keep");
  });

  it("keeps an edit across closing and reopening, and saves nothing for it", async () => {
    const b = backend();
    const page = await dialog(b);
    await eventually(async () => expect(await field(page, "URL").inputValue()).toBe(storedConfig.base_url));
    await field(page, "URL").fill("https://draft.example.test");
    await page.getByRole("button", { name: "Close" }).click();
    await page.locator('[data-testid="settings-dialog"]').waitFor({ state: "detached" });
    await page.locator("body").click({ position: { x: 5, y: 400 } });
    await page.keyboard.press("Escape");
    expect(await field(page, "URL").inputValue()).toBe("https://draft.example.test");
    expect(saves(b)).toEqual([]);
  });

  it("writes nothing over the stored login when the settings never loaded", async () => {
    const b = backend().answer("get_config", () => new Refusal("config locked"));
    const page = await dialog(b);
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator(".status", { hasText: "Error: settings were never loaded" }).waitFor();
    expect(saves(b)).toEqual([]);
  });

  it("stops at a failed config save and shows its error", async () => {
    const b = backend().answer("save_config", () => new Refusal("Failed to save config: read-only"));
    const page = await dialog(b);
    await eventually(async () => expect(await field(page, "URL").inputValue()).toBe(storedConfig.base_url));
    await page.getByRole("button", { name: "Save" }).click();
    const status = page.locator(".status", { hasText: "Error: Failed to save config: read-only" });
    await status.waitFor();
    expect(saves(b)).toEqual(["save_config"]);
    // In the error colour, not in the colour of "Saved".
    expect(await status.evaluate((e) => getComputedStyle(e).color)).toBe("rgb(255, 68, 85)");
    b.answer("save_config", () => null);
    await page.getByRole("button", { name: "Save" }).click();
    expect(await page.locator(".status", { hasText: "Saved" }).evaluate((e) => getComputedStyle(e).color)).toBe("rgb(51, 255, 119)");
  });

  it("reads a secret the keyring could not read again when reopened, keeping what was typed", async () => {
    const mask = "\u2022".repeat(8);
    const why = "keyring did not answer";
    let keyring: "down" | "up" = "down";
    const b = backend()
      .answer("get_config", () =>
        keyring === "up"
          ? storedConfig
          : { ...storedConfig, username: "", password: mask, username_state: "unknown", password_state: "unknown", keyring_error: why },
      )
      .answer("get_l2_settings", () =>
        keyring === "up" ? storedL2 : { ...storedL2, api_key: mask, api_key_state: "unknown", api_key_error: why },
      );
    const page = await dialog(b);
    await page.locator('.secret-unknown[data-secret="password"]').waitFor();
    await field(page, "Username").fill("typed-meanwhile");
    await page.getByRole("button", { name: "Close" }).click();
    keyring = "up";
    await page.keyboard.press("Escape");
    await page.locator('[data-testid="settings-dialog"]').waitFor();
    const notes = page.locator('.secret-unknown[data-secret="password"], .secret-unknown[data-secret="api-key"]');
    await eventually(async () => expect(await notes.count()).toBe(0));
    expect(await field(page, "Password").inputValue()).toBe(storedConfig.password);
    expect(await field(page, "API Key").inputValue()).toBe(storedL2.api_key);
    expect(await field(page, "Username").inputValue()).toBe("typed-meanwhile");
  });

  it("saves a trade key typed as Shift+1 under !, with the app keys, then reloads the table", async () => {
    const b = backend();
    const page = await dialog(b);
    await page.getByRole("button", { name: "Trade Keys" }).click();
    await page.locator("table.keys tbody tr").first().waitFor();
    await page.getByRole("button", { name: "+ Add Hotkey" }).click();
    await page.getByRole("button", { name: "+ Add Hotkey" }).click();
    await page.locator("table.keys tbody tr").nth(1).locator("input").first().fill("Shift+1");
    const loadsBefore = b.callsOf("get_hotkeys").length;
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator(".status", { hasText: "Saved" }).waitFor();
    const saved = b.callsOf("save_hotkeys")[0].args.hotkeys as { key: string; action: string }[];
    expect(saved.slice(-2)).toEqual([
      { key: "Alt+1", action: "limit_sell", quantity: 1, price_offset: 0.05 },
      { key: "!", action: "limit_buy", quantity: null, price_offset: null },
    ]);
    expect(saved.filter((h) => h.action === "connect")).toEqual([{ key: "c", action: "connect", quantity: null, price_offset: null }]);
    expect(b.callsOf("get_hotkeys").length).toBe(loadsBefore + 1);
  });

  it("tunes the stream live from the Debug tab", async () => {
    const b = backend().answer("dxtrade_get_tunables", () => ({
      keepalive_secs: 0,
      http_refresh_secs: 18446744073709551615,
      periodic_log_secs: 30,
      wire_log_enabled: true,
      reuse_http_session: false,
      reuse_tracking_id: false,
    }));
    const page = await dialog(b);
    await page.getByRole("button", { name: "Debug" }).click();
    await page.getByText("loaded keepalive=0s http_refresh=0s log=30s wire=true").waitFor();
    await field(page, "Keepalive \"X\" interval (s)").fill("15");
    await field(page, "Periodic stats dump (s)").fill("0");
    await page.getByRole("button", { name: "Apply Now" }).click();
    await page.getByText("applied at").waitFor();
    expect(b.calls.filter((c) => c.name.startsWith("dxtrade_set_")).map((c) => [c.name, c.args])).toEqual([
      ["dxtrade_set_keepalive_secs", { secs: 15 }],
      ["dxtrade_set_http_refresh_secs", { secs: 0 }],
      ["dxtrade_set_periodic_log_secs", { secs: 1 }],
      ["dxtrade_set_wire_log", { enabled: true }],
      ["dxtrade_set_reuse_http_session", { enabled: false }],
      ["dxtrade_set_reuse_tracking_id", { enabled: false }],
    ]);
  });

  // The first start without a saved login: the advice is shown whole, and goes once the login is saved.
  it("shows a failed start's advice whole and drops it after a successful save", async () => {
    const advice =
      "config error: Failed to load credentials: No matching entry found in secure storage \u2014 No credentials " +
      "saved. Open Settings and enter your broker username/password.";
    const b = backend()
      .answer("get_ui_settings", () => ({ splash_timeout_secs: 1, auto_connect_broker: true }))
      .answer("connect_broker", () => new Refusal(advice));
    const { page } = await open(b);
    await page.setViewportSize({ width: 1024, height: 700 });
    await pastOverview(page);
    const status = page.locator(".toolbar .status.error");
    await status.waitFor();
    expect(await status.innerText()).toBe(`Error: ${advice}`);
    const cut = await status.evaluate((e) => e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1);
    expect(cut).toBe(false);
    await page.keyboard.press("Escape");
    await page.locator('[data-testid="settings-dialog"]').waitFor();
    await eventually(async () => expect(await field(page, "URL").inputValue()).toBe(storedConfig.base_url));
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator('[data-testid="settings-dialog"] .status', { hasText: "Saved" }).waitFor();
    await page.locator(".toolbar .status", { hasText: /^Disconnected$/ }).waitFor();
    expect(await page.locator(".toolbar .status.error").count()).toBe(0);
  });
});
