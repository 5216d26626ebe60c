// Every window loads the same page; the `view` query parameter picks its root view.
export type RootName = "main" | "detached" | "locator";

export function chooseRoot(search: string): RootName {
  const view = new URLSearchParams(search).get("view");
  if (view === "detached") return "detached";
  if (view === "locator") return "locator";
  return "main";
}
