import { defineConfig } from "vitest/config";

// The page in a real browser: Debian's chromium driven by playwright-core, one file at a time.
export default defineConfig({
  test: {
    include: ["browser/**/*.browser.ts"],
    globalSetup: ["browser/global-setup.ts"],
    environment: "node",
    testTimeout: 90_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
