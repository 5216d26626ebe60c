// Connection: TCP set-up, the handshake, framing on the socket, the reader thread and routing.
#include "connection.hpp"
#include "logtext/logtext.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

namespace tws {

namespace {

// Held while the sink runs, so lines from several threads do not mix, and the old sink is no
// longer running once set_log_sink returns. A sink must not call log_line or set_log_sink itself,
// because this mutex is not recursive.
std::mutex g_log_mu;
std::function<void(std::string_view)> g_log_sink;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

const char* kEarlyEof = "early eof: TWS closed the connection during the handshake (failed to fill whole buffer)";

}  // namespace

// An empty function brings back the output to stderr. Undecodable messages are logged while the
// connection holds its routing lock, so a sink must not add or remove routes on that connection.
void set_log_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lk(g_log_mu);
    g_log_sink = std::move(sink);
}

void log_line(std::string_view line) {
    std::lock_guard lk(g_log_mu);
    if (g_log_sink) {
        g_log_sink(line);
        return;
    }
    logtext::stderr_line("[tws] " + std::string(line));
}

std::string Notice::text() const { return "TWS error " + std::to_string(code) + ": " + message; }

Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

namespace detail {

namespace {

// host:port or [v6]:port.
std::optional<std::pair<std::string, std::string>> split_address(std::string_view a) {
    std::string host, port;
    // An IPv6 host contains colons of its own, so it is told apart by brackets: "[::1]:5000" has
    // its bracket closed at index 4 and gives "::1" and "5000".
    if (!a.empty() && a.front() == '[') {
        auto close = a.find(']');
        if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return std::nullopt;
        host = std::string(a.substr(1, close - 1));
        port = std::string(a.substr(close + 2));
    } else {
        auto colon = a.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(a.substr(0, colon));
        port = std::string(a.substr(colon + 1));
    }
    // The whole port text must be consumed as a number, so "80x", "+80" and an empty port are
    // refused, as are 0 and anything above 65535.
    unsigned p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (host.empty() || port.empty() || r.ec != std::errc{} || r.ptr != port.data() + port.size() || p == 0 ||
        p > 65535)
        return std::nullopt;
    return std::make_pair(host, port);
}

// Clamped at 0 because poll takes a negative timeout as waiting without end.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads exactly n bytes; with a deadline, waits at most until then.
enum class ReadResult { Ok, Eof, Timeout, Error };
ReadResult read_exact(int fd, char* buf, std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline,
                      int& err) {
    // recv may hand over fewer bytes than asked, so the loop goes on from where the last piece
    // stopped. With n equal to 0 it is not entered and the result is Ok.
    std::size_t got = 0;
    while (got < n) {
        if (deadline) {
            pollfd p{fd, POLLIN, 0};
            // The wait is worked out again on each pass, so the deadline covers all n bytes
            // together and not each piece. Once it has passed, poll still reports bytes that have
            // already arrived; Timeout comes only when none are waiting.
            int pr = ::poll(&p, 1, remaining_ms(*deadline));
            if (pr < 0) {
                if (errno == EINTR) continue;
                err = errno;
                return ReadResult::Error;
            }
            if (pr == 0) return ReadResult::Timeout;
        }
        // Without a deadline this blocks until data comes or the socket is shut down, which is how
        // close() wakes the reader. An end in the middle of the n bytes is also reported as Eof.
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r == 0) return ReadResult::Eof;
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return ReadResult::Error;
        }
        got += static_cast<std::size_t>(r);
    }
    return ReadResult::Ok;
}

}  // namespace

// Returns a blocking socket that the caller must close. The timeout is one budget for all resolved
// addresses together, not a fresh one for each.
std::expected<int, Error> tcp_connect(std::string_view address, std::chrono::milliseconds timeout) {
    auto hp = split_address(address);
    if (!hp)
        return std::unexpected(
            Error(Error::Kind::Address, "invalid address '" + std::string(address) + "': expected host:port"));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int gai = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
    if (gai != 0)
        return std::unexpected(Error(Error::Kind::Connect, "cannot resolve " + hp->first + ": " + gai_strerror(gai)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last = "No connection could be made";
    // Addresses are tried in the resolver's order. A refused one moves on to the next, and only
    // the last failure is kept for the final message.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = os_error(errno);
            continue;
        }
        // Non-blocking mode lets poll bound the connect. The old flags are kept and put back on
        // success, because the later reads without a deadline and the sends rely on a blocking
        // socket.
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int err = 0;
        if (rc < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int pr;
            do {
                pr = ::poll(&p, 1, remaining_ms(deadline));
            } while (pr < 0 && errno == EINTR);
            // Ends the whole attempt instead of trying the next address, since the shared deadline
            // is used up.
            if (pr == 0) {
                ::close(fd);
                return std::unexpected(Error(Error::Kind::Timeout, "connect to " + std::string(address) +
                                                                       " timed out after " +
                                                                       std::to_string(timeout.count()) + " ms"));
            }
            // A writable socket only says that the attempt is over; SO_ERROR tells whether it
            // succeeded, and 0 means connected.
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else if (rc < 0) {
            err = errno;
        }
        if (err != 0) {
            last = os_error(err);
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, flags);
        // Lets small request frames go out at once instead of waiting for earlier bytes to be
        // acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    return std::unexpected(Error(Error::Kind::Connect, "connect to " + std::string(address) + " failed: " + last));
}

// Reads one frame, a four-byte length and then the payload, both under the same deadline. It
// serves the handshake, while no reader thread is running on the socket.
std::expected<std::vector<std::string>, Error> read_frame_until(int fd, std::chrono::steady_clock::time_point deadline,
                                                                std::string_view stage) {
    unsigned char len[4];
    int err = 0;
    // Captures err by reference, so it sees the code that the failed read stored there just
    // before.
    auto fail = [&](ReadResult r) -> Error {
        switch (r) {
        case ReadResult::Eof:
            return Error(Error::Kind::Handshake, kEarlyEof);
        case ReadResult::Timeout:
            return Error(Error::Kind::Timeout, "timed out waiting for TWS " + std::string(stage) +
                                                   " (TWS may be waiting for the API connection to be accepted)");
        default:
            return Error(Error::Kind::Handshake, "connection reset during the handshake: " + os_error(err));
        }
    };
    if (auto r = read_exact(fd, reinterpret_cast<char*>(len), 4, deadline, err); r != ReadResult::Ok)
        return std::unexpected(fail(r));
    auto n = wire::read_length(len);
    // Checked before the payload is allocated, so that a wrong length cannot ask for a huge
    // buffer.
    if (n > wire::kMaxFrame)
        return std::unexpected(Error(Error::Kind::Handshake, "TWS sent a frame of " + std::to_string(n) + " bytes"));
    std::string payload(n, '\0');
    if (auto r = read_exact(fd, payload.data(), n, deadline, err); r != ReadResult::Ok) return std::unexpected(fail(r));
    return wire::split_fields(payload);
}

// Decodes the end messages that consist of a version and a request id. One check after both reads
// is enough, because nothing uses the id before it.
std::expected<Incoming, std::string> request_end(int msg_id, wire::Reader& r) {
    r.skip(1, "version");
    const int req = r.i32("reqId");
    if (!r.ok()) return std::unexpected(r.error());
    return Incoming(EndOf{msg_id, req});
}

// The reads follow the order of the fields on the wire, so they must not be rearranged. The flags
// leave out fields that some messages do not carry; reading one that is absent would shift all
// later fields. Failures are not reported here: the caller must check the reader afterwards.
Contract read_contract(wire::Reader& r, bool with_multiplier, bool with_trading_class) {
    Contract c;
    c.con_id = r.i32("conId");
    c.symbol = r.str("symbol");
    c.sec_type = r.str("secType");
    c.last_trade_date = r.str("lastTradeDate");
    c.strike = r.f64("strike");
    c.right = r.str("right");
    if (with_multiplier) c.multiplier = r.str("multiplier");
    c.exchange = r.str("exchange");
    c.currency = r.str("currency");
    c.local_symbol = r.str("localSymbol");
    if (with_trading_class) c.trading_class = r.str("tradingClass");
    return c;
}

// The sink owns the only sender made here, so erasing the route is what ends the receiver. The
// result of send is handed to the dispatcher, which drops the route on false.
std::pair<Sink, rt::Receiver<Incoming>> forwarding_sink() {
    auto [tx, rx] = rt::event_channel<Incoming>();
    Sink s = [tx = std::move(tx)](const Incoming& m) mutable { return tx.send(m); };
    return {std::move(s), std::move(rx)};
}

Connection::Connection(int fd, int server_version, ConnectOptions options)
    : fd_(fd), server_version_(server_version), options_(options) {
    // Splits the timeout into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. It
    // limits how long one send call may block on a full socket buffer.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.request_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options_.request_timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The descriptor is closed only after close() has shut the socket down and dealt with the reader.
// Closing it earlier could let its number be reused while the reader still reads from it.
Connection::~Connection() {
    close();
    if (fd_ >= 0) ::close(fd_);
}

// Returns a copy made under the lock, because the reader thread may replace the list at any time.
std::vector<std::string> Connection::managed_accounts() const {
    std::lock_guard lk(mu_);
    return accounts_;
}

void Connection::set_managed_accounts(std::vector<std::string> a) {
    std::lock_guard lk(mu_);
    accounts_ = std::move(a);
}

void Connection::seed_order_id(int id) {
    // TWS's next valid id only moves forward; never hand out an id twice.
    int cur = next_order_id_.load();
    // A failed exchange reloads cur, so the test runs again against the newest value. With the
    // next id at 10, seeding 7 changes nothing and seeding 15 moves it to 15.
    while (cur < id && !next_order_id_.compare_exchange_weak(cur, id)) {
    }
    // Works the other way and keeps the lowest id seeded: from 40, seeding 30 gives 30 and seeding
    // 50 changes nothing.
    int first = first_order_id_.load();
    while (id < first && !first_order_id_.compare_exchange_weak(first, id)) {
    }
}

std::expected<void, Error> Connection::send(const wire::Writer& w) {
    if (closed_.load()) return std::unexpected(Error(Error::Kind::Closed, "not connected to TWS"));
    const std::string frame = w.frame();
    // Held for the whole frame, so that frames from several threads do not mix on the wire.
    std::lock_guard lk(send_mu_);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end
        // the process. The call may take only part of the frame, hence the loop.
        ssize_t r = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            const bool timed_out = err == EAGAIN || err == EWOULDBLOCK;
            // Nothing of the frame has gone out yet, so the stream is still in step and the
            // connection stays usable. A timeout after the first byte, or any other error, falls
            // through and ends the session.
            if (sent == 0 && timed_out)
                return std::unexpected(Error(Error::Kind::Timeout, "sending to TWS timed out after " +
                                                                       std::to_string(options_.request_timeout.count()) +
                                                                       " ms"));
            // Part of a frame is on the wire: TWS would read every later message out of step, so
            // the session ends here and the reader reports the loss like any other.
            closed_.store(true);
            ::shutdown(fd_, SHUT_RDWR);
            return std::unexpected(Error(Error::Kind::Closed, "sending to TWS failed after " + std::to_string(sent) +
                                                                  " of " + std::to_string(frame.size()) +
                                                                  " bytes: " + os_error(err) +
                                                                  "; the connection was closed"));
        }
        sent += static_cast<std::size_t>(r);
    }
    return {};
}

bool Connection::add_request(int req_id, Sink s) {
    std::lock_guard lk(mu_);
    // Tested under the same lock that end_routes takes after closed_ is set. A route is therefore
    // either refused here or found and dropped there; without the lock one could slip in after the
    // tables were emptied, and its receiver would not see the end.
    if (closed_.load()) return false;
    // A sink already registered under this id is replaced.
    by_request_[req_id] = std::move(s);
    return true;
}

void Connection::remove_request(int req_id) {
    // Declared before the lock so that it is destroyed after the lock is released: whatever the
    // sink's destructor sets off then runs outside mu_. An unknown id changes nothing.
    Sink dropped;
    std::lock_guard lk(mu_);
    if (auto it = by_request_.find(req_id); it != by_request_.end()) {
        dropped = std::move(it->second);
        by_request_.erase(it);
    }
}

// Several waiters may watch the same order, so the order id alone does not name one; the token
// returned here does. No token means the connection is already closed.
std::optional<std::uint64_t> Connection::add_order_waiter(int order_id, Sink s) {
    std::lock_guard lk(mu_);
    if (closed_.load()) return std::nullopt;
    auto token = next_token_++;
    by_order_[order_id].emplace_back(token, std::move(s));
    return token;
}

void Connection::remove_order_waiter(int order_id, std::uint64_t token) {
    // As in remove_request, the sink taken out is destroyed after the lock is released. A waiter
    // that a delivery has already dropped is simply not found.
    std::vector<std::pair<std::uint64_t, Sink>> dropped;
    std::lock_guard lk(mu_);
    auto it = by_order_.find(order_id);
    if (it == by_order_.end()) return;
    auto& v = it->second;
    for (auto p = v.begin(); p != v.end(); ++p)
        if (p->first == token) {
            dropped.push_back(std::move(*p));
            v.erase(p);
            break;
        }
    // Removes the empty list too, or the table would keep an entry for each order ever waited on.
    if (v.empty()) by_order_.erase(it);
}

// Tokens come from the same counter as those of the order waiters, so no two registrations share
// one.
std::optional<std::uint64_t> Connection::add_stream(Stream k, Sink s) {
    std::lock_guard lk(mu_);
    if (closed_.load()) return std::nullopt;
    auto token = next_token_++;
    streams_[static_cast<int>(k)].emplace_back(token, std::move(s));
    return token;
}

void Connection::remove_stream(Stream k, std::uint64_t token) {
    std::lock_guard lk(mu_);
    auto& v = streams_[static_cast<int>(k)];
    // Matches nothing when a broadcast has already dropped this sink.
    std::erase_if(v, [&](const auto& p) { return p.first == token; });
}

// The thread holds a shared reference, so the object outlives the loop. The connection must
// already be owned by a shared_ptr, and the handshake must be over, because two readers on one
// socket would tear frames apart.
void Connection::start_reader() {
    reader_ = std::thread([self = shared_from_this()] { self->reader_loop(); });
}

void Connection::close() {
    std::lock_guard lk(close_mu_);
    // The order matters: the flag stops new routes, the shutdown wakes a reader blocked in recv,
    // the join waits for it, and only then are the remaining routes ended. A second call finds no
    // joinable thread and empty tables, so repeating it does no harm.
    closed_.store(true);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) {
        // A thread cannot join itself, so a close that runs on the reader thread detaches it
        // instead.
        if (reader_.get_id() == std::this_thread::get_id())
            reader_.detach();  // the reader released the last reference itself
        else
            reader_.join();
    }
    end_routes();
}

void Connection::end_routes() {
    // The tables are swapped out under the lock, but the sinks are destroyed after the inner block
    // has released it. Both the reader and close() come here; the later one finds the tables
    // empty.
    std::unordered_map<int, Sink> a;
    std::unordered_map<int, std::vector<std::pair<std::uint64_t, Sink>>> b;
    std::vector<std::pair<std::uint64_t, Sink>> s[kStreams];
    {
        std::lock_guard lk(mu_);
        a.swap(by_request_);
        b.swap(by_order_);
        for (int i = 0; i < kStreams; ++i) s[i].swap(streams_[i]);
    }
    // Dropping the sinks drops their senders: every receiver now sees the end.
}

void Connection::reader_loop() {
    for (;;) {
        unsigned char len[4];
        int err = 0;
        // Having no deadline, this waits through idle periods. An end of stream, a socket error or
        // a shutdown from another thread leaves the loop.
        if (read_exact(fd_, reinterpret_cast<char*>(len), 4, std::nullopt, err) != ReadResult::Ok) break;
        auto n = wire::read_length(len);
        if (n > wire::kMaxFrame) {
            log_line("TWS sent a frame of " + std::to_string(n) + " bytes; closing the connection");
            break;
        }
        std::string payload(n, '\0');
        if (read_exact(fd_, payload.data(), n, std::nullopt, err) != ReadResult::Ok) break;
        // A message that cannot be decoded does not end the loop: its frame was read whole, so the
        // next one still starts in the right place.
        dispatch(decode(wire::split_fields(payload), server_version_));
    }
    // The flag goes first, so that no route can be added after end_routes has emptied the tables.
    closed_.store(true);
    end_routes();
}

namespace {

// The result says whether a route existed, not whether its sink wants more. A sink that returns
// false is erased, yet the message counts as delivered and is not offered elsewhere.
bool deliver(std::unordered_map<int, Sink>& table, int id, const Incoming& m) {
    auto it = table.find(id);
    if (it == table.end()) return false;
    if (!it->second(m)) table.erase(it);
    return true;
}

// Calls each sink once and removes those that return false.
void broadcast(std::vector<std::pair<std::uint64_t, Sink>>& v, const Incoming& m) {
    std::erase_if(v, [&](auto& p) { return !p.second(m); });
}

void deliver_all(std::unordered_map<int, std::vector<std::pair<std::uint64_t, Sink>>>& table, int id,
                 const Incoming& m) {
    auto it = table.find(id);
    if (it == table.end()) return;
    broadcast(it->second, m);
    // Drops the order's entry once its last waiter has gone, as remove_order_waiter does.
    if (it->second.empty()) table.erase(it);
}

}  // namespace

void Connection::dispatch(Incoming&& m) {
    // Held through the whole delivery, so the route tables cannot change under the loops. Sinks
    // run inside this lock and must not block or add or remove routes.
    std::lock_guard lk(mu_);
    auto& orders = streams_[static_cast<int>(Stream::OrderUpdates)];
    auto& positions = streams_[static_cast<int>(Stream::Positions)];
    auto& open_orders = streams_[static_cast<int>(Stream::OpenOrders)];
    auto& completed = streams_[static_cast<int>(Stream::CompletedOrders)];
    // The visitor gets a reference into m, so a sequence number written to v is also in the m that
    // the sinks receive.
    std::visit(
        [&]<class T>(T& v) {
            if constexpr (std::is_same_v<T, Notice>) {
                if (v.id == -1) {
                    // About the connection (farm status and the like), unless it answers a cancel:
                    // -1 is an order id like any other, and its cancel is answered under it.
                    if (v.answers_cancel()) deliver_all(by_order_, v.id, m);
                    return;
                }
                // Stamped before any delivery, under the lock, so all receivers of one message see
                // the same number and can put messages from different routes in order.
                v.arrival.seq = ++arrivals_;
                // Request and order ids share this one field. A match among the requests settles
                // it; otherwise the notice goes to the waiters of that order and to the order
                // updates.
                if (deliver(by_request_, v.id, m)) return;
                deliver_all(by_order_, v.id, m);
                broadcast(orders, m);
            } else if constexpr (std::is_same_v<T, OrderStatus> || std::is_same_v<T, OpenOrder>) {
                v.arrival.seq = ++arrivals_;
                deliver_all(by_order_, v.order_id, m);
                broadcast(open_orders, m);
                broadcast(orders, m);
            } else if constexpr (std::is_same_v<T, CompletedOrder>) {
                v.arrival.seq = ++arrivals_;
                broadcast(completed, m);
            } else if constexpr (std::is_same_v<T, ExecutionData>) {
                v.arrival.seq = ++arrivals_;
                // A fill an execution request asked for belongs to that request alone.
                if (v.req_id < 0 || !deliver(by_request_, v.req_id, m)) broadcast(orders, m);
            } else if constexpr (std::is_same_v<T, CommissionReport>) {
                broadcast(orders, m);
            } else if constexpr (std::is_same_v<T, NextValidId>) {
                seed_order_id(v.order_id);
            } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
                // Written directly because mu_ is already held; set_managed_accounts would lock it
                // a second time.
                accounts_ = v.accounts;
            } else if constexpr (std::is_same_v<T, PositionRow>) {
                broadcast(positions, m);
            } else if constexpr (std::is_same_v<T, EndOf>) {
                // These three ends carry no request id to route by, so the message id picks the
                // stream whose listing is complete.
                if (v.msg_id == in::kOpenOrderEnd)
                    broadcast(open_orders, m);
                else if (v.msg_id == in::kCompletedOrdersEnd)
                    broadcast(completed, m);
                else if (v.msg_id == in::kPositionEnd)
                    broadcast(positions, m);
                else if (v.req_id >= 0)
                    deliver(by_request_, v.req_id, m);
            } else if constexpr (std::is_same_v<T, Ignored>) {
            } else if constexpr (std::is_same_v<T, Failed>) {
                log_line("cannot decode message " + std::to_string(v.what.msg_id) + ": " + v.what.reason);
                // A request whose id could be read learns of the failure at once instead of
                // running into its timeout. Order messages are reported to the order updates as
                // well, so that listeners know something was missed.
                if (v.req_id >= 0) deliver(by_request_, v.req_id, m);
                if (v.what.msg_id == in::kOpenOrder || v.what.msg_id == in::kOrderStatus ||
                    v.what.msg_id == in::kExecutionData || v.what.msg_id == in::kCommissionReport)
                    broadcast(orders, m);
            } else {
                // Takes all the message types that are answers to one request. A new type without
                // a req_id member will not compile here until it has a branch of its own.
                deliver(by_request_, v.req_id, m);
            }
        },
        m);
}

// Only shuts the socket down and does not wait. The reader wakes, ends the routes and leaves its
// loop; the descriptor stays open until the destructor.
void Connection::cut_off(std::string_view why) {
    log_line(why);
    closed_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
}

// Gives up the whole session and not just the one request, so everything else routed over this
// connection ends too.
Error Connection::too_long_answer(std::string_view what) {
    const std::string text = std::string(what) + ": TWS sent more than " +
                             std::to_string(options_.max_answer_messages) +
                             " messages without ending the answer; the connection was closed";
    cut_off(text);
    return Error(Error::Kind::Closed, text);
}

// Feeds messages to take until it reports the end. With partial_on_close, a lost connection counts
// as success and the caller keeps what take has stored so far; otherwise it is an error.
std::expected<void, Error> Connection::gather(rt::Receiver<Incoming>& rx, const Take& take, bool partial_on_close,
                                              std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + options_.request_timeout;
    const auto timed_out = [&] {
        return Error(Error::Kind::Timeout, std::string(what) + ": no complete answer from TWS within " +
                                               std::to_string(options_.request_timeout.count()) + " ms");
    };
    for (std::size_t taken = 0;; ++taken) {
        // A peer that never lets the channel run dry must not hold the request past its limit.
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::unexpected(timed_out());
        if (taken >= options_.max_answer_messages) return std::unexpected(too_long_answer(what));
        auto item = rx.recv_for(left);
        if (!item) {
            if (item.error() == rt::RecvError::Timeout) return std::unexpected(timed_out());
            if (partial_on_close) return {};
            return std::unexpected(Error(Error::Kind::Closed, std::string(what) + ": the connection to TWS closed"));
        }
        std::optional<Error> err;
        bool done = take(*item, err);
        // An error set by take wins over its return value, so a failed answer is not mistaken for
        // a finished one.
        if (err) return std::unexpected(std::move(*err));
        if (done) return {};
    }
}

// Reports a message it cannot read as a Failed value and not as an error, so the reader loop can
// dispatch every result alike. The -1 stands for no known request.
Incoming decode(const std::vector<std::string>& fields, int version) {
    if (fields.empty()) return Failed{Undecodable{0, "empty message"}, -1};
    auto id = wire::parse_i64(fields[0]);
    if (!id) return Failed{Undecodable{0, "message id '" + wire::clean_utf8(fields[0]) + "'"}, -1};
    const int msg = static_cast<int>(*id);
    wire::Reader r(fields, 1);
    // The starting value is what an unlisted message id ends up as, so message types this client
    // does not handle pass without an error.
    std::expected<Incoming, std::string> out = Incoming(Ignored{msg});
    switch (msg) {
    case in::kErrMsg:
        out = decode_notice(r, version);
        break;
    case in::kNextValidId: {
        r.skip(1, "version");
        const int v = r.i32("order id");
        if (r.ok())
            out = Incoming(NextValidId{v});
        else
            out = std::unexpected(r.error());
        break;
    }
    case in::kManagedAccts:
    case in::kPositionData:
    case in::kPositionEnd:
    case in::kAccountSummary:
    case in::kAccountSummaryEnd:
    case in::kPnl:
        out = decode_account_message(msg, r, version);
        break;
    case in::kOrderStatus:
    case in::kOpenOrder:
    case in::kOpenOrderEnd:
    case in::kExecutionData:
    case in::kExecutionDataEnd:
    case in::kCommissionReport:
    case in::kCompletedOrder:
    case in::kCompletedOrdersEnd:
        out = decode_order_message(msg, r, version);
        break;
    case in::kContractData:
    case in::kContractDataEnd:
    case in::kSymbolSamples:
        out = decode_contract_message(msg, r, version);
        break;
    case in::kTickPrice:
    case in::kTickSize:
    case in::kTickString:
    case in::kTickGeneric:
    case in::kMarketDepth:
    case in::kMarketDepthL2:
    case in::kTickByTick:
        out = decode_market_message(msg, r, version);
        break;
    default:
        break;
    }
    if (out) return std::move(*out);
    // Tell the waiting request when its id can still be read (the first field after the
    // version, or right after the message id for the messages that carry none).
    int req = -1;
    // A missing, non-numeric or out-of-range field gives -1, which dispatch treats as having no
    // request to tell.
    auto field_int = [&](std::size_t i) -> int {
        if (i >= fields.size()) return -1;
        auto v = wire::parse_i64(fields[i]);
        return v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : -1;
    };
    switch (msg) {
    case in::kPnl:
    case in::kSymbolSamples:
    case in::kTickByTick:
        req = field_int(1);
        break;
    case in::kContractData:
        // Older servers put a version before the id. With the fields id, version, 42 the request
        // is at index 2; without the version it is at index 1. The execution data below shifts in
        // the same way at its own version.
        req = field_int(version < ver::kSizeRules ? 2 : 1);
        break;
    case in::kExecutionData:
        req = field_int(version < ver::kLastLiquidity ? 2 : 1);
        break;
    case in::kAccountSummary:
    case in::kContractDataEnd:
    case in::kExecutionDataEnd:
    case in::kMarketDepth:
    case in::kMarketDepthL2:
    case in::kTickPrice:
    case in::kTickSize:
    case in::kTickString:
    case in::kTickGeneric:
        req = field_int(2);
        break;
    // Everything else keeps -1. For the order messages dispatch goes by the message id instead and
    // tells the order updates.
    default:
        break;
    }
    return Failed{Undecodable{msg, out.error()}, req};
}

}  // namespace detail

// --- Client ---

Client::~Client() { conn_->close(); }
int Client::server_version() const { return conn_->server_version(); }
std::vector<std::string> Client::managed_accounts() const { return conn_->managed_accounts(); }
const ConnectOptions& Client::options() const { return conn_->options(); }
bool Client::is_connected() const { return conn_->is_open(); }
int Client::next_order_id() { return conn_->next_order_id(); }
int Client::next_request_id() { return conn_->next_request_id(); }

// Blocks through the TCP connect, the version exchange and the session start, and returns a client
// only when all have succeeded. Until the connection object exists the guard closes the socket on
// failure; after that the connection's destructor does.
std::expected<std::shared_ptr<Client>, Error> connect(std::string_view address, int client_id, ConnectOptions options) {
    auto fd = detail::tcp_connect(address, options.connect_timeout);
    if (!fd) return std::unexpected(fd.error());
    struct FdGuard {
        int fd;
        ~FdGuard() {
            if (fd >= 0) ::close(fd);
        }
    } guard{*fd};

    const std::string range = "v" + std::to_string(ver::kMin) + ".." + std::to_string(ver::kMax);
    // The explicit length 4 keeps the zero byte after "API", which would otherwise end the string.
    // Only the version range after it has a length prefix: limits of 100 and 150 would give the
    // nine characters "v100..150".
    const std::string hello =
        std::string("API\0", 4) + wire::length_prefix(static_cast<std::uint32_t>(range.size())) + range;
    if (::send(*fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
        return std::unexpected(
            Error(Error::Kind::Handshake, "connection reset while sending the API greeting: " + os_error(errno)));
    // One deadline for all reads of the handshake, so several slow messages cannot each use the
    // full limit.
    const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
    auto first = detail::read_frame_until(*fd, deadline, "to answer the API greeting");
    if (!first) return std::unexpected(first.error());
    auto version = first->empty() ? std::nullopt : wire::parse_i64((*first)[0]);
    // The range check also ensures that the later cast of the version to int loses nothing.
    if (!version || *version < ver::kMin || *version > ver::kMax)
        return std::unexpected(Error(Error::Kind::Handshake,
                                     "TWS answered the greeting without a usable server version (" +
                                         (first->empty() ? std::string("nothing") : wire::clean_utf8((*first)[0])) +
                                         "); this client speaks versions " + range.substr(1)));

    // The guard lets go only after this has succeeded, so the socket is still closed if the
    // allocation throws.
    auto conn = std::make_shared<detail::Connection>(*fd, static_cast<int>(*version), options);
    guard.fd = -1;  // the connection owns it now
    wire::Writer start;
    start.add(out::kStartApi).add(2).add(client_id).add("");
    if (auto s = conn->send(start); !s) return std::unexpected(s.error());

    bool have_id = false, have_accounts = false;
    int fd_now = *fd;
    // The order id and the account list may come in either order, and both are needed before the
    // client is handed out. Messages of other kinds are dropped, as no route exists yet.
    for (std::size_t read = 0; !(have_id && have_accounts); ++read) {
        // Messages that keep coming must not hold the handshake past its limit either.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(Error(Error::Kind::Timeout, "timed out waiting for TWS to start the API session"));
        if (read >= options.max_answer_messages)
            return std::unexpected(Error(Error::Kind::Handshake,
                                         "TWS sent more than " + std::to_string(options.max_answer_messages) +
                                             " messages without starting the API session"));
        auto fields = detail::read_frame_until(fd_now, deadline, "to start the API session");
        if (!fields) return std::unexpected(fields.error());
        auto m = detail::decode(*fields, conn->server_version());
        // A notice with id -1 and code 502 ends the handshake, while one with code 2104 is passed
        // over because it is not below 1100.
        if (auto* n = std::get_if<Notice>(&m)) {
            // 326: the client id is taken; other errors about the connection itself end it too.
            if (n->code == 326 || (n->id == -1 && n->code > 0 && n->code < 1100))
                return std::unexpected(Error(Error::Kind::Handshake, n->text()).with_code(n->code));
        } else if (auto* id = std::get_if<detail::NextValidId>(&m)) {
            conn->seed_order_id(id->order_id);
            have_id = true;
        } else if (auto* a = std::get_if<detail::ManagedAccounts>(&m)) {
            conn->set_managed_accounts(a->accounts);
            have_accounts = true;
        }
    }
    // Started only now, since until here this thread reads the socket itself. From this point the
    // reader thread alone does so, and messages go through dispatch.
    conn->start_reader();
    return std::shared_ptr<Client>(new Client(std::move(conn), client_id));
}

}  // namespace tws

namespace tws::detail {

std::expected<void, Error> gather_request(const std::shared_ptr<Connection>& conn, int req_id,
                                          const wire::Writer& request, const wire::Writer* cancel,
                                          const Connection::Take& take, bool partial_on_close, std::string_view what) {
    // The receiver stays in this function, so the answer is gathered on the calling thread while
    // the reader thread fills the channel.
    auto [sink, rx] = forwarding_sink();
    if (!conn->add_request(req_id, std::move(sink)))
        return std::unexpected(Error(Error::Kind::Closed, std::string(what) + ": not connected to TWS"));
    // The route is already in place when the request goes out, so even an immediate answer is
    // caught. A failed send takes the route off again.
    if (auto s = conn->send(request); !s) {
        conn->remove_request(req_id);
        return std::unexpected(s.error());
    }
    auto r = conn->gather(rx, take, partial_on_close, what);
    conn->remove_request(req_id);
    // Sent after success and failure alike, so that TWS stops sending for a request no one reads
    // any more. Its own result is ignored so as not to hide the outcome of the gathering; a null
    // cancel means there is nothing to stop.
    if (cancel && conn->is_open()) (void)conn->send(*cancel);
    return r;
}

Error unsupported(int version, std::string_view what) {
    return Error(Error::Kind::Unsupported,
                 "TWS server version " + std::to_string(version) + " does not support " + std::string(what));
}

}  // namespace tws::detail
