#pragma once
// One keyring entry read and written by the test itself, through the client the program uses.
#include "core/keyring.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kxtest {

// The entry's secret; none when it is not stored (any other failure fails the test).
inline std::optional<std::string> stored(const std::string& service, const std::string& user) {
    auto e = core::keyring::Entry::create(service, user);
    EXPECT_TRUE(e.has_value());
    if (!e) return std::nullopt;
    auto pw = e->get_password();
    if (!pw) {
        EXPECT_EQ(pw.error().kind, core::keyring::KeyringError::Kind::NoEntry) << pw.error().to_string();
        return std::nullopt;
    }
    return *pw;
}

inline void store(const std::string& service, const std::string& user, const std::string& secret) {
    auto e = core::keyring::Entry::create(service, user);
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(e->set_password(secret).has_value());
}

}  // namespace kxtest
