import type { Environment } from "vitest/environments";

// Node globals, but modules transformed for the client: runes compile to the client runtime, whose
// effects let a test count notifications. Nothing here needs a DOM.
export default <Environment>{
  name: "client-node",
  viteEnvironment: "client",
  setup() {
    return { teardown() {} };
  },
};
