#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app::file_util {

// Replaces the file at `path` with `text` through a temporary file in the same directory that is
// created with `mode`, flushed to disk and renamed over the target, so readers see either the old
// or the new content. A symbolic link is followed and its target replaced. Returns the system's
// error text on failure; the old file is then untouched.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view text,
                                                  mode_t mode);

}  // namespace app::file_util
