// One browser per test file and a freshly loaded page per test, left with no policy errors.
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { ScriptedBackend } from "./backend";
import { openPage, releasePage, startSession, stopSession, type Opened, type Session } from "./browser";

export { pastOverview } from "./browser";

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
    await releasePage(opened);
    opened = undefined;
  });
  return async (backend, path = "") => {
    // The page reads its root view from the query.
    opened = await openPage({ ...session, server: { ...session.server, url: session.server.url + path } }, backend);
    return opened;
  };
}

