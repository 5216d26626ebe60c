// Error notices from TWS.
#include "connection.hpp"

namespace tws::detail {

// Decodes an error notice into a Notice, reading the advanced reject text only when the server
// version supports it and fields remain; a failed read returns the reader's error.
std::expected<Incoming, std::string> decode_notice(wire::Reader& r, int version) {
    r.skip(1, "version");
    Notice n;
    n.id = r.i32("id");
    n.code = r.i32("errorCode");
    n.message = r.str("errorMsg");
    if (version >= ver::kEncodeMsgAscii7) n.message = wire::decode_unicode_escapes(n.message);
    if (version >= ver::kAdvancedOrderReject && r.remaining() > 0) n.advanced_reject = r.str("advancedOrderRejectJson");
    if (!r.ok()) return std::unexpected(r.error());
    return Incoming(std::move(n));
}

}  // namespace tws::detail
