#include "app/order_logger.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/config.hpp"
#include "file_util.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/debug.hpp"
#include "logtext/logtext.hpp"

namespace app {

namespace fs = std::filesystem;
using core::types::Order;

namespace {

constexpr const char* CREATE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, "
    "order_id TEXT, "
    "order_chain_id TEXT, "
    "version INTEGER, "
    "instrument TEXT, "
    "side TEXT, "
    "order_type TEXT, "
    "status TEXT, "
    "final_status INTEGER, "
    "quantity REAL, "
    "limit_price REAL, "
    "average_price REAL, "
    "filled_quantity REAL, "
    "tif TEXT, "
    "issue_time TEXT, "
    "transaction_time TEXT, "
    "raw_json TEXT, "
    "UNIQUE(order_id, version))";

constexpr const char* INSERT_SQL =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, "
    "order_type, status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
    "issue_time, transaction_time, raw_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// Newest first in the exact order the rows were written: `logged_at` holds whole seconds, and an
// order's states within one second would otherwise come in an order of SQLite's choosing.
constexpr const char* DAY_SQL =
    "SELECT raw_json FROM orders WHERE date(logged_at) = date('now') ORDER BY id DESC";

std::expected<std::string, std::string> order_to_json(const Order& o) {
    try {
        return core::json_write::text(o);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::optional<Order> order_from_json(const std::string& text) {
    auto r = core::json_read::from_text<Order>(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The order id as a debug form: Some("id") or None.
std::string debug_id(const std::optional<std::string>& id) {
    if (!id) return "None";
    std::string out = "Some(\"";
    for (char c : *id) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\")";
}

void bind_text(SQLite::Statement& s, int i, const std::optional<std::string>& v) {
    if (v) s.bind(i, *v);
    else s.bind(i);
}

void bind_real(SQLite::Statement& s, int i, const std::optional<double>& v) {
    if (v) s.bind(i, *v);
    else s.bind(i);
}

void bind_order(SQLite::Statement& s, const std::string& account_id, const Order& o, const std::string& json) {
    s.bind(1, account_id);
    bind_text(s, 2, o.order_id);
    bind_text(s, 3, o.order_chain_id);
    if (o.version) s.bind(4, static_cast<std::int64_t>(*o.version));
    else s.bind(4);
    bind_text(s, 5, o.instrument);
    bind_text(s, 6, o.side);
    bind_text(s, 7, o.order_type);
    bind_text(s, 8, o.status);
    if (o.final_status) s.bind(9, *o.final_status ? 1 : 0);
    else s.bind(9);
    bind_real(s, 10, o.quantity);
    bind_real(s, 11, o.limit_price);
    bind_real(s, 12, o.average_price);
    bind_real(s, 13, o.filled_quantity);
    bind_text(s, 14, o.tif);
    bind_text(s, 15, o.issue_time);
    bind_text(s, 16, o.transaction_time);
    s.bind(17, json);
}

// The receiving end, owned by the writer thread.
class LogReceiver {
public:
    explicit LogReceiver(std::shared_ptr<detail::LogChannel> ch) : ch_(std::move(ch)) {}
    LogReceiver(const LogReceiver&) = delete;
    LogReceiver& operator=(const LogReceiver&) = delete;
    LogReceiver(LogReceiver&&) = default;
    ~LogReceiver() {
        if (!ch_) return;
        std::lock_guard lock(ch_->mutex);
        ch_->receiver_alive = false;
        ch_->queue.clear();
    }

    struct Received {
        std::vector<LogEvent> events;
        bool closed = false;  // every sender is gone and nothing is left
    };

    // Waits for the next message (until `until`, when given), then takes it and whatever is queued
    // behind it, up to a shutdown (taken too) or until `max_orders` orders are taken.
    Received recv_group(std::size_t max_orders, std::optional<std::chrono::steady_clock::time_point> until) {
        Received out;
        std::unique_lock lock(ch_->mutex);
        const auto ready = [&] { return !ch_->queue.empty() || ch_->senders == 0; };
        if (until)
            ch_->ready.wait_until(lock, *until, ready);
        else
            ch_->ready.wait(lock, ready);
        std::size_t orders = 0;
        while (!ch_->queue.empty() && orders < max_orders) {
            LogEvent& ev = out.events.emplace_back(std::move(ch_->queue.front()));
            ch_->queue.pop_front();
            const auto* batch = std::get_if<LogEvent::Orders>(&ev.event);
            if (!batch) break;
            orders += batch->orders.size();
        }
        out.closed = ch_->queue.empty() && ch_->senders == 0;
        return out;
    }

private:
    std::shared_ptr<detail::LogChannel> ch_;
};

constexpr int kBusyTimeoutMs = 5000;

// Steps 1-4 of the writer: directory, connection, WAL, table. Throws the step's message.
SQLite::Database open_writer_db(const fs::path& db_path) {
    if (db_path.has_parent_path()) {
        if (auto made = file_util::create_private_dirs(db_path.parent_path()); !made)
            throw std::runtime_error("Failed to create DB directory: " + made.error());
    }
    // Account ids and every order: owner-only. SQLite gives the journal files the database's mode,
    // so the database is made (or narrowed) first; files left by an older run are narrowed too.
    const int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(std::string("Failed to open orders DB: ") + std::strerror(errno));
    const bool narrowed = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!narrowed) throw std::runtime_error(std::string("Failed to restrict orders DB: ") + std::strerror(errno));
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string side = db_path.string() + suffix;
        if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT)
            throw std::runtime_error(std::string("Failed to restrict orders DB: ") + std::strerror(errno));
    }
    std::optional<SQLite::Database> db;
    try {
        db.emplace(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
        // A reader of the day's orders may hold the file for a moment; wait rather than fail.
        db->setBusyTimeout(kBusyTimeoutMs);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to open orders DB: ") + e.what());
    }
    try {
        SQLite::Statement wal(*db, "PRAGMA journal_mode=WAL;");
        while (wal.executeStep()) {
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to set WAL mode: ") + e.what());
    }
    try {
        db->exec(CREATE_TABLE_SQL);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to create orders table: ") + e.what());
    }
    // Each commit adds its pages to the write-ahead log, which by default is moved into the
    // database only after 4 MiB: on a small or nearly full disk the log alone would take the room
    // the orders need. Move it every 400 KiB and give the room back when the log restarts.
    try {
        db->exec("PRAGMA wal_autocheckpoint=100; PRAGMA journal_size_limit=524288;");
    } catch (const std::exception&) {
        // Only the log's size is at stake.
    }
    return std::move(*db);
}

// What was last logged of each unversioned order, by account and order id. Such orders have no key
// the table can match, and a broker that sends its whole order list on every change would add a
// row per order per change; an order that comes again unchanged is skipped here instead. Orders
// with a version keep their upsert, and orders without an id are always written.
class UnversionedSeen {
public:
    // Takes out of the batch the unversioned orders whose content was last logged as it is now,
    // and records the rest as logged.
    void filter(LogEvent::Orders& batch) {
        // Only orders not seen before make the memory grow: a list sent again must not count twice.
        bool any = false;
        std::set<Key> fresh;
        for (const Order& o : batch.orders) {
            if (!keyed(o)) continue;
            any = true;
            Key key{batch.account_id, *o.order_id};
            if (!seen_.contains(key)) fresh.insert(std::move(key));
        }
        if (!any) return;
        // A rare overflow costs one more row per order, never a lost one.
        if (seen_.size() + fresh.size() > kMaxOrders) seen_.clear();
        // Orders placed outside the session can share an id, so each id keeps every content of
        // its last list.
        std::map<Key, std::vector<std::string>> now;
        std::vector<Order> keep;
        keep.reserve(batch.orders.size());
        for (Order& o : batch.orders) {
            if (!keyed(o)) {
                keep.push_back(std::move(o));
                continue;
            }
            auto json = order_to_json(o);
            if (!json) {  // the writer reports it
                keep.push_back(std::move(o));
                continue;
            }
            Key key{batch.account_id, *o.order_id};
            auto before = seen_.find(key);
            const bool unchanged =
                before != seen_.end() && std::ranges::find(before->second, *json) != before->second.end();
            now[std::move(key)].push_back(std::move(*json));
            if (!unchanged) keep.push_back(std::move(o));
        }
        for (auto& [key, contents] : now) seen_[key] = std::move(contents);
        batch.orders = std::move(keep);
    }

    // An order dropped on an error was not logged: the next time it comes it is written.
    void forget(const std::string& account_id, const Order& o) {
        if (!keyed(o)) return;
        auto it = seen_.find(Key{account_id, *o.order_id});
        if (it == seen_.end()) return;
        auto json = order_to_json(o);
        if (!json) return;
        std::erase(it->second, *json);
        if (it->second.empty()) seen_.erase(it);
    }

private:
    using Key = std::pair<std::string, std::string>;  // account id, order id
    static constexpr std::size_t kMaxOrders = 10000;

    static bool keyed(const Order& o) { return !o.version && o.order_id; }

    std::map<Key, std::vector<std::string>> seen_;
};

// Failures that say "not now" rather than "never": a full disk, an I/O error, a lock held too
// long. The order is kept and written again later; any other failure would repeat forever.
bool is_transient(const std::exception& e) {
    const auto* sql = dynamic_cast<const SQLite::Exception*>(&e);
    if (!sql) return false;
    switch (sql->getErrorCode() & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
            return true;
        default:
            return false;
    }
}

bool is_no_room(const std::exception& e) {
    const auto* sql = dynamic_cast<const SQLite::Exception*>(&e);
    return sql && (sql->getErrorCode() & 0xff) == SQLITE_FULL;
}

// Moves the whole write-ahead log into the database and empties its file, giving its room back.
bool checkpoint(SQLite::Database& db) {
    return sqlite3_wal_checkpoint_v2(db.getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
           SQLITE_OK;
}

// A batch taken from the channel; `next` is its first order not yet handled.
struct Pending {
    LogEvent::Orders batch;
    std::size_t next = 0;
};

// What writing produced: the lines for standard error, the orders stored, and the failure that
// left orders waiting, if any.
struct Outcome {
    std::vector<std::string> notes;
    std::vector<const Order*> written;
    std::vector<std::pair<const std::string*, const Order*>> dropped;  // account id, order
    std::optional<std::string> transient;
    bool no_room = false;  // the transient failure was a full disk
};

// Writes the batch's orders from `from` in list order. The first failing insert drops the rest
// of the batch, unless the failure is transient: then the order stays waiting. Returns the index
// of the first order not handled.
std::size_t write_orders(SQLite::Database& db, std::optional<SQLite::Statement>& insert,
                         const LogEvent::Orders& batch, std::size_t from, Outcome& outcome) {
    std::size_t i = from;
    try {
        if (!insert) insert.emplace(db, INSERT_SQL);
        for (; i < batch.orders.size(); ++i) {
            const Order& o = batch.orders[i];
            auto json = order_to_json(o);
            if (!json) {
                outcome.notes.push_back(fmt::format("[order-logger] failed to serialize order {}: {}\n",
                                                    debug_id(o.order_id), json.error()));
                continue;
            }
            // A failed step leaves its error in the statement; tryReset clears it without rethrowing.
            insert->tryReset();
            bind_order(*insert, batch.account_id, o, *json);
            insert->exec();
            outcome.written.push_back(&o);
        }
    } catch (const std::exception& e) {
        if (is_transient(e)) {
            outcome.transient = e.what();
            outcome.no_room = is_no_room(e);
            return i;
        }
        outcome.notes.push_back(fmt::format("[order-logger] insert error: {}\n", e.what()));
        for (; i < batch.orders.size(); ++i) outcome.dropped.emplace_back(&batch.account_id, &batch.orders[i]);
        return batch.orders.size();
    }
    return i;
}

void report(const Outcome& outcome, UnversionedSeen& seen, const LoggedHook& on_logged) {
    for (const auto& line : outcome.notes) std::fputs(line.c_str(), stderr);
    for (const auto& [account_id, order] : outcome.dropped) seen.forget(*account_id, *order);
    if (on_logged)
        for (const Order* o : outcome.written) on_logged(*o);
}

bool in_transaction(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

void roll_back(SQLite::Database& db) {
    if (!in_transaction(db)) return;
    try {
        db.exec("ROLLBACK");
    } catch (const std::exception&) {
    }
}

enum class GroupWrite { Written, NoRoom, Failed };

// One transaction for the first `count` waiting batches: one sync to disk instead of one per
// order. An order counts as logged only once COMMIT has returned.
GroupWrite write_group_in_transaction(SQLite::Database& db, std::optional<SQLite::Statement>& insert,
                                      std::deque<Pending>& pending, std::size_t count, UnversionedSeen& seen,
                                      const LoggedHook& on_logged, std::string& no_room) {
    const auto failed = [&](const std::exception& e) {
        roll_back(db);
        if (!is_no_room(e)) return GroupWrite::Failed;
        no_room = e.what();
        return GroupWrite::NoRoom;
    };
    try {
        db.exec("BEGIN IMMEDIATE");
    } catch (const std::exception& e) {
        return failed(e);
    }
    Outcome outcome;
    std::vector<std::size_t> ends;
    for (std::size_t b = 0; b < count; ++b) {
        ends.push_back(write_orders(db, insert, pending[b].batch, pending[b].next, outcome));
        // Some errors (a full disk, a trigger's ROLLBACK) end the whole transaction, taking the
        // group's earlier orders with it.
        if (outcome.transient || !in_transaction(db)) {
            roll_back(db);
            if (!outcome.no_room) return GroupWrite::Failed;
            no_room = *outcome.transient;
            return GroupWrite::NoRoom;
        }
    }
    try {
        db.exec("COMMIT");
    } catch (const std::exception& e) {
        return failed(e);
    }
    report(outcome, seen, on_logged);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    return GroupWrite::Written;
}

// Orders per transaction at most, so the first order of a long queue is not kept waiting.
constexpr std::size_t kMaxGroupOrders = 2048;

std::size_t waiting_orders(const std::deque<Pending>& pending) {
    std::size_t n = 0;
    for (const auto& p : pending) n += p.batch.orders.size() - p.next;
    return n;
}

// Writes what waits, oldest first. Returns the transient failure that stopped it, with the
// orders from the failed one on still waiting.
std::optional<std::string> write_pending(SQLite::Database& db, std::optional<SQLite::Statement>& insert,
                                         std::deque<Pending>& pending, UnversionedSeen& seen,
                                         const LoggedHook& on_logged) {
    bool checkpointed = false;
    while (!pending.empty()) {
        std::size_t count = 0, orders = 0;
        while (count < pending.size() && (count == 0 || orders < kMaxGroupOrders)) {
            orders += pending[count].batch.orders.size() - pending[count].next;
            ++count;
        }
        std::string no_room;
        const GroupWrite group = write_group_in_transaction(db, insert, pending, count, seen, on_logged, no_room);
        if (group == GroupWrite::Written) continue;
        if (group == GroupWrite::NoRoom) {
            // Writing order by order would only spend what room is left on the write-ahead log,
            // a few pages per commit. Give the log's room back, then try the group again; when
            // even that finds no room, the group waits whole.
            if (!checkpointed && checkpoint(db)) {
                checkpointed = true;
                continue;
            }
            return no_room;
        }
        // Nothing of the group was kept: write it again an order at a time, each insert committing
        // by itself, so that what can be written is.
        for (std::size_t b = 0; b < count; ++b) {
            Outcome outcome;
            Pending& front = pending.front();
            front.next = write_orders(db, insert, front.batch, front.next, outcome);
            report(outcome, seen, on_logged);
            if (outcome.transient) return outcome.transient;
            pending.pop_front();
        }
    }
    return std::nullopt;
}

// Waits between tries while orders cannot be written: short at first, then at most every 2 s.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kMaxRetry{2000};

void say(const std::string& line) {
    spdlog::warn("{}", line);
    core::debug::write_line(line);
}

void writer_main(const fs::path& db_path, LogReceiver rx, const LoggedHook& on_logged,
                 const StalledHook& on_stalled) {
    using Clock = std::chrono::steady_clock;
    try {
        SQLite::Database db = open_writer_db(db_path);
        logtext::stderr_line(fmt::format("[order-logger] started, db={}", db_path.string()));
        std::optional<SQLite::Statement> insert;
        std::deque<Pending> pending;
        UnversionedSeen seen;
        bool ended = false;                      // shutdown asked, or every sender gone
        std::optional<Clock::time_point> retry;  // set while orders wait on a failure
        std::chrono::milliseconds delay = kFirstRetry;
        std::size_t failed_tries = 0;
        for (;;) {
            if (!ended) {
                auto got = rx.recv_group(kMaxGroupOrders, retry);
                for (auto& ev : got.events) {
                    if (auto* batch = std::get_if<LogEvent::Orders>(&ev.event)) {
                        seen.filter(*batch);
                        if (!batch->orders.empty()) pending.push_back(Pending{std::move(*batch), 0});
                    } else
                        ended = true;
                }
                if (got.closed) ended = true;
            } else if (retry) {
                // Nothing more can come; what waits is still worth every try until the process ends.
                std::this_thread::sleep_until(*retry);
            }
            if (pending.empty()) {
                if (ended) break;
                continue;
            }
            // New orders queue behind the waiting ones until the next try.
            if (retry && Clock::now() < *retry) continue;
            const std::size_t waiting = waiting_orders(pending);
            if (auto failure = write_pending(db, insert, pending, seen, on_logged)) {
                const std::size_t still = waiting_orders(pending);
                if (failed_tries++ == 0)
                    say(fmt::format("[order-logger] cannot write orders ({}); {} waiting, kept and retried until "
                                    "written",
                                    *failure, still));
                if (on_stalled) on_stalled(still);
                retry = Clock::now() + delay;
                delay = std::min(delay * 2, kMaxRetry);
            } else if (retry) {
                say(fmt::format("[order-logger] writing again: {} waiting orders written after {} failed tries",
                                waiting, failed_tries));
                retry.reset();
                delay = kFirstRetry;
                failed_tries = 0;
            }
        }
        logtext::stderr_line("[order-logger] shutting down");
    } catch (const std::exception& e) {
        logtext::stderr_line(fmt::format("[order-logger] thread error: {}", e.what()));
    }
}

}  // namespace

LogSender::LogSender(std::shared_ptr<detail::LogChannel> ch) : ch_(std::move(ch)) {
    std::lock_guard lock(ch_->mutex);
    ++ch_->senders;
}

LogSender::LogSender(const LogSender& other) : ch_(other.ch_) {
    if (!ch_) return;
    std::lock_guard lock(ch_->mutex);
    ++ch_->senders;
}

LogSender::LogSender(LogSender&& other) noexcept : ch_(std::move(other.ch_)) {}

LogSender& LogSender::operator=(const LogSender& other) {
    if (this != &other) {
        LogSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

LogSender& LogSender::operator=(LogSender&& other) noexcept {
    if (this != &other) {
        release();
        ch_ = std::move(other.ch_);
    }
    return *this;
}

LogSender::~LogSender() { release(); }

void LogSender::release() noexcept {
    if (!ch_) return;
    {
        std::lock_guard lock(ch_->mutex);
        --ch_->senders;
    }
    ch_->ready.notify_all();
    ch_.reset();
}

bool LogSender::send(LogEvent ev) const {
    if (!ch_) return false;
    {
        std::lock_guard lock(ch_->mutex);
        if (!ch_->receiver_alive) return false;
        ch_->queue.push_back(std::move(ev));
    }
    ch_->ready.notify_one();
    return true;
}

OrderLogger::OrderLogger(LogSender s, std::shared_future<void> finished)
    : sender(std::move(s)), finished_(std::move(finished)) {}

std::optional<fs::path> order_db_path() {
    auto dir = config_dir();
    if (!dir) return std::nullopt;
    return *dir / "orders.db";
}

std::expected<OrderLogger, std::string> OrderLogger::start() {
    auto path = order_db_path();
    if (!path) return std::unexpected(std::string("Failed to determine DB path"));
    return start_at(*path);
}

std::expected<OrderLogger, std::string> OrderLogger::start_at(const fs::path& db_path, LoggedHook on_logged,
                                                              StalledHook on_stalled) {
    auto ch = std::make_shared<detail::LogChannel>();
    LogSender tx(ch);
    LogReceiver rx(ch);
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    try {
        std::thread t([db_path, rx = std::move(rx), done = std::move(done), on_logged = std::move(on_logged),
                       on_stalled = std::move(on_stalled)]() mutable {
            writer_main(db_path, std::move(rx), on_logged, on_stalled);
            done.set_value();
        });
        pthread_setname_np(t.native_handle(), "order-logger");
        t.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
    }
    return OrderLogger(std::move(tx), std::move(finished));
}

void OrderLogger::log_orders(const std::string& account_id, const std::vector<Order>& orders) const {
    if (orders.empty()) return;
    sender.send(LogEvent{LogEvent::Orders{account_id, orders}});
}

void OrderLogger::shutdown() const { sender.send(LogEvent{LogEvent::Shutdown{}}); }

bool OrderLogger::shutdown_and_wait(std::chrono::milliseconds timeout) const {
    shutdown();
    return finished_.wait_for(timeout) == std::future_status::ready;
}

std::expected<std::vector<Order>, std::string> query_session_orders() {
    auto path = order_db_path();
    if (!path) return std::unexpected(std::string("Could not determine DB path"));
    return query_session_orders_at(*path);
}

std::expected<std::vector<Order>, std::string> query_session_orders_at(const fs::path& db_path) {
    std::error_code ec;
    if (!fs::exists(db_path, ec)) return std::vector<Order>{};
    std::optional<SQLite::Database> db;
    try {
        db.emplace(db_path.string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
        db->setBusyTimeout(kBusyTimeoutMs);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to open orders DB: {}", e.what()));
    }
    std::optional<SQLite::Statement> query;
    try {
        // The writer creates the table once it runs: until then nothing has been logged.
        if (!db->tableExists("orders")) return std::vector<Order>{};
        query.emplace(*db, DAY_SQL);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Query failed: {}", e.what()));
    }
    std::vector<Order> out;
    try {
        while (query->executeStep()) {
            const SQLite::Column col = query->getColumn(0);
            if (!col.isText()) continue;
            if (auto o = order_from_json(col.getString())) out.push_back(std::move(*o));
        }
    } catch (const std::exception&) {
        // A database error part-way keeps the rows read so far.
    }
    return out;
}

}  // namespace app
