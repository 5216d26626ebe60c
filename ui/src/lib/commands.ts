// The command client: one asynchronous call per back-end command. It adds nothing to the call (no
// retries, time-outs, caching or conversion); a failure rejects with the command's error text as a
// plain string, so a view that shows "Error: " + error never writes "Error: Error: …".
import type {
  Order,
  SearchSymbolResult,
  ShortLocateRequest,
  TradingStateResult,
} from "./payloads";

/** The page's side of the shell, as the store and the client use it. */
export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Registers a listener for every target; resolves once the listener is in place. */
  listen<T = unknown>(event: string, callback: (payload: T) => void): Promise<() => void>;
  /** Sets the calling window always on top. */
  setAlwaysOnTop(on: boolean): Promise<unknown>;
}

/** The text of a failure, whatever form it arrived in. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

export type Json = Record<string, unknown>;

export function createCommands(bridge: Bridge) {
  function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return bridge.invoke<T>(cmd, args).catch((e: unknown) => Promise.reject(errorText(e)));
  }
  const secs = (cmd: string) => (value: number) => call<unknown>(cmd, { secs: value });
  // The account the page shows, named to the back end, which refuses the call once another account
  // is in use; without one the key is left out.
  const account = (accountId: string | null | undefined) => (typeof accountId === "string" ? { accountId } : {});
  const enabled = (cmd: string) => (on: boolean) => call<unknown>(cmd, { enabled: on });

  return {
    connectBroker: () => call<unknown>("connect_broker"),
    disconnectBroker: () => call<unknown>("disconnect_broker"),
    switchAccount: (accountId: string) => call<unknown>("switch_account", { accountId }),
    placeOrder: (
      order: {
        symbol: string;
        side: string;
        orderType: string;
        quantity: number;
        price: number | null;
        stopPrice: number | null;
        tif: string;
      },
      accountId?: string | null,
    ) => call<unknown>("place_order", { ...order, ...account(accountId) }),
    cancelOrder: (orderChainId: string, accountId?: string | null) =>
      call<unknown>("cancel_order", { orderChainId, ...account(accountId) }),
    /** `positionCode` names which of the symbol's positions to close (a hedging account holds several). */
    closeSymbolPosition: (
      symbol: string,
      fraction: number,
      price: number | null,
      accountId?: string | null,
      positionCode?: string | null,
    ) =>
      call<unknown>("close_symbol_position", {
        symbol,
        fraction,
        price,
        ...(typeof positionCode === "string" ? { positionCode } : {}),
        ...account(accountId),
      }),
    searchSymbol: (query: string) => call<SearchSymbolResult | null>("search_symbol", { query }),
    refresh: () => call<unknown>("refresh"),
    getTradingState: () => call<TradingStateResult>("get_trading_state"),
    getSessionOrders: () => call<Order[]>("get_session_orders"),
    connectL1: (symbol: string) => call<unknown>("connect_l1", { symbol }),
    connectSymbol: (symbol: string) => call<unknown>("connect_symbol", { symbol }),
    setL2Depth: (depth: number) => call<unknown>("set_l2_depth", { depth }),
    toggleDepthOn: () => call<unknown>("toggle_depth_on"),
    toggleDepthOff: () => call<unknown>("toggle_depth_off"),
    // Whole shares only; halves round up.
    requestShortLocate: (symbol: string, quantity: number, destination: string) =>
      call<unknown>("request_short_locate", { symbol, quantity: Math.round(quantity), destination }),
    acceptShortLocate: (locateId: string) => call<unknown>("accept_short_locate", { locateId }),
    declineShortLocate: (locateId: string) => call<unknown>("decline_short_locate", { locateId }),
    getShortLocateDestinations: () => call<string[]>("get_short_locate_destinations"),
    getShortLocateRequests: () => call<ShortLocateRequest[]>("get_short_locate_requests"),
    diagLog: (msg: string) => call<unknown>("diag_log", { msg }),
    diagGetWindowLabel: () => call<string>("diag_get_window_label"),
    diagPingLocator: (tick: number) => call<number>("diag_ping_locator", { tick }),
    dxtradeGetTunables: () => call<Json>("dxtrade_get_tunables"),
    dxtradeSetKeepaliveSecs: secs("dxtrade_set_keepalive_secs"),
    dxtradeSetHttpRefreshSecs: secs("dxtrade_set_http_refresh_secs"),
    dxtradeSetPeriodicLogSecs: secs("dxtrade_set_periodic_log_secs"),
    dxtradeSetWireLog: enabled("dxtrade_set_wire_log"),
    dxtradeSetReuseHttpSession: enabled("dxtrade_set_reuse_http_session"),
    dxtradeSetReuseTrackingId: enabled("dxtrade_set_reuse_tracking_id"),
    getConfig: () => call<Json>("get_config"),
    saveConfig: (config: Json) => call<unknown>("save_config", { config }),
    getL2Settings: () => call<Json>("get_l2_settings"),
    saveL2Settings: (settings: {
      remote: string;
      apiKey: string;
      /** What to do with the stored key; without it the back end reads meaning into `apiKey`. */
      apiKeyAction?: "keep" | "replace" | "delete";
      protocol: string;
      quicUrl: string;
      tunnelQuicUrl: string;
      tunnelIbkrHost: string;
      brokerTunnel: boolean;
      luldEnabled: boolean;
      marketDataSource: string;
    }) => call<unknown>("save_l2_settings", { ...settings }),
    getHotkeys: () => call<Json[]>("get_hotkeys"),
    saveHotkeys: (hotkeys: Json[]) => call<unknown>("save_hotkeys", { hotkeys }),
    getOrderSettings: () => call<Json>("get_order_settings"),
    saveOrderSettings: (settings: Json) => call<unknown>("save_order_settings", { settings }),
    getUiSettings: () => call<Json>("get_ui_settings"),
    getVersion: () => call<string>("get_version"),
    closeWindow: () => call<unknown>("close_window"),
    openDetachedPanel: (alwaysOnTop: boolean) => call<unknown>("open_detached_panel", { alwaysOnTop }),
    closeDetachedPanel: () => call<unknown>("close_detached_panel"),
    openLocatorPanel: (alwaysOnTop: boolean) => call<unknown>("open_locator_panel", { alwaysOnTop }),
    closeLocatorPanel: () => call<unknown>("close_locator_panel"),
    toggleDebug: () => call<{ enabled: boolean; log_file: string | null }>("toggle_debug"),
    setAlwaysOnTop: (on: boolean) =>
      bridge.setAlwaysOnTop(on).catch((e: unknown) => Promise.reject(errorText(e))),
  };
}

export type Commands = ReturnType<typeof createCommands>;
