import { describe, expect, it } from "vitest";
import { chooseRoot } from "./root";

describe("chooseRoot", () => {
  it.each([
    ["?view=detached", "detached"],
    ["?view=locator", "locator"],
    ["", "main"],
    ["?view=", "main"],
    ["?view=Locator", "main"],
    ["?view=other&x=1", "main"],
    ["?x=1&view=locator", "locator"],
  ])("%s mounts %s", (search, root) => {
    expect(chooseRoot(search)).toBe(root);
  });
});
