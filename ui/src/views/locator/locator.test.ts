import { describe, expect, it } from "vitest";
import { makeStore, settle, type Harness } from "../../lib/testing/harness";
import type { ShortLocateRequest } from "../../lib/payloads";
import {
  age,
  countdown,
  diagnosticsText,
  fixed,
  LocatorState,
  rejectionMessage,
  sortRequests,
  stale,
  uncaughtMessage,
  windowProblem,
} from "./locator.svelte";

const NOW = Date.parse("2026-03-02T15:00:00.000Z");
const inSecs = (s: number) => new Date(NOW + s * 1000).toISOString();

describe("quote countdown", () => {
  it.each([
    [65, "1:05", false, false],
    [125, "2:05", false, false],
    [60, "1:00", false, false],
    [45, "45s", false, false],
    [11, "11s", false, false],
    [10, "10s", false, true],
    [1, "1s", false, true],
    [0.5, "expired", true, false],
    [0, "expired", true, false],
    [-30, "expired", true, false],
  ])("%d s left reads %s", (secs, text, expired, urgent) => {
    expect(countdown(inSecs(secs), NOW)).toEqual({ text, expired, urgent });
  });

  it("never expires a quote whose time does not read", () => {
    expect(countdown("soon", NOW).expired).toBe(false);
  });
});

describe("event ages", () => {
  it.each([
    [0, 0, "\u2014"],
    [NOW - 5_400, NOW, "5s"],
    [NOW - 59_999, NOW, "59s"],
    [NOW - 125_000, NOW, "2m5s"],
  ])("since %d at %d reads %s", (t, now, text) => {
    expect(age(t, now)).toBe(text);
  });

  it.each([
    [0, 60, 999_999, false],
    [NOW - 60_000, 60, NOW, false],
    [NOW - 61_000, 60, NOW, true],
    [NOW - 120_000, 120, NOW, false],
    [NOW - 121_000, 120, NOW, true],
  ])("event at %d with limit %d s is stale: %s", (t, limit, now, expected) => {
    expect(stale(t, now, limit)).toBe(expected);
  });
});

describe("what the window says of its own health", () => {
  it.each<[number, string | null, string | null]>([
    [0, null, null],
    [0, "left over", null],
    [1, "ping: no answer", "Window error: ping: no answer"],
    [3, "window.error x is undefined at app.js:3:14", "Window error (3 errors): window.error x is undefined at app.js:3:14"],
  ])("%d errors, the last %s: %s", (count, last, text) => {
    expect(windowProblem(count, last)).toBe(text);
  });

  it("keeps the event-flow figures for a capture, each event past its limit marked", () => {
    const figures = { tick: 7, pingCount: 1, windowLabel: "" };
    expect(diagnosticsText(figures, { conn: 0, loc: 0, dest: 0 }, NOW)).toBe(
      "tick=7 ping=1 label=? conn=\u2014 loc=\u2014 dest=\u2014",
    );
    const seen = { conn: NOW - 61_000, loc: NOW - 61_000, dest: NOW - 125_000 };
    expect(diagnosticsText({ ...figures, windowLabel: "locator-panel" }, seen, NOW)).toBe(
      "tick=7 ping=1 label=locator-panel conn=1m1s (stale) loc=1m1s dest=2m5s (stale)",
    );
  });
});

describe("request list", () => {
  const req = (id: string, createdAt: string) => ({ id, createdAt }) as ShortLocateRequest;

  it("puts the newest first", () => {
    const sorted = sortRequests([req("a", "2026-03-02T14:00:00Z"), req("b", "2026-03-02T15:00:00Z"), req("c", "2026-03-02T14:30:00Z")]);
    expect(sorted.map((r) => r.id)).toEqual(["b", "c", "a"]);
  });
});

describe("quote figures", () => {
  it.each([
    [0.0125, 4, "0.0125"],
    [6.254, 2, "6.25"],
    [null, 2, "-"],
    ["6.25", 2, "-"],
    [Number.NaN, 2, "-"],
  ])("%s with %d decimals reads %s", (v, d, text) => {
    expect(fixed(v, d)).toBe(text);
  });

  it("reads a missing expiry as no countdown rather than failing", () => {
    expect(countdown(undefined as unknown as string, NOW)).toEqual({ text: "--", expired: false, urgent: false });
  });
});

describe("error recorder messages", () => {
  it("names the place of an uncaught error, and the stack, message or text of a rejection", () => {
    expect(uncaughtMessage({ message: "x is undefined", filename: "app.js", lineno: 3, colno: 14 })).toBe(
      "window.error x is undefined at app.js:3:14",
    );
    expect(rejectionMessage({ stack: "Error: boom\n at f", message: "boom" })).toBe("unhandledrejection Error: boom\n at f");
    expect(rejectionMessage({ message: "boom" })).toBe("unhandledrejection boom");
    expect(rejectionMessage("plain")).toBe("unhandledrejection plain");
  });
});

interface Rig extends Harness {
  loc: LocatorState;
  later: (() => void)[];
  intervals: Map<number, () => void>;
  stopped: number[];
  errors: unknown[][];
}

function rig(): Rig {
  const h = makeStore();
  const later: (() => void)[] = [];
  const intervals = new Map<number, () => void>();
  const stopped: number[] = [];
  const loc = new LocatorState({
    store: h.store,
    now: () => h.clock.now,
    after: (_ms, cb) => void later.push(cb),
    every: (ms, cb) => {
      intervals.set(ms, cb);
      return () => void stopped.push(ms);
    },
    console: { error: (...a: unknown[]) => void h.errors.push(a) },
  });
  loc.locateSymbol = " abc ";
  loc.locateDestination = "LOCX";
  return { ...h, loc, later, intervals, stopped };
}

describe("locate request", () => {
  it("sends the trimmed upper-case symbol and the rounded quantity once, however often Enter is pressed", async () => {
    const r = rig();
    r.shell.hold("request_short_locate");
    r.loc.locateQuantity = 150.5;
    void r.loc.request();
    void r.loc.request();
    expect(r.loc.requestBusy).toBe(true);
    expect(r.loc.canRequest).toBe(false);
    r.shell.settle("request_short_locate", { ok: { id: "L1" } });
    await settle();
    expect(r.shell.commandsCalled("request_short_locate")).toEqual([{ symbol: "ABC", quantity: 151, destination: "LOCX" }]);
    expect(r.loc.locateMessage).toBe("Requested ABC");
    expect(r.loc.requestBusy).toBe(false);
    r.later.forEach((cb) => cb());
    expect(r.loc.locateMessage).toBe("");
  });

  it.each([
    ["an emptied quantity", (r: Rig) => (r.loc.locateQuantity = null)],
    ["a quantity of 0", (r: Rig) => (r.loc.locateQuantity = 0)],
    ["a blank symbol", (r: Rig) => (r.loc.locateSymbol = "   ")],
    ["no destination", (r: Rig) => (r.loc.locateDestination = "")],
  ])("sends nothing with %s", async (_n, spoil) => {
    const r = rig();
    spoil(r);
    await r.loc.request();
    expect(r.shell.commandsCalled("request_short_locate")).toEqual([]);
  });

  it.each([
    ["REJECTED: no shares available", "REJECTED: no shares available"],
    ["HTTP error: REJECTED: no shares", "Error: HTTP error: REJECTED: no shares"],
    ["Not connected", "Error: Not connected"],
  ])("shows the failure %s as %s, and keeps it", async (err, shown) => {
    const r = rig();
    r.shell.answer("request_short_locate", () => {
      throw err;
    });
    await r.loc.request();
    expect(r.loc.locateMessage).toBe(shown);
    expect(r.later).toEqual([]);
    expect(r.errors[0]?.[0]).toBe("Locate request failed:");
  });

  it("does not let an old timer clear a newer message", async () => {
    const r = rig();
    await r.loc.request();
    r.shell.answer("request_short_locate", () => {
      throw "Not connected";
    });
    await r.loc.request();
    r.later.forEach((cb) => cb());
    expect(r.loc.locateMessage).toBe("Error: Not connected");
  });

  it("reports a failed accept or decline in the message line", async () => {
    const r = rig();
    r.shell.answer("accept_short_locate", () => {
      throw "quote expired";
    });
    r.loc.accept("L1");
    r.loc.decline("L2");
    await settle();
    expect(r.shell.commandsCalled("accept_short_locate")).toEqual([{ locateId: "L1" }]);
    expect(r.shell.commandsCalled("decline_short_locate")).toEqual([{ locateId: "L2" }]);
    expect(r.loc.locateMessage).toBe("Error: quote expired");
  });

  it("chooses the first destination while none is chosen, and takes a symbol only once", () => {
    const r = rig();
    r.loc.locateDestination = "";
    r.loc.syncDestination([]);
    expect(r.loc.locateDestination).toBe("");
    r.loc.syncDestination(["AAA", "BBB"]);
    r.loc.syncDestination(["BBB"]);
    expect(r.loc.locateDestination).toBe("AAA");
    r.loc.locateSymbol = "";
    r.loc.takeSymbol("XYZ");
    r.loc.locateSymbol = "";
    r.loc.takeSymbol("QQQ");
    expect(r.loc.locateSymbol).toBe("");
  });
});

describe("locator start-up", () => {
  it("logs, asks its label, starts both timers and its three listeners, and stops the timers", async () => {
    const r = rig();
    r.shell.answer("diag_get_window_label", () => "locator-panel");
    const stop = r.loc.start();
    await settle();
    expect(r.shell.diagLines()[0]).toBe(`[locator] DetachedLocator onMount t=${r.clock.now}`);
    expect(r.shell.diagLines()).toContain("[locator] window label confirmed: locator-panel");
    expect(r.loc.windowLabel).toBe("locator-panel");
    expect(r.shell.registered).toEqual(["connection-status", "short-locate-update", "short-locate-destinations"]);
    expect(r.shell.commandsCalled("get_short_locate_destinations")).toHaveLength(1);
    r.intervals.get(1000)!();
    r.intervals.get(5000)!();
    r.intervals.get(5000)!();
    await settle();
    expect(r.loc.tick).toBe(1);
    expect(r.shell.commandsCalled("diag_ping_locator")).toEqual([{ tick: 1 }, { tick: 2 }]);
    stop();
    expect(r.stopped.sort()).toEqual([1000, 5000]);
  });

  it("records failures of the label and the ping, cutting the shown text at 240 characters", async () => {
    const r = rig();
    r.shell.answer("diag_get_window_label", () => {
      throw "no label";
    });
    r.shell.answer("diag_ping_locator", () => {
      throw "x".repeat(300);
    });
    r.loc.start();
    r.intervals.get(5000)!();
    await settle();
    expect(r.store.diagJsErrorCount).toBe(2);
    expect(r.store.diagLastJsError).toBe(`ping: ${"x".repeat(234)}`);
    expect(r.shell.diagLines()).toContain("[locator/jserr] get_window_label: no label");
    expect(r.shell.diagLines()).toContain(`[locator/jserr] ping: ${"x".repeat(300)}`);
  });
});
