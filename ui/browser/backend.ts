// A scripted back end behind the page's shell bridge: it answers every command and window call the
// page makes, records them in order, and sends events into the page as the shell does.
import type { Page } from "playwright-core";

export interface Call {
  kind: "invoke" | "window";
  name: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export class Refusal {
  constructor(readonly text: string) {}
}

export const VERSION = "0.1.1423 (4a35bf83)";

const DEFAULTS: Record<string, Answer> = {
  get_version: () => VERSION,
  get_config: () => ({ broker_type: "dxtrade" }),
  get_ui_settings: () => ({ splash_timeout_secs: 60, auto_connect_broker: false }),
  get_order_settings: () => ({ close_order_type: "limit", close_price_offset: 0.02 }),
  get_short_locate_destinations: () => [],
  get_short_locate_requests: () => [],
  "window:inner_size": () => ({ width: 1280, height: 800 }),
  "window:outer_position": () => ({ x: 40, y: 30 }),
};

export class ScriptedBackend {
  readonly calls: Call[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly held = new Map<string, ((reply: unknown) => void)[]>();
  private readonly holding = new Set<string>();
  private forward: ((cmd: string, args: Record<string, unknown>) => Promise<string>) | null = null;

  /** Hands every command without a scripted answer to a real back end; window calls stay scripted. */
  through(forward: (cmd: string, args: Record<string, unknown>) => Promise<string>): this {
    this.forward = forward;
    return this;
  }

  /** Answers `name` (a command, or "window:" + operation) with the function's result; a Refusal fails it. */
  answer(name: string, fn: Answer): this {
    this.answers.set(name, fn);
    return this;
  }

  /** Keeps the answers of `name` back until `release` is called. */
  hold(name: string): this {
    this.holding.add(name);
    return this;
  }

  release(name: string): void {
    this.holding.delete(name);
    for (const finish of this.held.get(name) ?? []) finish(undefined);
    this.held.delete(name);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  callsOf(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }

  /** Puts the shell's bridge into the page; `current` picks the back end that answers (this one by default). */
  async attach(page: Page, current: () => ScriptedBackend = () => this): Promise<void> {
    await page.exposeBinding("__kxHost", (_source, message: string) => current().handle(message));
    await page.addInitScript(() => {
      const host = (window as unknown as { __kxHost: (m: string) => Promise<string> }).__kxHost;
      (window as unknown as { webkit: unknown }).webkit = {
        messageHandlers: { kestrix: { postMessage: (m: string) => host(m) } },
      };
    });
  }

  async handle(message: string): Promise<string> {
    const m = JSON.parse(message) as { kind: "invoke" | "window"; cmd?: string; op?: string; args?: Record<string, unknown> };
    const name = m.kind === "window" ? `window:${m.op}` : String(m.cmd);
    const args = m.args ?? {};
    this.calls.push({ kind: m.kind, name, args });
    if (this.holding.has(name)) {
      await new Promise((ok) => {
        const list = this.held.get(name) ?? [];
        list.push(ok);
        this.held.set(name, list);
      });
    }
    const scripted = this.answers.get(name);
    if (!scripted && this.forward && m.kind === "invoke") return this.forward(name, args);
    const answer = scripted ?? DEFAULTS[name] ?? (() => null);
    let value: unknown;
    try {
      value = answer(args);
    } catch (e) {
      value = new Refusal(String(e));
    }
    if (value instanceof Refusal) return JSON.stringify({ err: value.text });
    return JSON.stringify({ ok: value ?? null });
  }
}

/**
 * Every command the page sent before this returns has been recorded: the page's messages reach the
 * back end in the order it sent them.
 */
export async function drained(page: Page, backend: ScriptedBackend): Promise<void> {
  const before = backend.callsOf("get_version").length;
  await page.evaluate(() => window.webkit!.messageHandlers!.kestrix!.postMessage(JSON.stringify({ kind: "invoke", cmd: "get_version", args: {} })));
  if (backend.callsOf("get_version").length !== before + 1) throw new Error("the page's commands were not all recorded");
}

/** Sends a back-end event into the page, as the shell's evaluated script does. */
export async function emit(page: Page, event: string, payload: unknown): Promise<void> {
  await page.evaluate(([e, p]) => window.__kx_event?.(e as string, p), [event, payload] as const);
}

export async function windowEvent(page: Page, kind: string, payload: Record<string, number>): Promise<void> {
  await page.evaluate(([k, p]) => window.__kx_window_event?.(k as string, p as Record<string, number>), [kind, payload] as const);
}
