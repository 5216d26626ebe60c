// The main window's one settings form, created on first use and loaded at once.
import { store } from "../../lib/appStore";
import { SettingsForm } from "./form.svelte";

let form: SettingsForm | null = null;

export function settingsForm(): SettingsForm {
  if (form === null) {
    form = new SettingsForm({
      store,
      after: (ms, cb) => void window.setTimeout(cb, ms),
      timeOfDay: () => new Date().toLocaleTimeString(),
    });
    void form.load();
  }
  return form;
}

/** Opens the dialog, as the toolbar's settings button does. */
export function openSettings(): void {
  store.configModalOpen = true;
}
