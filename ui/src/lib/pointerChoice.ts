// A list whose choice changes an order: a focused <select> takes letter keys as type-ahead ("m"
// would turn a LIMIT into a MARKET) and arrows as the next choice. It changes by the pointer alone
// (or by the arrows of its open list, which has the keyboard to itself); the keys go to the
// hotkeys, and a choice gives the keyboard back to the page.
import type { Action } from "svelte/action";

export const pointerChoice: Action<HTMLSelectElement> = (node) => {
  node.setAttribute("data-hotkeys-pass", "");
  const holdKeys = (e: KeyboardEvent) => {
    if (e.key !== "Tab") e.preventDefault();
  };
  const chosen = () => node.blur();
  node.addEventListener("keydown", holdKeys);
  node.addEventListener("change", chosen);
  return {
    destroy() {
      node.removeEventListener("keydown", holdKeys);
      node.removeEventListener("change", chosen);
    },
  };
};
