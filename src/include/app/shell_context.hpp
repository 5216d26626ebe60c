#pragma once
// The shell's description of the application: identity, main window, page policy, permissions,
// icon and the embedded interface.
#include "shell/shell.hpp"

#include <string_view>

namespace app {

inline constexpr std::string_view kAppIdentifier = "com.talvern.kestrix2";
inline constexpr std::string_view kProductName = "kestrix2";
inline constexpr std::string_view kContextVersion = "0.9.0";
inline constexpr std::string_view kContentSecurityPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";

shell::Context build_shell_context();

}  // namespace app
