// The fake DXtrade platform program on loopback: its address, and every request it answered.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { PATIENCE_MS } from "./patience";

const DEFAULT_PATH = fileURLToPath(new URL("../../build/tests/peers/kx_fake_dxtrade", import.meta.url));

/** The platform program to use, or null when it has not been built. */
export function platformPath(): string | null {
  const path = process.env.KX_FAKE_DXTRADE ?? DEFAULT_PATH;
  return existsSync(path) ? path : null;
}

export interface PlatformRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  body: string;
}

/**
 * `hedging`: a position per opening order, closes by the code an order's leg names; `partFill`: the
 * share of a market order filled at once; `lostAnswers`, `rejectedOrders`: how many orders are taken
 * with their answer lost, or answered, streamed rejected and left out of the next list.
 */
export interface PlatformOptions {
  hedging?: boolean;
  partFill?: number;
  lostAnswers?: number;
  rejectedOrders?: number;
}

export class Platform {
  readonly requests: PlatformRequest[] = [];
  private constructor(
    private readonly child: ChildProcessWithoutNullStreams,
    readonly baseUrl: string,
  ) {}

  /**
   * `frames`: [type, body] messages the first stream connection sends after its priming ones; at
   * "hold" it waits for release().
   */
  static start(path: string, frames: ([string, unknown] | "hold")[] = [], options: PlatformOptions = {}): Promise<Platform> {
    const args = frames.flatMap((f) => (f === "hold" ? ["--hold"] : ["--frame", f[0], JSON.stringify(f[1])]));
    if (options.hedging) args.push("--hedging");
    if (options.partFill !== undefined) args.push("--part-fill", String(options.partFill));
    if (options.lostAnswers !== undefined) args.push("--lost-answers", String(options.lostAnswers));
    if (options.rejectedOrders !== undefined) args.push("--rejected-orders", String(options.rejectedOrders));
    const child = spawn(path, args, { stdio: ["pipe", "pipe", "pipe"] });
    child.stderr.resume();
    const lines = createInterface({ input: child.stdout });
    return new Promise((resolve, reject) => {
      let platform: Platform | null = null;
      const silent = setTimeout(() => {
        child.kill("SIGKILL");
        reject(new Error("the fake platform gave no address in time"));
      }, PATIENCE_MS);
      child.once("exit", (code) => {
        clearTimeout(silent);
        if (!platform) reject(new Error(`the fake platform ended (${code}) before giving its address`));
      });
      lines.on("line", (line) => {
        const msg = JSON.parse(line) as { base_url?: string } & PlatformRequest;
        if (platform) {
          platform.requests.push(msg);
        } else if (typeof msg.base_url === "string") {
          clearTimeout(silent);
          platform = new Platform(child, msg.base_url);
          resolve(platform);
        }
      });
    });
  }

  /** Requests to one path, in order of arrival. */
  to(path: string): PlatformRequest[] {
    return this.requests.filter((r) => r.path === path);
  }

  /** Lets the stream go on past one hold. */
  release(): void {
    this.child.stdin.write("\n");
  }

  /** Takes the orders whose answers were lost: listed, and filled when at market. */
  takeLostOrders(): void {
    this.child.stdin.write("orders\n");
  }

  /** Fills the rest of every part-filled market order. */
  fillRest(): void {
    this.child.stdin.write("fill\n");
  }

  /** Ends the input; the program stops by itself, or is killed after a bound. */
  async stop(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((ok) => this.child.once("exit", ok));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5_000);
    await exited;
    clearTimeout(timer);
  }
}
