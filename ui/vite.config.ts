import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The shell serves exactly what this build emits under a strict content-security policy:
// one module script, one stylesheet, no inline code, no data: URIs, no extra chunks.
export default defineConfig({
  plugins: [svelte()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  // Tests compile the store's runes for the client runtime, whose effects let them count notifications.
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
  test: {
    include: ["src/**/*.test.ts"],
    environment: "./src/lib/testing/client-environment.ts",
  },
});
