// The page's side of the shell bridge: named commands with JSON replies, events, and the page's own
// window. Replies and events travel as JSON text so that the back end's key order survives.
import type { Bridge } from "./commands";

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

type Listener = (payload: unknown) => void;
type WindowListener = (payload: { width?: number; height?: number; x?: number; y?: number }) => void;

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kestrix?: ReplyHandler } };
    __kx_event?: (name: string, payload: unknown) => void;
    __kx_window_event?: (kind: string, payload: Record<string, number>) => void;
  }
}

const listeners = new Map<string, Set<Listener>>();
const windowListeners = new Map<string, Set<WindowListener>>();

function handler(): ReplyHandler {
  const h = window.webkit?.messageHandlers?.kestrix;
  if (!h) throw new Error("shell bridge unavailable");
  return h;
}

async function post(message: object): Promise<unknown> {
  const raw = await handler().postMessage(JSON.stringify(message));
  if (typeof raw !== "string") throw new Error("malformed reply from the shell");
  const reply = JSON.parse(raw) as { ok?: unknown; err?: string };
  if ("err" in reply) throw new Error(String(reply.err));
  return reply.ok;
}

/** Calls a back-end command; resolves with its JSON result, rejects with its error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post({ kind: "invoke", cmd, args }) as Promise<T>;
}

/** Listens to a back-end event for any target; returns the function that stops listening. */
export function listen<T = unknown>(event: string, callback: (payload: T) => void): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const cb = callback as Listener;
  set.add(cb);
  return () => set!.delete(cb);
}

function onWindow(kind: string, cb: WindowListener): () => void {
  let set = windowListeners.get(kind);
  if (!set) windowListeners.set(kind, (set = new Set()));
  set.add(cb);
  return () => set!.delete(cb);
}

/** Operations on the page's own window, the only ones the shell permits. */
export const currentWindow = {
  setTitle: (title: string) => post({ kind: "window", op: "set_title", args: { title } }),
  setAlwaysOnTop: (on: boolean) => post({ kind: "window", op: "set_always_on_top", args: { on } }),
  setSize: (width: number, height: number) =>
    post({ kind: "window", op: "set_size", args: { width, height } }),
  setPosition: (x: number, y: number) => post({ kind: "window", op: "set_position", args: { x, y } }),
  innerSize: () => post({ kind: "window", op: "inner_size", args: {} }) as Promise<{ width: number; height: number }>,
  outerPosition: () => post({ kind: "window", op: "outer_position", args: {} }) as Promise<{ x: number; y: number }>,
  onResized: (cb: (size: { width: number; height: number }) => void) => onWindow("resized", cb as WindowListener),
  onMoved: (cb: (pos: { x: number; y: number }) => void) => onWindow("moved", cb as WindowListener),
};

// Entry points the shell calls with evaluated script.
window.__kx_event = (name, payload) => {
  for (const cb of listeners.get(name) ?? []) {
    try {
      cb(payload);
    } catch (e) {
      console.error(`listener of ${name} failed`, e);
    }
  }
};
window.__kx_window_event = (kind, payload) => {
  for (const cb of windowListeners.get(kind) ?? []) cb(payload);
};

/** The shell bridge in the form the store and the command client take. */
export const shellBridge: Bridge = {
  invoke,
  listen: async (event, callback) => listen(event, callback),
  setAlwaysOnTop: (on) => currentWindow.setAlwaysOnTop(on),
};
