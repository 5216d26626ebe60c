import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emit, ScriptedBackend } from "./backend";
import { eventually, usePages } from "./browser";
import { Harness, harnessPath } from "./harness";
import { Platform, platformPath } from "./platform";

// The page against the real back end, logged in to the fake platform on loopback with the login in
// the test session's keyring.
const harnessProgram = harnessPath();
const platformProgram = platformPath();
const runnable = harnessProgram !== null && platformProgram !== null && process.env.KX_TEST_KEYRING !== undefined;

let harness: Harness | null = null;
let platform: Platform | null = null;
let events: { event: string; payload: unknown }[] = [];

const pages = usePages({
  beforeAll,
  afterAll,
  afterEach: (fn) =>
    afterEach(async () => {
      try {
        await fn();
      } finally {
        await harness?.stop();
        await platform?.stop();
        harness = null;
        platform = null;
        events = [];
      }
    }),
  expectNoPolicyErrors: (errors) => expect(errors).toEqual([]),
});

async function okOf(reply: Promise<string>): Promise<unknown> {
  const parsed = JSON.parse(await reply) as { ok?: unknown; err?: string };
  if ("err" in parsed) throw new Error(`the back end refused: ${parsed.err}`);
  return parsed.ok;
}

/** The platform, the back end pointed at it with the login stored, and the page, not yet connected. */
async function startTrading() {
  const p = await Platform.start(platformProgram!);
  platform = p;
  const h = new Harness(harnessProgram!, { KX_HARNESS_FAST_BROKER: "1" });
  harness = h;
  const config = (await okOf(h.call("get_config", {}))) as Record<string, unknown>;
  await okOf(
    h.call("save_config", {
      config: { ...config, base_url: p.baseUrl, username: "trader", password: "s3cret", account_id: "PAPER-1" },
    }),
  );
  const backend = new ScriptedBackend().through((cmd, args) => h.call(cmd, args));
  let page: Page | null = null;
  h.onEvent = (event, payload) => {
    events.push({ event, payload });
    if (page) void emit(page, event, payload).catch(() => {});
  };
  const opened = await pages.start(backend);
  page = opened.page;
  return { ...opened, platform: p, harness: h };
}

async function connect(page: Page): Promise<void> {
  await page.locator(".toolbar button.connect", { hasText: "Connect dxTrade" }).click();
  await page.locator(".toolbar button.connect", { hasText: "Disconnect" }).waitFor();
}

describe.skipIf(!runnable)("trading against the fake platform", () => {
  it("connects from the toolbar: logged in, the status event, the account in the toolbar", async () => {
    const { page, platform: p, backend } = await startTrading();
    await connect(page);
    const status = events.filter((e) => e.event === "connection-status").map((e) => e.payload);
    expect(status).toContainEqual(expect.objectContaining({ connected: true, account: "PAPER-1" }));
    const logins = p.to("/api/auth/login");
    expect(logins).toHaveLength(1);
    expect(JSON.parse(logins[0].body)).toMatchObject({ username: "trader" });
    await eventually(async () => expect(await page.locator(".toolbar select.account").inputValue()).toBe("PAPER-1"));
    const offered = await page.locator(".toolbar select.account option").allTextContents();
    expect(offered).toHaveLength(2);
    expect(backend.callsOf("connect_broker")).toHaveLength(1);
    expect(await page.locator(".toolbar .status.error").count()).toBe(0);
  });
});
