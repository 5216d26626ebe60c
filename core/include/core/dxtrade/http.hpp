#pragma once
// The blocking HTTP/1.1 client of the DXtrade connector (libcurl behind it). The caller's headers go
// out in the caller's order and replace the client's own; cookies are the caller's business.
// An agent and its copies keep their connections open between requests and send the next request
// on one the server has kept open.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::dxtrade {

// Ordered (name, value) pairs.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxBodyBytes = 10u * 1024u * 1024u;

struct HttpAgentOptions {
    std::string user_agent;
    std::chrono::milliseconds timeout{30000};          // a whole request, redirects included
    std::chrono::milliseconds connect_timeout{30000};
    int max_redirects = 5;
    // PEM certificates trusted in addition to the system's roots (tests use a CA made at run time).
    std::string extra_ca_pem;
    // A request that must not be sent twice (any but a GET) never goes on a kept connection idle
    // longer than this: the server may have closed it, its close still on the way, and the request
    // would be lost unread. Well under the shortest keep-alive a server is likely to keep.
    std::chrono::milliseconds reuse_idle_limit{500};
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::string url;                  // after redirects
    HeaderList headers;               // names in lower case, in arrival order
    std::optional<std::string> body;  // decoded bytes; none when it could not be read whole
};

// No response arrived: connection, name resolution, TLS, time limit, refused header value...
struct HttpError {
    std::string text;
    // The request left before the failure: the peer may have acted on it.
    bool sent = false;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// One request, handed over whole.
struct HttpRequest {
    std::string method;  // "GET", "POST", "PUT" or "DELETE"
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;                   // sent only with POST and PUT
    std::optional<std::chrono::milliseconds> timeout;  // the agent's limit when none
    // Opens a connection of its own, kept open beside the others afterwards: two requests sent
    // at once later each find one.
    bool new_connection = false;
};

class HttpAgent {
public:
    explicit HttpAgent(HttpAgentOptions options);

    // method is "GET", "POST", "PUT" or "DELETE"; a body is sent only with POST and PUT.
    // Any status comes back as a response; `timeout` overrides the agent's limit for this call.
    // Safe to call from several threads at once. A kept connection that the server closed is
    // replaced without failing the call; only a GET is sent again once it has left, so a request
    // that may have been carried out is never carried out twice.
    HttpResult send(std::string_view method, const std::string& url, const HeaderList& headers,
                    std::optional<std::string_view> body,
                    std::optional<std::chrono::milliseconds> timeout = {}) const;
    HttpResult send(const HttpRequest& request) const;

    // Sends `first`, and `second` on another connection as soon as the whole of `first` has been
    // written to its own: the server receives first before second, and second does not wait for
    // first's answer. The call returns second's result as soon as it comes, whatever first does.
    // A first request without a body is waited for to its end. `second_left`, when given, runs on
    // the calling thread once the whole of second has been written, or second has ended unwritten.
    // `first_done` has first's result once it has come and second has left: on the calling thread
    // while the call lasts, else later on a thread of the agent's own, so it must own all it uses
    // (but never the agent, whose last copy ends that thread); a throw from it there is dropped.
    HttpResult send_in_order(HttpRequest first, std::function<void(HttpResult)> first_done,
                             const HttpRequest& second, const std::function<void()>& second_left = {}) const;

    const HttpAgentOptions& options() const noexcept { return options_; }

private:
    struct Pool;

    HttpResult send_one(std::string_view method, const std::string& url, const HeaderList& headers,
                        std::optional<std::string_view> body, std::optional<std::chrono::milliseconds> timeout,
                        bool new_connection) const;

    HttpAgentOptions options_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace core::dxtrade
