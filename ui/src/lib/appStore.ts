// The page's one store, created when the script starts and before any view mounts.
import { shellBridge } from "./bridge";
import { UiStore } from "./store.svelte";

export const store = new UiStore({
  bridge: shellBridge,
  frames: {
    request: (cb) => window.requestAnimationFrame(() => cb()),
    cancel: (id) => window.cancelAnimationFrame(id),
  },
  storage: window.localStorage,
  now: () => Date.now(),
  after: (ms, cb) => {
    window.setTimeout(cb, ms);
  },
  console,
});
