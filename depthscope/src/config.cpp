/*
 * Fills in the default server URLs, the tunnel one being a copy of the QUIC one, and falls back to
 * loopback for an unset IBKR host.
 */
#include "depthscope/config.hpp"

#include <fmt/format.h>

namespace depthscope::config {

Args Args::defaults() {
    Args a;
    a.ws_url = fmt::format("wss://{}/api/ws/l2", KX_L2_SERVER_HOST);
    a.quic_url = fmt::format("quic://{}:4433", KX_L2_SERVER_HOST);
    a.tunnel_url = a.quic_url;
    return a;
}

std::string Args::host_or_default() const { return ibkr_host ? *ibkr_host : std::string("127.0.0.1"); }

}  // namespace depthscope::config
