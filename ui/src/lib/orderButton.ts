// A button that sends an order answers the pointer alone, and only a click aimed at it. Clicked, it
// would otherwise keep the keyboard focus, and Space or Enter would send the order again; keys reach
// orders only through the hotkey table, which also ignores auto-repeat.
import type { Action } from "svelte/action";

/** How long after a button came under a resting pointer a click on it is taken as meant for another. */
export const DOUBLE_CLICK_MS = 500;

// Where the pointer last was, and a count of its real moves: an engine also sends mousemove when
// the page moves under a resting pointer, at the same screen point.
let lastX: number | null = null;
let lastY: number | null = null;
let moves = 0;
let tracking = false;

function trackPointer(): void {
  if (tracking) return;
  tracking = true;
  window.addEventListener(
    "mousemove",
    (e) => {
      if (e.screenX === lastX && e.screenY === lastY) return;
      lastX = e.screenX;
      lastY = e.screenY;
      moves++;
    },
    true,
  );
}

export const orderButton: Action<HTMLElement> = (node) => {
  node.tabIndex = -1;
  trackPointer();
  // When the pointer last came onto the button, and whether it has moved on it since: a button that
  // slid under a resting pointer (the row above it closed, an order arrived on top) was not aimed at.
  let arrivedAt = -Infinity;
  let movesAtArrival = 0;
  let aimed = false;
  const arrive = () => {
    arrivedAt = performance.now();
    movesAtArrival = moves;
    aimed = false;
  };
  const move = () => {
    if (moves !== movesAtArrival) aimed = true;
  };
  // Pressing the button gives the keyboard back to the hotkeys: the button takes no focus, and a
  // field that had it lets it go, as it would for a button that took it.
  const keepFocus = (e: MouseEvent) => {
    e.preventDefault();
    const active = document.activeElement;
    if (active instanceof HTMLElement && active !== document.body) active.blur();
  };
  // A click made by a key (Space or Enter on a button that got the focus anyway) has no click count;
  // the second and third click of a double or triple click count 2 and 3, and the first one already
  // acted, perhaps on a row that has gone from under the pointer since.
  const dropUnmeant = (e: MouseEvent) => {
    const slid = !aimed && performance.now() - arrivedAt < DOUBLE_CLICK_MS;
    if (e.detail === 1 && !slid) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  node.addEventListener("mouseenter", arrive);
  node.addEventListener("mousemove", move);
  node.addEventListener("mousedown", keepFocus);
  node.addEventListener("click", dropUnmeant, true);
  return {
    destroy() {
      node.removeEventListener("mouseenter", arrive);
      node.removeEventListener("mousemove", move);
      node.removeEventListener("mousedown", keepFocus);
      node.removeEventListener("click", dropUnmeant, true);
    },
  };
};
