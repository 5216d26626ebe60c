// A stored configuration as get_config and get_l2_settings answer it.
export const STORED_CONFIG = {
  broker_type: "dxtrade",
  base_url: "https://trade.example.test",
  username: "trader",
  password: "********",
  gateway_address: "",
  client_id: null,
  account_id: "ACC-1",
  allow_live: false,
  theme: "dark",
  auto_connect_broker: true,
  auto_reconnect: false,
  debug_log_file: "/var/log/k.log",
};

export const STORED_L2 = {
  remote: "wss://md.example.test",
  api_key: "********",
  protocol: "ws",
  quic_url: "",
  tunnel_quic_url: "",
  tunnel_ibkr_host: "",
  broker_tunnel: false,
  luld_enabled: true,
  depth: 20,
  market_data_source: "ibkr",
};
