// One headless chromium (Debian's) per test file, and in it one tab that every test of the file
// reuses: a test gets the page freshly loaded, with empty storage and its own scripted back end. A
// fresh profile and tab per test cost a new renderer process each, about half of a short test's
// time on a quiet machine and more on a busy one. The built page is served on loopback under the
// program's policy.
import { fileURLToPath } from "node:url";
import { inject } from "vitest";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { BLANK_PATH, programPolicy, servePage, type PageServer } from "./serve";
import { ScriptedBackend } from "./backend";
import { PATIENCE_MS } from "./patience";

const REPO = fileURLToPath(new URL("../..", import.meta.url));

export interface Session {
  browser: Browser;
  server: PageServer;
}

export async function startSession(): Promise<Session> {
  const server = await servePage(inject("uiDist"), programPolicy(REPO));
  return { browser: await launchBrowser(), server };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.KX_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-proxy-server"],
    // The program's windows show their scrollbars, and layouts must leave room for them.
    ignoreDefaultArgs: ["--hide-scrollbars"],
  });
}

export async function stopSession(s: Session | undefined): Promise<void> {
  if (s) tabs.delete(s.browser);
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

/** The browser's one tab: its commands go to the current test's back end, its policy errors to the test's list. */
interface Tab {
  context: BrowserContext;
  page: Page;
  backend: ScriptedBackend;
  policyErrors: string[];
}

const tabs = new Map<Browser, Promise<Tab>>();

function tabOf(browser: Browser): Promise<Tab> {
  let tab = tabs.get(browser);
  if (!tab) {
    tab = (async () => {
      const context = await browser.newContext({ viewport: VIEWPORT });
      // Page loads and the page's answers wait as long as any other outcome.
      context.setDefaultTimeout(PATIENCE_MS);
      context.setDefaultNavigationTimeout(PATIENCE_MS);
      const page = await context.newPage();
      const t: Tab = { context, page, backend: new ScriptedBackend(), policyErrors: [] };
      page.on("console", (m) => {
        if (m.type() === "error" && /Content Security Policy/i.test(m.text())) t.policyErrors.push(m.text());
      });
      await t.backend.attach(page, () => t.backend);
      return t;
    })();
    tabs.set(browser, tab);
  }
  return tab;
}

const VIEWPORT = { width: 1280, height: 800 };

/** The page loaded afresh for `backend`, with nothing stored but `storage` in local storage. */
export async function openPage(
  s: Session,
  backend: ScriptedBackend,
  storage: Record<string, string> = {},
): Promise<Opened> {
  const tab = await tabOf(s.browser);
  const { page, context } = tab;
  // A blank document of the page's own origin, where the last test's storage is cleared and this
  // test's is filled before the page runs.
  await page.goto(new URL(BLANK_PATH, s.server.url).href);
  await context.clearCookies();
  await page.evaluate((entries) => {
    localStorage.clear();
    sessionStorage.clear();
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  await page.setViewportSize(VIEWPORT);
  tab.backend = backend;
  const policyErrors: string[] = [];
  tab.policyErrors = policyErrors;
  await page.goto(s.server.url);
  return { context, page, backend, policyErrors };
}

/** Ends the test's page: its timers and listeners stop, the tab waits for the next test. */
export async function releasePage(opened: Opened | undefined): Promise<void> {
  await opened?.page.goto("about:blank");
}

/** Retries the check until it passes or the time is up; the last failure is the test's. */
export async function eventually<T>(check: () => T | Promise<T>, ms = PATIENCE_MS): Promise<T> {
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
    await releasePage(current);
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
