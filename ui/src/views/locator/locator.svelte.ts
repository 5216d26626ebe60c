// The short-locate window: the request form, the countdowns of quotes and the diagnostics of the
// window's event flow, kept apart from the view so that they can be checked without a page.
import { errorText } from "../../lib/commands";
import type { ShortLocateRequest } from "../../lib/payloads";
import type { UiStore } from "../../lib/store.svelte";

export interface Countdown {
  text: string;
  expired: boolean;
  urgent: boolean;
}

/** Time left on a quote; one whose expiry does not read as a date-time never expires here. */
export function countdown(expiresAt: string, nowMs: number): Countdown {
  const at = typeof expiresAt === "string" ? Date.parse(expiresAt) : NaN;
  if (Number.isNaN(at)) return { text: "--", expired: false, urgent: false };
  const r = Math.floor((at - nowMs) / 1000);
  if (r <= 0) return { text: "expired", expired: true, urgent: false };
  const text = r >= 60 ? `${Math.floor(r / 60)}:${String(r % 60).padStart(2, "0")}` : `${r}s`;
  return { text, expired: false, urgent: r <= 10 };
}

/** Age of an event time: "—" before any, then 45s or 2m5s. */
export function age(t: number, nowMs: number): string {
  if (t === 0) return "\u2014";
  const s = Math.max(0, Math.floor((nowMs - t) / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m${s % 60}s`;
}

/** Seen once and older than the limit. */
export function stale(t: number, nowMs: number, limitSecs: number): boolean {
  return t !== 0 && nowMs - t > limitSecs * 1000;
}

/**
 * What the trader is told of the window's own health: nothing while all is well, and the last error
 * once one has been recorded, since what the window shows may then have stopped following the back
 * end. The event-flow figures stay out of sight: the debug log records every event, the label and
 * each ping, and `diagnosticsText` gives them for a capture.
 */
export function windowProblem(errorCount: number, lastError: string | null): string | null {
  if (errorCount <= 0) return null;
  const more = errorCount > 1 ? ` (${errorCount} errors)` : "";
  return `Window error${more}: ${lastError ?? ""}`;
}

/** The window's event-flow figures in one line, an event older than its limit marked stale. */
export function diagnosticsText(
  figures: { tick: number; pingCount: number; windowLabel: string },
  events: { conn: number; loc: number; dest: number },
  nowMs: number,
): string {
  const item = (name: string, t: number, limitSecs: number) =>
    `${name}=${age(t, nowMs)}${stale(t, nowMs, limitSecs) ? " (stale)" : ""}`;
  return [
    `tick=${figures.tick}`,
    `ping=${figures.pingCount}`,
    `label=${figures.windowLabel || "?"}`,
    item("conn", events.conn, 60),
    item("loc", events.loc, 120),
    item("dest", events.dest, 120),
  ].join(" ");
}

/** Newest first by the creation time as text; a request without one stays where it is. */
export function sortRequests(list: readonly ShortLocateRequest[]): ShortLocateRequest[] {
  return [...list].sort((a, b) => {
    const x = typeof a.createdAt === "string" ? a.createdAt : "";
    const y = typeof b.createdAt === "string" ? b.createdAt : "";
    if (x === "" || y === "") return 0;
    return x < y ? 1 : x > y ? -1 : 0;
  });
}

/** Local time of day as 00:00:00, or "--" when the text is no date-time. */
export function timeOfDay(createdAt: string): string {
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return "--";
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** A number with fixed decimals; "-" for anything else, so a malformed quote cannot break the list. */
export function fixed(v: unknown, decimals: number): string {
  return typeof v === "number" && Number.isFinite(v) ? v.toFixed(decimals) : "-";
}

export function statusClass(status: string): string {
  switch (status) {
    case "PENDING":
      return "pending";
    case "QUOTED":
      return "quoted";
    case "ACCEPTED":
      return "accepted";
    case "DECLINED":
    case "EXPIRED":
    case "FAILED":
      return "failed";
    default:
      return "";
  }
}

export function isErrorMessage(text: string): boolean {
  return text.startsWith("Error") || text.startsWith("REJECTED");
}

/** What the error recorder is told of an uncaught script error. */
export function uncaughtMessage(e: { message?: unknown; filename?: unknown; lineno?: unknown; colno?: unknown }): string {
  return `window.error ${String(e.message ?? "")} at ${String(e.filename ?? "")}:${String(e.lineno ?? "")}:${String(e.colno ?? "")}`;
}

/** What the error recorder is told of an unhandled rejection. */
export function rejectionMessage(reason: unknown): string {
  const r = reason as { stack?: unknown; message?: unknown } | null;
  const text = typeof r?.stack === "string" && r.stack ? r.stack : typeof r?.message === "string" && r.message ? r.message : String(reason);
  return `unhandledrejection ${text}`;
}

export interface LocatorDeps {
  store: UiStore;
  now(): number;
  /** Runs the callback once after the delay. */
  after(ms: number, cb: () => void): void;
  /** Runs the callback every period until the returned function is called. */
  every(ms: number, cb: () => void): () => void;
  console: Pick<Console, "error">;
}

export class LocatorState {
  locateSymbol = $state("");
  locateQuantity = $state<number | null>(100);
  locateDestination = $state("");
  requestBusy = $state(false);
  locateMessage = $state("");
  tick = $state(0);
  pingCount = $state(0);
  windowLabel = $state("");

  private readonly deps: LocatorDeps;
  private messageSeq = 0;
  private tookSymbol = false;

  constructor(deps: LocatorDeps) {
    this.deps = deps;
  }

  private get c() {
    return this.deps.store.commands;
  }

  private log(msg: string): void {
    this.c.diagLog(msg).catch(() => {});
  }

  /** Start-up: nothing here waits for an answer. Returns what stops the timers. */
  start(): () => void {
    const { store } = this.deps;
    this.log(`[locator] DetachedLocator onMount t=${this.deps.now()}`);
    this.c.diagGetWindowLabel().then(
      (label) => {
        this.windowLabel = typeof label === "string" ? label : String(label);
        this.log(`[locator] window label confirmed: ${this.windowLabel}`);
      },
      (e: unknown) => this.recordError(`get_window_label: ${errorText(e)}`),
    );
    const stopTick = this.deps.every(1000, () => {
      this.tick += 1;
    });
    const stopPing = this.deps.every(5000, () => {
      this.pingCount += 1;
      this.c.diagPingLocator(this.pingCount).catch((e: unknown) => this.recordError(`ping: ${errorText(e)}`));
    });
    store.initLocatorListeners();
    store.fetchShortLocateState();
    return () => {
      stopTick();
      stopPing();
    };
  }

  recordError(m: string): void {
    const { store } = this.deps;
    store.diagJsErrorCount += 1;
    store.diagLastJsError = m.slice(0, 240);
    this.log(`[locator/jserr] ${m}`);
  }

  /** The market-data symbol fills the empty field once. */
  takeSymbol(symbol: string | null): void {
    if (this.tookSymbol || !symbol) return;
    this.tookSymbol = true;
    if (this.locateSymbol === "") this.locateSymbol = symbol;
  }

  /** The first destination is chosen while none is. */
  syncDestination(destinations: readonly string[]): void {
    if (destinations.length > 0 && this.locateDestination === "") this.locateDestination = destinations[0];
  }

  get canRequest(): boolean {
    return !this.requestBusy && this.locateSymbol.trim() !== "" && this.locateDestination !== "";
  }

  private showMessage(text: string, clearAfterMs?: number): void {
    const seq = ++this.messageSeq;
    this.locateMessage = text;
    if (clearAfterMs !== undefined)
      this.deps.after(clearAfterMs, () => {
        if (this.messageSeq === seq) this.locateMessage = "";
      });
  }

  async request(): Promise<void> {
    const symbol = this.locateSymbol.trim().toUpperCase();
    const qty = this.locateQuantity;
    if (this.requestBusy || symbol === "" || this.locateDestination === "") return;
    if (typeof qty !== "number" || !Number.isFinite(qty) || qty <= 0) return;
    this.requestBusy = true;
    this.showMessage("");
    try {
      await this.c.requestShortLocate(symbol, qty, this.locateDestination);
      this.showMessage(`Requested ${symbol}`, 3000);
    } catch (e) {
      const text = errorText(e);
      this.showMessage(text.startsWith("REJECTED:") ? text : `Error: ${text}`);
      this.deps.console.error("Locate request failed:", e);
    } finally {
      this.requestBusy = false;
    }
  }

  accept(id: string): void {
    this.c.acceptShortLocate(id).catch((e: unknown) => this.showMessage(`Error: ${errorText(e)}`));
  }

  decline(id: string): void {
    this.c.declineShortLocate(id).catch((e: unknown) => this.showMessage(`Error: ${errorText(e)}`));
  }
}
