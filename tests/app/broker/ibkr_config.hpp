#pragma once
// The configuration of a back end that trades through the fake TWS at `gateway`.
#include "app/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kx_test {

inline void write_ibkr_config(const std::filesystem::path& root, const std::string& gateway,
                              bool auto_reconnect = false, bool allow_live = false) {
    auto cfg = app::Kestrix2Config::defaults();
    cfg.broker.broker_type = core::config::BrokerType::Ibkr;
    cfg.broker.gateway_address = gateway;
    cfg.broker.client_id = 1;
    cfg.ui.auto_reconnect = auto_reconnect;
    cfg.account.allow_live = allow_live;
    cfg.debug.log_file = (root / "debug.log").string();
    EXPECT_TRUE(cfg.save_to(root / "cfg" / "kestrix2" / "config.toml").has_value());
}

}  // namespace kx_test
