// The hotkey bindings of the default configuration, as get_hotkeys answers them.
export const DEFAULT_BINDINGS = [
  { key: "Shift+1", action: "limit_buy", quantity: 1, price_offset: null },
  { key: "Shift+2", action: "limit_buy", quantity: 2, price_offset: null },
  { key: "Alt+1", action: "limit_sell", quantity: 1, price_offset: 0.05 },
  { key: "Alt+2", action: "limit_sell", quantity: 2, price_offset: 0.05 },
  { key: "Shift+C", action: "close_half", quantity: null, price_offset: null },
  { key: "Shift+X", action: "close_position", quantity: null, price_offset: null },
];
