#pragma once
// The front end's files, compiled into the program compressed and decompressed when served.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace assets {

struct Entry {
    const char* path;
    const char* mime;
    const unsigned char* data;  // Brotli stream
    std::size_t size;
    std::size_t raw_size;
    const char* script_digest;  // "'sha256-…'" for a page, else empty
};

namespace generated {
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
}  // namespace generated

std::span<const Entry> entries();

struct File {
    std::string bytes;
    std::string mime;
    std::string script_digest;
};

// The decompressed file at `path` ("/index.html"), or none.
std::optional<File> find(std::string_view path);

}  // namespace assets
