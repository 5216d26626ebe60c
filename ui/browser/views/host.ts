// The page of the positions and orders views on their own (the main window shows them only on a
// hotkey), built from this folder and served like the program's page. The build's own output is
// used when given (KX_UI_VIEWS_DIST); otherwise it is built here.
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { programPolicy, servePage } from "../serve";
import { launchBrowser, type Session } from "../browser";

const UI = fileURLToPath(new URL("../..", import.meta.url));

export async function startHostSession(): Promise<Session> {
  let out = process.env.KX_UI_VIEWS_DIST;
  if (!out) {
    out = mkdtempSync(join(tmpdir(), "kx-ui-views-"));
    execFileSync("npx", ["vite", "build", "browser/views", "--config", "vite.config.ts", "--logLevel", "error", "--outDir", out, "--emptyOutDir"], {
      cwd: UI,
    });
  }
  const server = await servePage(out, programPolicy(resolve(UI, "..")));
  return { browser: await launchBrowser(), server };
}
