import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emit, ScriptedBackend } from "./backend";
import { eventually, pastOverview, usePages } from "./browser";

const pages = usePages({
  beforeAll,
  afterAll,
  afterEach,
  expectNoPolicyErrors: (errors) => expect(errors).toEqual([]),
});

const layoutOf = (page: Page) => page.locator('[data-root="main"]').getAttribute("data-layout");
const stored = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);

async function reloaded(page: Page, backend: ScriptedBackend) {
  const before = backend.callsOf("get_order_settings").length;
  await page.reload();
  await eventually(() => expect(backend.callsOf("get_order_settings").length).toBe(before + 1));
  await pastOverview(page);
}

describe("layouts", () => {
  it("cycle standard, wide, compact and back, each surviving a reload", async () => {
    const backend = new ScriptedBackend();
    const { page } = await pages.start(backend);
    const layoutButton = page.locator(".toolbar .frame-btn").nth(1);
    const steps = [
      ["wide", "Wide · m to cycle"],
      ["compact", "Compact · m to cycle"],
      ["standard", "Standard · m to cycle"],
    ];
    expect(await layoutOf(page)).toBe("standard");
    for (const [mode, tooltip] of steps) {
      await layoutButton.click();
      await eventually(async () => expect(await layoutOf(page)).toBe(mode));
      expect(await stored(page, "kestrix2-layout")).toBe(mode);
      await reloaded(page, backend);
      expect(await layoutOf(page)).toBe(mode);
      expect(await layoutButton.getAttribute("title")).toBe(tooltip);
    }
  });

  it("an unknown stored layout falls back to the old compact switch", async () => {
    const { page } = await pages.start(new ScriptedBackend(), {
      "kestrix2-layout": "grid",
      "kestrix2-compact": "true",
    });
    expect(await layoutOf(page)).toBe("compact");
  });

  it("the compact form drops the metrics, the order bar, the account choice and the status", async () => {
    const { page } = await pages.start(new ScriptedBackend(), { "kestrix2-layout": "compact" });
    await emit(page, "connection-status", { connected: true, account: "1", status: "Connected" });
    await page.locator(".toolbar .connect-dot.connected").waitFor();
    expect(await page.locator(".toolbar input.symbol").getAttribute("placeholder")).toBe("SYM");
    for (const gone of ['[data-testid="order-bar"]', '[data-testid="metrics-bar"]', ".toolbar .status", ".toolbar .connect"]) {
      expect(await page.locator(gone).count(), gone).toBe(0);
    }
  });

  it("the pin is stored and sent to the shell", async () => {
    const backend = new ScriptedBackend();
    const { page } = await pages.start(backend);
    const pin = page.locator('.toolbar .frame-btn[title="Always on top"]');
    await pin.click();
    await eventually(async () => expect(await pin.getAttribute("class")).toContain("active"));
    expect(await stored(page, "kestrix2-aot")).toBe("true");
    await pin.click();
    await eventually(async () => expect(await stored(page, "kestrix2-aot")).toBe("false"));
    expect(backend.callsOf("window:set_always_on_top").map((c) => c.args.on)).toEqual([true, false]);
  });
});

describe("dividers", () => {
  async function dragBy(page: Page, selector: string, dy: number) {
    const box = (await page.locator(selector).boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y + dy / 2);
    await page.mouse.move(x, y + dy);
    await page.mouse.up();
  }
  const tsHeight = async (page: Page) =>
    Math.round((await page.locator('[data-pane="ts"]').boundingBox())!.height);

  it("the time-and-sales divider follows the pointer within its bounds, before and after a swap", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    // Tall enough for 800 px of time and sales beside the ladder's own minimum.
    await page.setViewportSize({ width: 1280, height: 1300 });
    const handle = ".divider-row .split";
    // The panes learn their new height from a resize observer, a frame after the window's.
    await eventually(async () => expect(await tsHeight(page)).toBe(400));
    await dragBy(page, handle, -50);
    expect(await tsHeight(page)).toBe(450);
    await dragBy(page, handle, -1000);
    expect(await tsHeight(page)).toBe(800);
    await dragBy(page, handle, 1000);
    expect(await tsHeight(page)).toBe(100);
    // Swapped: the pane is above the divider now, so dragging down grows it.
    await page.locator('button[title="Swap panes"]').click();
    const order = await page.locator('[data-pane="ts"], [data-pane="ladder"]').evaluateAll((els) =>
      els.map((e) => e.getAttribute("data-pane")),
    );
    expect(order).toEqual(["ts", "ladder"]);
    await dragBy(page, handle, 60);
    expect(await tsHeight(page)).toBe(160);
    // The drag has ended: later pointer moves change nothing, and the page's cursor is back.
    await page.mouse.move(10, 10);
    expect(await tsHeight(page)).toBe(160);
    expect(await page.evaluate(() => document.body.style.cursor)).toBe("");
  });

  it("a divider removed by a layout change in the middle of a drag leaves nothing behind", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    await page.setViewportSize({ width: 1280, height: 1000 });
    // The divider is where it stays only once the panes have their new height.
    await eventually(async () => expect(await tsHeight(page)).toBe(400));
    const box = (await page.locator(".divider-row .split").boundingBox())!;
    await page.mouse.move(box.x + 200, box.y + 1);
    await page.mouse.down();
    expect(await page.evaluate(() => document.body.style.cursor)).toBe("row-resize");
    // A click that does not come from the pointer, as a hotkey would change the layout.
    await page.locator(".toolbar .frame-btn").nth(1).dispatchEvent("click");
    await eventually(async () => expect(await layoutOf(page)).toBe("wide"));
    expect(await page.evaluate(() => [document.body.style.cursor, document.body.style.userSelect])).toEqual(["", ""]);
    await page.mouse.move(box.x + 200, box.y - 300);
    await page.mouse.up();
    // Back in the standard layout the pane has its size from before the drag.
    await page.locator(".toolbar .frame-btn").nth(1).click();
    await page.locator(".toolbar .frame-btn").nth(1).click();
    await eventually(async () => expect(await layoutOf(page)).toBe("standard"));
    // Its first frame sizes the pane from the compact layout's panes; the standard height comes a frame later.
    await eventually(async () => expect(await tsHeight(page)).toBe(400));
  });

  it("in a short window time and sales gives way to the ladder, and its divider moves from what is shown", async () => {
    const { page } = await pages.start(new ScriptedBackend());
    const panes = await page.locator(".panes").evaluate((p) => p.clientHeight);
    const ladder = async () => Math.round((await page.locator('[data-pane="ladder"]').boundingBox())!.height);
    // Five levels of three exchange rows and the ladder's heads above them.
    const ladderMin = 126 + 15 * 17;
    expect(panes - 22 - ladderMin).toBeLessThan(400);
    await eventually(async () => expect(await tsHeight(page)).toBe(panes - 22 - ladderMin));
    expect(await ladder()).toBe(ladderMin);
    const handle = ".divider-row .split";
    await dragBy(page, handle, 100);
    expect(await tsHeight(page)).toBe(panes - 22 - ladderMin - 100);
    await dragBy(page, handle, -300);
    expect(await tsHeight(page)).toBe(panes - 22 - ladderMin);
    expect(await ladder()).toBe(ladderMin);
  });

  it("the wide layout's time-and-sales pane is sized by its own divider", async () => {
    const { page } = await pages.start(new ScriptedBackend(), { "kestrix2-layout": "wide" });
    const width = async () => Math.round((await page.locator('[data-pane="ts"]').boundingBox())!.width);
    expect(await width()).toBe(380);
    const box = (await page.locator(".row > .split.horizontal").boundingBox())!;
    await page.mouse.move(box.x + 1, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 1 - 1000, box.y + box.height / 2);
    await page.mouse.up();
    expect(await width()).toBe(600);
    expect(await page.locator('button[title="Swap panes"]').count()).toBe(0);
  });
});
