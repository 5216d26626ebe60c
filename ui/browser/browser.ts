// One headless chromium (Debian's) per test file, a fresh page per test, the built page served
// on loopback under the program's policy.
import { fileURLToPath } from "node:url";
import { inject } from "vitest";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { programPolicy, servePage, type PageServer } from "./serve";
import { ScriptedBackend } from "./backend";

const REPO = fileURLToPath(new URL("../..", import.meta.url));

export interface Session {
  browser: Browser;
  server: PageServer;
}

export async function startSession(): Promise<Session> {
  const server = await servePage(inject("uiDist"), programPolicy(REPO));
  const browser = await chromium.launch({
    executablePath: process.env.KX_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-proxy-server"],
    // The program's windows show their scrollbars, and layouts must leave room for them.
    ignoreDefaultArgs: ["--hide-scrollbars"],
  });
  return { browser, server };
}

export async function stopSession(s: Session | undefined): Promise<void> {
  await s?.browser.close();
  await s?.server.close();
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  backend: ScriptedBackend;
  /** Console errors that name the content-security policy. */
  policyErrors: string[];
}

/** A new profile with the scripted back end, and local storage filled before the page runs. */
export async function openPage(
  s: Session,
  backend: ScriptedBackend,
  storage: Record<string, string> = {},
): Promise<Opened> {
  const context = await s.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const policyErrors: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/i.test(m.text())) policyErrors.push(m.text());
  });
  await backend.attach(page);
  if (Object.keys(storage).length > 0) {
    // Only on the first load: a reload must see what the page itself stored.
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem("kx-seeded")) return;
      sessionStorage.setItem("kx-seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(s.server.url);
  return { context, page, backend, policyErrors };
}

/** Retries the check until it passes or the time is up; the last failure is the test's. */
export async function eventually<T>(check: () => T | Promise<T>, ms = 5000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((ok) => setTimeout(ok, 20));
    }
  }
}

/**
 * One browser for the file, one page per test: `start` opens the page and waits for the end of the
 * start-up; every page must finish without a policy violation.
 */
export function usePages(hooks: {
  beforeAll: (fn: () => Promise<void>) => void;
  afterAll: (fn: () => Promise<void>) => void;
  afterEach: (fn: () => Promise<void>) => void;
  expectNoPolicyErrors: (errors: string[]) => void;
}) {
  let session: Session | undefined;
  let opened: Opened | undefined;
  hooks.beforeAll(async () => {
    session = await startSession();
  });
  hooks.afterAll(async () => stopSession(session));
  hooks.afterEach(async () => {
    const current = opened;
    opened = undefined;
    if (!current) return;
    await current.context.close();
    hooks.expectNoPolicyErrors(current.policyErrors);
  });
  return {
    /** Opens the page at `path` (a query that picks its root view) without waiting for any start-up. */
    async open(backend: ScriptedBackend, path: string): Promise<Opened> {
      if (!session) throw new Error("no browser session");
      opened = await openPage({ ...session, server: { ...session.server, url: session.server.url + path } }, backend);
      return opened;
    },
    async start(backend: ScriptedBackend, storage: Record<string, string> = {}): Promise<Opened> {
      if (!session) throw new Error("no browser session");
      opened = await openPage(session, backend, storage);
      await eventually(() => {
        if (!backend.names().includes("get_order_settings")) throw new Error("start-up did not finish");
      });
      await pastOverview(opened.page);
      return opened;
    },
  };
}

/** Closes the hotkey overview that covers the main window at start, once it has listed the loaded table. */
export async function pastOverview(page: Page): Promise<void> {
  await page.locator('[data-testid="hotkey-splash"][data-ready="true"]').waitFor();
  await page.keyboard.press("Space");
  await page.locator('[data-testid="hotkey-splash"]').waitFor({ state: "detached" });
}
