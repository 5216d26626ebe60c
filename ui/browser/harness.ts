// The real back end without windows: the headless dispatch program, one JSON line per call and per
// reply or event. Its configuration lives in a fresh temporary home.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const DEFAULT_PATH = fileURLToPath(new URL("../../build/tests/app/kx_dispatch_harness", import.meta.url));

/** The dispatch program to use, or null when it has not been built. */
export function harnessPath(): string | null {
  const path = process.env.KX_HARNESS ?? DEFAULT_PATH;
  return existsSync(path) ? path : null;
}

type Reply = { ok: unknown } | { err: string };

export class Harness {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly pending = new Map<number, (reply: Reply) => void>();
  private readonly root: string;
  private nextId = 1;
  onEvent: (event: string, payload: unknown) => void = () => {};

  constructor(path: string, env: Record<string, string> = {}) {
    this.root = mkdtempSync(join(tmpdir(), "kx-ui-harness-"));
    for (const d of ["home", "cfg"]) mkdirSync(join(this.root, d));
    this.child = spawn(path, [], {
      env: { ...process.env, HOME: join(this.root, "home"), XDG_CONFIG_HOME: join(this.root, "cfg"), NO_COLOR: "1", ...env },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.child.stderr.resume();
    createInterface({ input: this.child.stdout }).on("line", (line) => this.onLine(line));
  }

  private onLine(line: string): void {
    const msg = JSON.parse(line) as { id?: number; ok?: unknown; err?: string; event?: string; payload?: unknown };
    if (typeof msg.event === "string") {
      this.onEvent(msg.event, msg.payload);
      return;
    }
    if (typeof msg.id !== "number") return;
    const finish = this.pending.get(msg.id);
    this.pending.delete(msg.id);
    finish?.("err" in msg ? { err: String(msg.err) } : { ok: msg.ok });
  }

  /** The reply as the shell gives it to the page: JSON text of {ok} or {err}. */
  call(cmd: string, args: Record<string, unknown>): Promise<string> {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, (reply) => resolve(JSON.stringify(reply)));
      this.child.stdin.write(JSON.stringify({ id, cmd, args, window: "main" }) + "\n");
    });
  }

  /** Ends the input; the program answers what it started and exits. */
  async stop(): Promise<void> {
    const exited = new Promise((ok) => this.child.once("exit", ok));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(timer);
    rmSync(this.root, { recursive: true, force: true });
  }
}
