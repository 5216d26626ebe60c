import { describe, expect, it } from "vitest";
import { SidePanel } from "./sidePanel.svelte";

function panel(refuse = false) {
  const sent: string[] = [];
  const reported: unknown[] = [];
  const answer = () => (refuse ? Promise.reject("Window not found") : Promise.resolve(null));
  const p = new SidePanel(
    {
      open: (aot) => (sent.push(`open ${aot}`), answer()),
      close: () => (sent.push("close"), answer()),
    },
    (e) => reported.push(e),
  );
  return { p, sent, reported };
}

describe("side window toggle", () => {
  it("opens with the pin as it is, closes, and reopens after the user closed it", () => {
    const { p, sent } = panel();
    p.toggle(true);
    expect(p.open).toBe(true);
    p.toggle(false);
    expect(p.open).toBe(false);
    p.toggle(false);
    p.closed();
    expect(p.open).toBe(false);
    p.toggle(true);
    expect(sent).toEqual(["open true", "close", "open false", "open true"]);
    expect(p.open).toBe(true);
  });

  it("a refused command keeps the new flag and is only reported", async () => {
    const { p, reported } = panel(true);
    p.toggle(false);
    expect(p.open).toBe(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(reported).toEqual(["Window not found"]);
  });
});
