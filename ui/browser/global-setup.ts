// Builds the page once for the whole run unless the build's own output is given. The build goes to
// a private folder, so it may run beside any other build of this tree.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    uiDist: string;
  }
}

export default function setup(project: TestProject) {
  const given = process.env.KX_UI_DIST;
  if (given) {
    project.provide("uiDist", given);
    return;
  }
  const out = mkdtempSync(join(tmpdir(), "kx-ui-dist-"));
  execFileSync(
    "npx",
    ["vite", "build", "--logLevel", "error", "--outDir", out, "--emptyOutDir", "--bypass-lock"],
    { cwd: fileURLToPath(new URL("..", import.meta.url)), stdio: "inherit" },
  );
  project.provide("uiDist", out);
  return () => rmSync(out, { recursive: true, force: true });
}
