#pragma once
// The platform's two shapes of a short locate, as the system's ShortLocateRequest.
#include "core/dxtrade/types.hpp"
#include "core/types.hpp"

#include <optional>

namespace core::dxtrade::types {

// One item of SHORT_LOCATE_ORDER. Cannot fail: the wire defaults have already filled what was absent.
core::types::ShortLocateRequest short_locate_from_order(ShortLocateOrderWire w);

// One SHORT_LOCATE_UPDATE / _QUOTE / _STATUS / _REQUEST body; none when it has neither "id" nor
// "requestId".
std::optional<core::types::ShortLocateRequest> short_locate_from_update(ShortLocateUpdateBody b);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now_text();

}  // namespace core::dxtrade::types
