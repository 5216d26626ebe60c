// A button that sends an order answers the pointer alone. Clicked, it would otherwise keep the
// keyboard focus, and Space or Enter would send the order again; keys reach orders only through
// the hotkey table, which also ignores auto-repeat.
import type { Action } from "svelte/action";

export const orderButton: Action<HTMLElement> = (node) => {
  node.tabIndex = -1;
  // Pressing the button gives the keyboard back to the hotkeys: the button takes no focus, and a
  // field that had it lets it go, as it would for a button that took it.
  const keepFocus = (e: MouseEvent) => {
    e.preventDefault();
    const active = document.activeElement;
    if (active instanceof HTMLElement && active !== document.body) active.blur();
  };
  // A click made by a key (Space or Enter on a button that got the focus anyway) has no click count.
  const dropKeyClick = (e: MouseEvent) => {
    if (e.detail !== 0) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  node.addEventListener("mousedown", keepFocus);
  node.addEventListener("click", dropKeyClick, true);
  return {
    destroy() {
      node.removeEventListener("mousedown", keepFocus);
      node.removeEventListener("click", dropKeyClick, true);
    },
  };
};
