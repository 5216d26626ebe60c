#include "core/dxtrade/http.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace core::dxtrade {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

struct Transfer {
    std::uint16_t status = 0;
    bool headers_done = false;
    HeaderList headers;
    std::string body;
    bool too_large = false;
    // libcurl sends a request again on a new connection when the kept one it used gave no answer
    // at all: the server may have read the request and acted on it before closing.
    CURL* easy = nullptr;
    bool resend_allowed = false;
    int attempts = 0;
    bool resend_refused = false;
    // A request that must not be written before another: asked right before its bytes would go.
    const std::function<bool()>* may_send = nullptr;
    bool held_back = false;
};

// Whether this new attempt at the request is a resend that must not happen.
bool refuse_resend(Transfer& t) {
    if (t.attempts == 0 || t.resend_allowed) return false;
    long sent = 0;  // bytes of this request written so far, all attempts together
    curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &sent);
    if (sent == 0) return false;
    t.resend_refused = true;
    return true;
}

// Before a new connection for the request: a refused resend opens none.
int on_new_socket(void* user, curl_socket_t, curlsocktype) {
    return refuse_resend(*static_cast<Transfer*>(user)) ? CURL_SOCKOPT_ERROR : CURL_SOCKOPT_OK;
}

// Before each attempt at the request, on a new connection or a kept one.
int on_prereq(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.may_send && !(*t.may_send)()) {
        // Nothing of it has been written: it is started again once the other has been.
        t.held_back = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (refuse_resend(t)) return CURL_PREREQFUNC_ABORT;
    ++t.attempts;
    return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer or another response starts over.
        t->headers.clear();
        t->headers_done = false;
        t->status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            unsigned v = 0;
            for (char c : line.substr(sp + 1, 3)) v = v * 10 + static_cast<unsigned>(c >= '0' && c <= '9' ? c - '0' : 0);
            t->status = static_cast<std::uint16_t>(v);
        }
    } else if (line.empty()) {
        if (t->status >= 200) t->headers_done = true;
    } else if (line.front() != ' ' && line.front() != '\t') {
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            t->headers.emplace_back(to_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    if (t->body.size() + len > kMaxBodyBytes) {
        t->too_large = true;
        return 0;  // aborts the transfer; the response keeps its status, without a body
    }
    t->body.append(data, len);
    return len;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// scheme://host:port of an absolute URL, lower-cased; empty when it does not parse.
std::string origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string out;
    for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* v = nullptr;
        if (curl_url_get(u.get(), part, &v, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
        out += to_lower(v);
        out += '|';
        curl_free(v);
    }
    return out;
}

// scheme://host:port of an absolute URL as written: cheap, for telling kept connections apart.
std::string_view origin_part(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return url;
    return url.substr(0, url.find_first_of("/?#", scheme_end + 3));
}

bool is_redirect(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Session credentials never follow a redirect to another origin.
bool credential_header(std::string_view name) {
    const auto n = to_lower(name);
    return n == "cookie" || n == "authorization" || n == "x-csrf-token";
}

std::string read_file(const char* path) {
    if (!path) return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

namespace {

// One easy handle of a lane, and what its callbacks and options point to between its requests.
struct Slot {
    CURL* easy = nullptr;
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The header lines last given to the handle, and what they were made from: the session's
    // requests carry the same headers again and again.
    std::unique_ptr<curl_slist, SlistDeleter> list;
    HeaderList list_from;
    bool list_stripped = false;
};

using Clock = std::chrono::steady_clock;

// One multi handle, whose connection cache keeps the connections its transfers used, and the two
// easy handles that run them: an order's pre-check and the order go out at once, each on a
// connection of its own. A lane serves one caller at a time; lanes share nothing, so no locking
// inside libcurl is needed. What is the same for every request is set on the handles once.
struct Lane {
    static constexpr long kConnections = 2;

    Lane(const HttpAgentOptions& options, const std::string& ca_blob) : multi(curl_multi_init()) {
        if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kConnections);
        for (Slot& s : slots) {
            s.easy = curl_easy_init();
            if (s.easy) set_fixed(s, options, ca_blob);
        }
    }
    ~Lane() {
        // No easy handle is in the multi handle between calls; its connections close with it.
        if (multi) curl_multi_cleanup(multi);
        for (Slot& s : slots)
            if (s.easy) curl_easy_cleanup(s.easy);
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    bool usable() const noexcept { return multi && slots[0].easy && slots[1].easy; }

    // A request to `origin` on `easy` has ended: the connection it leaves open starts idling now.
    void idles_from_now(CURL* easy, std::string_view origin) {
        curl_socket_t s = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) return;
        for (Conn& c : conns) {
            if (c.fd != s) continue;
            c.idle_since = Clock::now();
            if (c.origin != origin) c.origin = origin;
        }
    }

    struct Fresh {
        std::size_t count = 0;   // kept connections to the origin that may still be used
        Clock::time_point until;  // from when on a kept connection, to any origin, may be too old
    };
    // Between calls: the kept connections to `origin` idle no longer than `limit`; every other one,
    // to any origin, is marked closed. Nothing ends one connection of libcurl's cache but libcurl;
    // a socket whose reading side is shut down looks closed by the server, so libcurl's own check
    // before reuse drops it.
    Fresh keep_fresh(std::chrono::milliseconds limit, std::string_view origin) {
        const auto now = Clock::now();
        Fresh fresh{0, now};
        bool any = false;
        for (Conn& c : conns) {
            if (c.retired) continue;
            if (c.idle_since && now - *c.idle_since <= limit) {
                fresh.until = any ? std::min(fresh.until, *c.idle_since + limit) : *c.idle_since + limit;
                any = true;
                if (c.origin == origin) ++fresh.count;
                continue;
            }
            ::shutdown(c.fd, SHUT_RD);
            c.retired = true;
        }
        return fresh;
    }

    CURLM* multi;
    std::array<Slot, 2> slots;

private:
    // A connection of the lane by its socket: libcurl opens and closes each through the lane.
    struct Conn {
        curl_socket_t fd;
        std::optional<Clock::time_point> idle_since;  // none while its first request runs
        std::string origin;                           // of the requests it carried
        bool retired = false;
    };

    static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a) {
        const curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        if (s != CURL_SOCKET_BAD) static_cast<Lane*>(user)->conns.push_back(Conn{s, std::nullopt, {}});
        return s;
    }
    static int close_socket(void* user, curl_socket_t s) {
        std::erase_if(static_cast<Lane*>(user)->conns, [s](const Conn& c) { return c.fd == s; });
        return ::close(s);
    }

    void set_fixed(Slot& s, const HttpAgentOptions& options, const std::string& ca_blob) {
        CURL* h = s.easy;
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_blob.empty()) {
            // Read only; the pool, and with it the text, outlives its lanes.
            curl_blob blob{const_cast<char*>(ca_blob.data()), ca_blob.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &s.t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &s.t);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &on_new_socket);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &s.t);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &s.t);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errbuf);
    }

    std::vector<Conn> conns;
};

std::optional<std::string> header_error(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (name.find_first_of("\r\n:") != std::string::npos || name.empty()) return "invalid HTTP header name";
        if (value.find_first_of("\r\n") != std::string::npos)
            return fmt::format("invalid HTTP header value for {}", name);
    }
    return std::nullopt;
}

// One request on one easy handle, hop by hop through its redirects, to its result.
class Exchange {
public:
    Exchange(const HttpAgentOptions& options, Slot& slot, std::string_view method, const std::string& url,
             const HeaderList& headers, std::optional<std::string_view> body,
             std::optional<std::chrono::milliseconds> timeout, bool new_connection)
        : options_(options),
          slot_(slot),
          easy_(slot.easy),
          first_url_(url),
          headers_(headers),
          method_(method),
          url_(url),
          body_(body),
          deadline_(Clock::now() + timeout.value_or(options.timeout)),
          new_connection_(new_connection) {
        if (auto bad = header_error(headers)) result_ = std::unexpected(HttpError{std::move(*bad)});
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sets the handle up for the next hop; false when the exchange has its result instead.
    bool prepare();
    // Its request is not written before `may_send` says so.
    void follow(const std::function<bool()>& may_send) { may_send_ = &may_send; }
    // It was stopped before its request was written, and is to be prepared and started again.
    bool held_back() const noexcept { return held_back_; }
    // Reads the hop that ended: the result, or the next hop of a redirect, to prepare.
    void finish(CURLcode rc);
    // Ends the exchange where the lane itself failed.
    void fail(std::string text) { result_ = std::unexpected(HttpError{std::move(text), request_left()}); }

    // The whole of this hop's request has been written to its connection. Only a body's count of
    // bytes tells that; a request without one is waited for to its end. The handle's counts are
    // those of its last request until this one has started.
    bool written() const {
        if (!with_body() || !body_ || body_->empty() || t_.attempts == 0) return false;
        curl_off_t sent = 0;
        curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
        return sent >= static_cast<curl_off_t>(body_->size());
    }
    bool ended() const noexcept { return result_.has_value(); }
    // Only a GET may be sent again; it may go on any kept connection.
    bool once_only() const noexcept { return method_ != "GET"; }
    // Where this hop goes.
    const std::string& url() const noexcept { return url_; }
    HttpResult take() { return std::move(*result_); }
    CURL* easy() const noexcept { return easy_; }

private:
    bool with_body() const { return method_ == "POST" || method_ == "PUT"; }
    bool request_left() const {
        if (t_.attempts == 0) return false;
        long request_bytes = 0;
        curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &request_bytes);
        return request_bytes > 0;
    }

    void set_headers();

    const HttpAgentOptions& options_;
    Slot& slot_;
    CURL* const easy_;
    const std::string& first_url_;
    const HeaderList& headers_;
    std::string method_;
    std::string url_;
    std::optional<std::string_view> body_;
    const Clock::time_point deadline_;
    const bool new_connection_;
    bool strip_credentials_ = false;
    const std::function<bool()>* may_send_ = nullptr;
    bool held_back_ = false;
    int hop_ = -1;
    Transfer& t_ = slot_.t;
    std::optional<HttpResult> result_;
};

// The caller's headers, less the credentials once a redirect has left their origin; the lines of the
// last request on the handle serve again when they would be the same.
void Exchange::set_headers() {
    if (!slot_.list || slot_.list_stripped != strip_credentials_ || slot_.list_from != headers_) {
        slot_.list.reset();
        const auto add = [this](const std::string& line) {
            curl_slist* next = curl_slist_append(slot_.list.get(), line.c_str());
            if (next) {
                (void)slot_.list.release();
                slot_.list.reset(next);
            }
        };
        bool has_expect = false;
        for (const auto& [name, value] : headers_) {
            if (strip_credentials_ && credential_header(name)) continue;
            if (to_lower(name) == "expect") has_expect = true;
            add(value.empty() ? name + ";" : name + ": " + value);
        }
        if (!has_expect) add("Expect:");
        slot_.list_from = headers_;
        slot_.list_stripped = strip_credentials_;
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, slot_.list.get());
}

bool Exchange::prepare() {
    if (ended()) return false;
    if (!held_back_) ++hop_;
    held_back_ = false;
    CURL* h = easy_;
    // The options every request sets stay on the handle from the lane's start; each of these is
    // given anew, so nothing of the last request on this handle stays set.
    t_ = Transfer{};
    t_.easy = h;
    t_.resend_allowed = method_ == "GET";
    t_.may_send = may_send_;
    slot_.errbuf[0] = 0;

    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (remaining.count() <= 0) {
        result_ = std::unexpected(HttpError{"operation timed out"});
        return false;
    }

    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, new_connection_ && hop_ == 0 ? 1L : 0L);
    set_headers();

    if (with_body()) {
        const std::string_view b = body_.value_or(std::string_view{});
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.empty() ? "" : b.data());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_ == "PUT" ? "PUT" : nullptr);
    } else {
        // A body of an earlier request is forgotten before the method is set: setting one makes a POST.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_ == "GET" ? nullptr : method_.c_str());
    }
    return true;
}

void Exchange::finish(CURLcode rc) {
    CURL* h = easy_;
    if (t_.held_back) {
        held_back_ = true;
        return;
    }
    if (t_.resend_refused) {
        result_ = std::unexpected(HttpError{"the connection closed before the answer came", true});
        return;
    }
    if (rc != CURLE_OK) {
        if (t_.headers_done && !is_redirect(t_.status)) {
            // The answer arrived but its body did not (too large, broken, out of time).
            char* eff = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
            result_ = HttpResponse{t_.status, eff ? eff : url_, std::move(t_.headers), std::nullopt};
            return;
        }
        result_ = std::unexpected(
            HttpError{slot_.errbuf[0] ? std::string(slot_.errbuf) : curl_easy_strerror(rc), request_left()});
        return;
    }

    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!is_redirect(t_.status) || !location || !*location) {
        result_ = HttpResponse{t_.status, url_, std::move(t_.headers), std::move(t_.body)};
        return;
    }
    if (hop_ >= options_.max_redirects) {
        result_ = std::unexpected(HttpError{fmt::format("too many redirects ({} followed)", options_.max_redirects)});
        return;
    }
    std::string next(location);
    const std::string scheme = to_lower(next.substr(0, next.find(':')));
    if (scheme != "http" && scheme != "https") {
        result_ = std::unexpected(HttpError{fmt::format("redirect to {} refused: not http(s)", next)});
        return;
    }
    if (origin_of(next) != origin_of(first_url_)) strip_credentials_ = true;
    if (t_.status == 303 ? method_ != "GET" : ((t_.status == 301 || t_.status == 302) && method_ == "POST")) {
        method_ = "GET";
        body_.reset();
    }
    url_ = std::move(next);
}

// Runs `first` to its result on the lane, and `second`, when given, whose request is written only
// once the whole of first's has been (or first has ended). `second_left`, when given, is told once
// second has been written or has ended; `first_done`, when given, has first's result once it has
// come and second has left. Once second has ended the call ends, first or no first: a first still
// running stays in the lane's multi handle, untold, and run says so. Waits only in libcurl's poll,
// on the lane's sockets and timers.
bool run(Lane& lane, const HttpAgentOptions& options, Exchange& first,
         const std::function<void(HttpResult)>* first_done, Exchange* second,
         const std::function<void()>* second_left) {
    std::vector<Exchange*> attached;
    // However the call ends, a callback's exception included, the lane goes back with no handle
    // left in its multi handle; a request cut off closes its connection, the others stay.
    struct DetachAll {
        Lane& lane;
        std::vector<Exchange*>& attached;
        ~DetachAll() {
            for (Exchange* ex : attached) curl_multi_remove_handle(lane.multi, ex->easy());
        }
    } detach_all{lane, attached};
    const bool once_only = first.once_only() || (second && second->once_only());
    const auto origin = origin_part(first.url());
    Lane::Fresh fresh;
    if (once_only) fresh = lane.keep_fresh(options.reuse_idle_limit, origin);
    const auto attach = [&](Exchange& ex) {
        // A request started later in the call (behind the first, or a redirect's next hop) takes
        // no kept connection that may have grown too old meanwhile.
        if (once_only && Clock::now() > fresh.until) curl_easy_setopt(ex.easy(), CURLOPT_FRESH_CONNECT, 1L);
        if (curl_multi_add_handle(lane.multi, ex.easy()) != CURLM_OK) {
            ex.fail("cannot start the HTTP request");
            return;
        }
        attached.push_back(&ex);
    };
    const auto start = [&](Exchange& ex) {
        if (ex.prepare()) attach(ex);
    };
    const auto detach = [&](Exchange& ex) {
        curl_multi_remove_handle(lane.multi, ex.easy());
        std::erase(attached, &ex);
    };
    const auto fail_all = [&](CURLMcode mc) {
        for (Exchange* ex : std::vector<Exchange*>(attached)) {
            detach(*ex);
            ex->fail(curl_multi_strerror(mc));
        }
    };

    // With two kept connections ready both start at once, first ahead: libcurl writes the first
    // and then the second in one pass. Otherwise the second starts once the whole of the first has
    // been written, on whatever connection is left or a new one. Should the first's connection
    // still not be ready when the second's is, the second is held back before any of its bytes
    // are written, and started again once the first has been.
    const std::function<bool()> first_left = [&first] { return first.ended() || first.written(); };
    if (second) second->follow(first_left);
    start(first);
    bool second_due = false;
    if (second && second->prepare()) {
        if (fresh.count >= 2 && origin_part(second->url()) == origin)
            attach(*second);
        else
            second_due = true;
    }
    bool first_told = first_done == nullptr || !*first_done;
    bool second_told = second == nullptr || second_left == nullptr || !*second_left;
    const auto second_gone = [&] { return !second_told && (second->ended() || second->written()); };
    for (;;) {
        if (second_due && first_left()) {
            second_due = false;
            attach(*second);
        }
        if (second_gone()) {
            second_told = true;
            (*second_left)();
        }
        // First's result never comes before second has left, whatever comes first on the wire.
        if (!first_told && first.ended() && second_told) {
            first_told = true;
            (*first_done)(first.take());
        }
        if (attached.empty()) return false;
        if (second && second->ended() && second_told && !first.ended()) {
            attached.clear();
            return true;
        }

        int running = 0;
        if (const CURLMcode mc = curl_multi_perform(lane.multi, &running); mc != CURLM_OK) {
            fail_all(mc);
            continue;
        }
        bool ended_now = false;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(lane.multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            Exchange& ex = m->easy_handle == first.easy() ? first : *second;
            const CURLcode rc = m->data.result;
            lane.idles_from_now(ex.easy(), origin_part(ex.url()));
            detach(ex);
            ex.finish(rc);
            if (ex.ended())
                ended_now = true;
            else if (ex.held_back())
                second_due = ex.prepare();
            else
                start(ex);  // the redirect's next hop
        }
        // What can go on at once goes on before any wait.
        if (ended_now || (second_due && first_left()) || second_gone()) continue;
        if (const CURLMcode mc = curl_multi_poll(lane.multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) fail_all(mc);
    }
}

// A first request whose answer may come after its call has returned: it owns all its exchange
// points to.
struct Pending {
    Pending(const HttpAgentOptions& options, Slot& slot, HttpRequest r, std::function<void(HttpResult)> d)
        : request(std::move(r)),
          done(std::move(d)),
          exchange(options, slot, request.method, request.url, request.headers,
                   request.body ? std::optional<std::string_view>(*request.body) : std::nullopt, request.timeout,
                   request.new_connection) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // Its result to its callback; a callback that throws harms nobody else's request.
    void tell() noexcept {
        if (!done) return;
        try {
            done(exchange.take());
        } catch (...) {
        }
    }

    HttpRequest request;
    std::function<void(HttpResult)> done;
    Exchange exchange;
};

// Takes the lane's one exchange as far as it goes without waiting; whether it has ended.
bool advance(Lane& lane, Exchange& ex) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(lane.multi, &running); mc != CURLM_OK) {
        curl_multi_remove_handle(lane.multi, ex.easy());
        ex.fail(curl_multi_strerror(mc));
        return true;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(lane.multi, &left)) {
        if (m->msg != CURLMSG_DONE || m->easy_handle != ex.easy()) continue;
        const CURLcode rc = m->data.result;
        lane.idles_from_now(ex.easy(), origin_part(ex.url()));
        curl_multi_remove_handle(lane.multi, ex.easy());
        ex.finish(rc);
        // A redirect's next hop, late in the call: on a new connection, never a kept one grown old.
        if (ex.prepare()) {
            if (ex.once_only()) curl_easy_setopt(ex.easy(), CURLOPT_FRESH_CONNECT, 1L);
            if (curl_multi_add_handle(lane.multi, ex.easy()) != CURLM_OK) ex.fail("cannot start the HTTP request");
        }
    }
    return ex.ended();
}

}  // namespace

// Lanes between requests, each keeping the connections it last used. The lane returned last is
// taken first: its connections are the ones most likely still open.
struct HttpAgent::Pool {
    static constexpr std::size_t kIdleLanes = 4;

    Pool(const HttpAgentOptions& o, std::string ca)
        : options(o), ca_blob(std::move(ca)), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Pool() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
        if (finisher.joinable()) finisher.join();
        for (Job& job : arriving) end_unfinished(job);
        if (wake_fd >= 0) ::close(wake_fd);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    std::unique_ptr<Lane> take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                auto lane = std::move(idle.back());
                idle.pop_back();
                return lane;
            }
        }
        auto lane = std::make_unique<Lane>(options, ca_blob);
        return lane->usable() ? std::move(lane) : nullptr;
    }
    void give_back(std::unique_ptr<Lane> lane) {
        // Nothing of the finished call stays pointed to; the connections stay open.
        for (Slot& s : lane->slots) {
            curl_easy_setopt(s.easy, CURLOPT_POSTFIELDS, nullptr);
            s.t = Transfer{};
        }
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleLanes) idle.push_back(std::move(lane));
    }

    // One lane, this thread's until the call is over.
    class Lease {
    public:
        explicit Lease(Pool& pool) : pool_(pool), lane_(pool.take()) {}
        ~Lease() {
            if (lane_) pool_.give_back(std::move(lane_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lane* get() const noexcept { return lane_.get(); }
        std::unique_ptr<Lane> release() noexcept { return std::move(lane_); }

    private:
        Pool& pool_;
        std::unique_ptr<Lane> lane_;
    };

    // A first request that outlasted its call, with the lane it runs on: the lane comes back to the
    // pool once the request has ended and been told.
    struct Job {
        std::unique_ptr<Lane> lane;
        std::unique_ptr<Pending> first;
    };
    void finish_later(std::unique_ptr<Lane> lane, std::unique_ptr<Pending> first) {
        {
            std::lock_guard lock(mutex);
            arriving.push_back(Job{std::move(lane), std::move(first)});
            if (!finisher.joinable()) finisher = std::thread([this] { finish_loop(); });
        }
        wake();
    }

    const HttpAgentOptions options;
    const std::string ca_blob;  // the system's roots and the extra ones; empty when there are none extra
    std::mutex mutex;
    std::vector<std::unique_ptr<Lane>> idle;

private:
    void wake() {
        const std::uint64_t one = 1;
        if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
    }
    // Its request cut off where it stands: the agent is going, and with it the connection.
    static void end_unfinished(Job& job) {
        curl_multi_remove_handle(job.lane->multi, job.first->exchange.easy());
        job.first->exchange.fail("the session ended before the answer came");
        job.first->tell();
    }
    // The pool's own thread: drives every such request to its end, each on its own lane, and tells it.
    void finish_loop() {
        std::vector<Job> jobs;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                for (Job& job : arriving) jobs.push_back(std::move(job));
                arriving.clear();
            }
            std::erase_if(jobs, [this](Job& job) {
                if (!advance(*job.lane, job.first->exchange)) return false;
                // The lane is back before the result is told: whoever hears of it finds the lane free.
                give_back(std::move(job.lane));
                job.first->tell();
                return true;
            });
            curl_waitfd woken{wake_fd, CURL_WAIT_POLLIN, 0};
            if (jobs.empty()) {
                pollfd p{wake_fd, POLLIN, 0};
                (void)::poll(&p, 1, -1);
            } else {
                // One lane's sockets are waited on, the others looked at again every few milliseconds.
                const int limit = jobs.size() == 1 ? 1000 : 5;
                (void)curl_multi_poll(jobs.front().lane->multi, &woken, 1, limit, nullptr);
            }
            std::uint64_t n = 0;
            (void)!::read(wake_fd, &n, sizeof n);
        }
        for (Job& job : jobs) end_unfinished(job);
    }

    const int wake_fd;
    bool stopping = false;
    std::vector<Job> arriving;
    std::thread finisher;
};

namespace {

std::string ca_blob_for(const std::string& extra_ca_pem) {
    if (extra_ca_pem.empty()) return {};
    std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
    char* default_ca = nullptr;
    if (probe) curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &default_ca);
    return read_file(default_ca) + "\n" + extra_ca_pem;
}

std::optional<std::string_view> body_of(const HttpRequest& r) {
    if (!r.body) return std::nullopt;
    return std::string_view(*r.body);
}

}  // namespace

HttpAgent::HttpAgent(HttpAgentOptions options) : options_(std::move(options)) {
    global_init();
    pool_ = std::make_shared<Pool>(options_, ca_blob_for(options_.extra_ca_pem));
}

HttpResult HttpAgent::send(std::string_view method, const std::string& url, const HeaderList& headers,
                           std::optional<std::string_view> body,
                           std::optional<std::chrono::milliseconds> timeout) const {
    return send_one(method, url, headers, body, timeout, false);
}

HttpResult HttpAgent::send(const HttpRequest& r) const {
    return send_one(r.method, r.url, r.headers, body_of(r), r.timeout, r.new_connection);
}

HttpResult HttpAgent::send_one(std::string_view method, const std::string& url, const HeaderList& headers,
                               std::optional<std::string_view> body, std::optional<std::chrono::milliseconds> timeout,
                               bool new_connection) const {
    const Pool::Lease lane(*pool_);
    if (!lane.get()) return std::unexpected(HttpError{"cannot create an HTTP request"});
    Exchange ex(pool_->options, lane.get()->slots[0], method, url, headers, body, timeout, new_connection);
    run(*lane.get(), pool_->options, ex, nullptr, nullptr, nullptr);
    return ex.take();
}

HttpResult HttpAgent::send_in_order(HttpRequest first, std::function<void(HttpResult)> first_done,
                                    const HttpRequest& second, const std::function<void()>& second_left) const {
    Pool::Lease lease(*pool_);
    if (!lease.get()) {
        if (first_done) first_done(std::unexpected(HttpError{"cannot create an HTTP request"}));
        return std::unexpected(HttpError{"cannot create an HTTP request"});
    }
    Lane& l = *lease.get();
    auto a = std::make_unique<Pending>(pool_->options, l.slots[0], std::move(first), std::move(first_done));
    Exchange b(pool_->options, l.slots[1], second.method, second.url, second.headers, body_of(second),
               second.timeout, second.new_connection);
    if (run(l, pool_->options, a->exchange, &a->done, &b, &second_left))
        pool_->finish_later(lease.release(), std::move(a));
    return b.take();
}

}  // namespace core::dxtrade
