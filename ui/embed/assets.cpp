/*
 * Scans the generated table linearly for an exact path and decompresses the match afresh on each
 * call, caching nothing.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

namespace assets {

std::span<const Entry> entries() { return {generated::kEntries, generated::kEntryCount}; }

std::optional<File> find(std::string_view path) {
    for (const Entry& e : entries()) {
        if (path != e.path) continue;
        File f;
        f.bytes.resize(e.raw_size);
        std::size_t out = e.raw_size;
        // `out` enters as the buffer's capacity and returns as bytes written, so a stream shorter
        // than raw_size also gives none.
        if (BrotliDecoderDecompress(e.size, e.data, &out, reinterpret_cast<uint8_t*>(f.bytes.data())) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            out != e.raw_size) {
            return std::nullopt;
        }
        f.mime = e.mime;
        f.script_digest = e.script_digest;
        return f;
    }
    return std::nullopt;
}

}  // namespace assets
