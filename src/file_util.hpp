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
// error text on failure; the old file is then untouched. Temporary files that earlier saves of the
// same file left behind (a process killed mid-save) are removed first.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view text,
                                                  mode_t mode);

// Creates `dir` and every missing folder above it owner-only (0700); folders that exist keep their
// mode. Returns the system's error text on failure.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Takes from the file or folder at `path` every permission bit outside `allowed`, when it is ours
// (owned by this user): a file or folder an earlier run left readable by others. Nothing there, or
// someone else's, is left as it is. Returns the system's error text on failure.
std::expected<void, std::string> narrow_to(const std::filesystem::path& path, mode_t allowed);

// Copies the file at `from` to a new owner-only file named `to`, or `to` with "-1", "-2", ... added
// when that name is taken: an earlier copy is never overwritten. Returns the name used.
std::expected<std::filesystem::path, std::string> keep_copy(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);

}  // namespace app::file_util
