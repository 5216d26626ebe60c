/// <reference types="vite/client" />
// The shell side of a store under test: a bridge that delivers events the way the shell does (JSON
// text turned into a fresh object per window), display frames run on demand, timers run on demand.
import type { Bridge } from "../commands";
import { UiStore, type StoreDeps } from "../store.svelte";

type Listener = (payload: unknown) => void;
type Answer = (args: Record<string, unknown>) => unknown;

export class FakeShell implements Bridge {
  readonly registered: string[] = [];
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  readonly failingRegistrations = new Map<string, string>();
  private readonly listeners = new Map<string, Listener[]>();
  private readonly answers = new Map<string, Answer>();
  private readonly held = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]>();
  private readonly heldCommands = new Set<string>();

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    if (this.heldCommands.has(cmd)) {
      return new Promise<T>((resolve, reject) => {
        const list = this.held.get(cmd) ?? [];
        list.push({ resolve: resolve as (v: unknown) => void, reject });
        this.held.set(cmd, list);
      });
    }
    const answer = this.answers.get(cmd);
    try {
      return Promise.resolve((answer ? answer(args) : null) as T);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen<T>(event: string, callback: (payload: T) => void): Promise<() => void> {
    this.registered.push(event);
    const failure = this.failingRegistrations.get(event);
    if (failure !== undefined) return Promise.reject(new Error(failure));
    const list = this.listeners.get(event) ?? [];
    list.push(callback as Listener);
    this.listeners.set(event, list);
    return Promise.resolve(() => {});
  }

  setAlwaysOnTop(on: boolean): Promise<unknown> {
    return this.invoke("window:set_always_on_top", { on });
  }

  /** Answers a command with the function's result, or rejects with what it throws. */
  answer(cmd: string, fn: Answer): void {
    this.answers.set(cmd, fn);
  }

  /** Keeps the command's calls pending until `settle` completes them, in any order. */
  hold(cmd: string): void {
    this.heldCommands.add(cmd);
  }

  settle(cmd: string, outcome: { ok: unknown } | { err: unknown }): void {
    const pending = this.held.get(cmd)?.shift();
    if (!pending) throw new Error(`no pending call of ${cmd}`);
    if ("ok" in outcome) pending.resolve(outcome.ok);
    else pending.reject(outcome.err);
  }

  /** Delivers an event as the shell does: the payload crosses as JSON text. */
  emit(event: string, payload: unknown): void {
    const text = JSON.stringify(payload);
    for (const cb of this.listeners.get(event) ?? []) cb(text === undefined ? undefined : JSON.parse(text));
  }

  commandsCalled(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  diagLines(): string[] {
    return this.commandsCalled("diag_log").map((a) => String(a.msg));
  }
}

export class FakeFrames {
  private next = 1;
  private readonly pending = new Map<number, () => void>();
  requested = 0;

  request = (cb: () => void): number => {
    this.requested++;
    const id = this.next++;
    this.pending.set(id, cb);
    return id;
  };

  cancel = (id: number): void => {
    this.pending.delete(id);
  };

  get waiting(): number {
    return this.pending.size;
  }

  /** Runs the callbacks that were requested before this frame began. */
  frame(): void {
    const due = [...this.pending.entries()];
    this.pending.clear();
    for (const [, cb] of due) cb();
  }
}

export class FakeTimers {
  private readonly due: { ms: number; cb: () => void }[] = [];
  after = (ms: number, cb: () => void): void => {
    this.due.push({ ms, cb });
  };
  get delays(): number[] {
    return this.due.map((d) => d.ms);
  }
  runAll(): void {
    for (const d of this.due.splice(0)) d.cb();
  }
}

export function memoryStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return {
    map,
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
  };
}

export interface Harness {
  store: UiStore;
  shell: FakeShell;
  frames: FakeFrames;
  timers: FakeTimers;
  storage: ReturnType<typeof memoryStorage>;
  logs: unknown[][];
  errors: unknown[][];
  clock: { now: number };
}

export function makeStore(storageInit: Record<string, string> = {}, deps: Partial<StoreDeps> = {}): Harness {
  const shell = new FakeShell();
  const frames = new FakeFrames();
  const timers = new FakeTimers();
  const storage = memoryStorage(storageInit);
  const logs: unknown[][] = [];
  const errors: unknown[][] = [];
  const clock = { now: 1_700_000_000_000 };
  const store = new UiStore({
    bridge: shell,
    frames,
    storage,
    now: () => clock.now,
    after: timers.after,
    console: { log: (...a: unknown[]) => void logs.push(a), error: (...a: unknown[]) => void errors.push(a) },
    ...deps,
  });
  return { store, shell, frames, timers, storage, logs, errors, clock };
}

/** Lets settled promises run their callbacks. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

/** The contract files the back end's tests write: file name (without .json) to cases. */
export const contracts: Record<string, Record<string, unknown>> = Object.fromEntries(
  Object.entries(
    import.meta.glob<Record<string, unknown>>("../../../../tests/contract/**/*.json", { eager: true, import: "default" }),
  ).map(([path, cases]) => [path.replace(/^.*tests\/contract\//, "").replace(/\.json$/, ""), cases]),
);
