// How long a browser test waits for an outcome that a quiet machine delivers at once: the same
// patience as the program's own tests, read from their header so that the two never drift apart.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

function readPatience(): number {
  const header = readFileSync(fileURLToPath(new URL("../../tests/support/patience.hpp", import.meta.url)), "utf8");
  const m = /kPatience\{(\d+)\}/.exec(header);
  if (!m) throw new Error("no kPatience{<seconds>} in tests/support/patience.hpp");
  return Number(m[1]) * 1000;
}

export const PATIENCE_MS = readPatience();
