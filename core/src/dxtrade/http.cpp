#include "core/dxtrade/http.hpp"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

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

// Easy handles between requests, each keeping the connection it last used. The handle returned last
// is taken first: its connection is the one most likely still open. A handle serves one request at
// a time; handles share nothing, so no locking inside libcurl is needed.
struct HttpAgent::Pool {
    static constexpr std::size_t kIdleHandles = 4;

    explicit Pool(std::string ca) : ca_blob(std::move(ca)) {}
    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* h) {
        // Its options point into the finished call; the connection stays open.
        curl_easy_reset(h);
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kIdleHandles) {
                idle.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }

    // One handle, this thread's until the request is over.
    class Lease {
    public:
        explicit Lease(Pool& pool) : pool_(pool), easy_(pool.take()) {}
        ~Lease() {
            if (easy_) pool_.give_back(easy_);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        CURL* get() const noexcept { return easy_; }

    private:
        Pool& pool_;
        CURL* easy_;
    };

    const std::string ca_blob;  // the system's roots and the extra ones; empty when there are none extra
    std::mutex mutex;
    std::vector<CURL*> idle;
};

namespace {

std::string ca_blob_for(const std::string& extra_ca_pem) {
    if (extra_ca_pem.empty()) return {};
    std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
    char* default_ca = nullptr;
    if (probe) curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &default_ca);
    return read_file(default_ca) + "\n" + extra_ca_pem;
}

}  // namespace

HttpAgent::HttpAgent(HttpAgentOptions options) : options_(std::move(options)) {
    global_init();
    pool_ = std::make_shared<Pool>(ca_blob_for(options_.extra_ca_pem));
}

std::expected<HttpResponse, HttpError> HttpAgent::send(std::string_view method_in, const std::string& url_in,
                                                       const HeaderList& headers,
                                                       std::optional<std::string_view> body_in,
                                                       std::optional<std::chrono::milliseconds> timeout) const {
    using Clock = std::chrono::steady_clock;
    for (const auto& [name, value] : headers) {
        if (name.find_first_of("\r\n:") != std::string::npos || name.empty())
            return std::unexpected(HttpError{"invalid HTTP header name"});
        if (value.find_first_of("\r\n") != std::string::npos)
            return std::unexpected(HttpError{fmt::format("invalid HTTP header value for {}", name)});
    }
    const Pool::Lease easy(*pool_);
    if (!easy.get()) return std::unexpected(HttpError{"cannot create an HTTP request"});
    CURL* h = easy.get();
    const std::string& ca_blob = pool_->ca_blob;

    const auto deadline = Clock::now() + timeout.value_or(options_.timeout);
    std::string method(method_in);
    std::string url = url_in;
    std::optional<std::string_view> body = body_in;
    bool strip_credentials = false;

    for (int hop = 0;; ++hop) {
        // Nothing of the last request on this handle stays set: headers, body and callbacks are
        // given anew; the connection stays.
        curl_easy_reset(h);
        Transfer t;
        t.easy = h;
        t.resend_allowed = method == "GET";
        char errbuf[CURL_ERROR_SIZE] = {0};

        std::unique_ptr<curl_slist, SlistDeleter> list;
        auto add = [&list](const std::string& line) {
            curl_slist* next = curl_slist_append(list.get(), line.c_str());
            if (next) {
                (void)list.release();
                list.reset(next);
            }
        };
        bool has_expect = false;
        for (const auto& [name, value] : headers) {
            if (strip_credentials && credential_header(name)) continue;
            if (to_lower(name) == "expect") has_expect = true;
            add(value.empty() ? name + ";" : name + ": " + value);
        }
        if (!has_expect) add("Expect:");

        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) return std::unexpected(HttpError{"operation timed out"});

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_blob.empty()) {
            // Read only; the pool, and with it the text, outlives the transfer.
            curl_blob blob{const_cast<char*>(ca_blob.data()), ca_blob.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &on_new_socket);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

        const bool with_body = (method == "POST" || method == "PUT");
        if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (with_body) {
            const std::string_view b = body.value_or(std::string_view{});
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.empty() ? "" : b.data());
            if (method == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        const CURLcode rc = curl_easy_perform(h);
        if (t.resend_refused)
            return std::unexpected(HttpError{"the connection closed before the answer came", true});
        if (rc != CURLE_OK) {
            if (t.headers_done && !is_redirect(t.status)) {
                // The answer arrived but its body did not (too large, broken, out of time).
                char* eff = nullptr;
                curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
                return HttpResponse{t.status, eff ? eff : url, std::move(t.headers), std::nullopt};
            }
            long request_bytes = 0;
            curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
            return std::unexpected(
                HttpError{errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc), request_bytes > 0});
        }

        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (is_redirect(t.status) && location && *location) {
            if (hop >= options_.max_redirects)
                return std::unexpected(
                    HttpError{fmt::format("too many redirects ({} followed)", options_.max_redirects)});
            std::string next(location);
            const std::string scheme = to_lower(next.substr(0, next.find(':')));
            if (scheme != "http" && scheme != "https")
                return std::unexpected(HttpError{fmt::format("redirect to {} refused: not http(s)", next)});
            if (origin_of(next) != origin_of(url_in)) strip_credentials = true;
            if (t.status == 303 ? method != "GET" : ((t.status == 301 || t.status == 302) && method == "POST")) {
                method = "GET";
                body.reset();
            }
            url = std::move(next);
            continue;
        }
        return HttpResponse{t.status, url, std::move(t.headers), std::move(t.body)};
    }
}

}  // namespace core::dxtrade
