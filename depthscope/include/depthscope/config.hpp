#pragma once
// The market-data library's settings record. The application fills the TWS address and the
// depth rows of the direct TWS session; the rest belongs to the library's other front ends.
#include <cstdint>
#include <optional>
#include <string>

namespace depthscope::config {

struct Args {
    std::string ws_url;
    std::string quic_url;
    std::string transport = "quic";
    std::string tunnel_url;
    std::string log_level = "info";
    std::string log_file = "/tmp/depthscope-tui.log";
    std::optional<std::string> ibkr_host;
    std::optional<std::uint16_t> ibkr_port;
    std::int32_t client_id = 1100;  // the first client id the direct session tries
    std::int32_t rows = 10;         // depth rows requested for Level 2

    // Read by nothing in this system.
    std::optional<std::string> symbol;
    std::optional<std::string> api_key;
    std::optional<std::string> tunnel_service;
    std::uint32_t levels = 10;
    bool l1_only = false;
    bool luld = false;
    bool tunnel = false;

    // The record with every default; the server URLs point at the configured market-data host.
    static Args defaults();
    // `ibkr_host` when present (even when empty), else "127.0.0.1".
    std::string host_or_default() const;
};

}  // namespace depthscope::config
