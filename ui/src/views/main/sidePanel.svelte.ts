// A side window as the main window sees it: open or not. The flag follows the command as soon as it
// is sent, whatever the answer, and the shell's closed event puts it back.
export interface SidePanelCommands {
  open(alwaysOnTop: boolean): Promise<unknown>;
  close(): Promise<unknown>;
}

export class SidePanel {
  open = $state(false);

  constructor(
    private readonly commands: SidePanelCommands,
    private readonly report: (error: unknown) => void,
  ) {}

  /** Opens with the main window's pin as it is now; a later pin change does not reach the side window. */
  toggle(alwaysOnTop: boolean): void {
    const sent = this.open ? this.commands.close() : this.commands.open(alwaysOnTop);
    this.open = !this.open;
    sent.catch((e: unknown) => this.report(e));
  }

  /** The user closed the window, which the back end only hides. */
  closed(): void {
    this.open = false;
  }
}
