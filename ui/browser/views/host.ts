// The page of the positions and orders views on their own (the main window shows them only on a
// hotkey), built from this folder and served like the program's page.
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { programPolicy, servePage } from "../serve";
import type { Session } from "../browser";

const UI = fileURLToPath(new URL("../..", import.meta.url));

export async function startHostSession(): Promise<Session> {
  const out = mkdtempSync(join(tmpdir(), "kx-ui-views-"));
  execFileSync("npx", ["vite", "build", "browser/views", "--config", "vite.config.ts", "--logLevel", "error", "--outDir", out, "--emptyOutDir"], {
    cwd: UI,
  });
  const server = await servePage(out, programPolicy(resolve(UI, "..")));
  const browser = await chromium.launch({
    executablePath: process.env.KX_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-proxy-server"],
    // The program's windows show their scrollbars, and layouts must leave room for them.
    ignoreDefaultArgs: ["--hide-scrollbars"],
  });
  return { browser, server, policyErrors: [] };
}
