// One browser per test file and one page per test, closed after it with no policy errors left.
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { ScriptedBackend } from "./backend";
import { openPage, startSession, stopSession, type Opened, type Session } from "./browser";

/** Registers the file's hooks; the returned function opens the test's page. */
export function pagePerTest(): (backend: ScriptedBackend, path?: string) => Promise<Opened> {
  let session: Session;
  let opened: Opened | undefined;
  beforeAll(async () => {
    session = await startSession();
  });
  afterAll(async () => stopSession(session));
  afterEach(async () => {
    if (opened) expect(opened.policyErrors).toEqual([]);
    await opened?.context.close();
    opened = undefined;
  });
  return async (backend, path = "") => {
    opened = await openPage(session, backend, {}, path);
    return opened;
  };
}

/** Closes the start-up hotkey overview with a key, once it has listed the loaded table. */
export async function pastOverview(page: Opened["page"]): Promise<void> {
  await page.locator('[data-testid="hotkey-splash"][data-ready="true"]').waitFor();
  await page.keyboard.press("Space");
  await page.locator('[data-testid="hotkey-splash"]').waitFor({ state: "detached" });
}
