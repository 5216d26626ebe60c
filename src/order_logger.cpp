#include "app/order_logger.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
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
    "SELECT raw_json, account_id, version FROM orders WHERE date(logged_at) = date('now') ORDER BY id DESC";

constexpr const char* NEWEST_UNVERSIONED_SQL =
    "SELECT raw_json FROM orders WHERE order_id = ?1 AND account_id = ?2 AND version IS NULL "
    "ORDER BY id DESC LIMIT 1";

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

bool in_transaction(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

void roll_back(SQLite::Database& db) {
    if (!in_transaction(db)) return;
    try {
        db.exec("ROLLBACK");
    } catch (const std::exception&) {
    }
}

}  // namespace

namespace detail {

// One order handed to the log and not yet written.
struct QueuedOrder {
    std::uint64_t batch;  // the log_orders call it came with
    std::string account_id;
    Order order;
    bool skip = false;  // unchanged since it was last logged, or dropped with the rest of its batch
};

// The orders of one database waiting to be written, oldest first, shared by every handle and the
// writer thread. Only the writer takes orders off the front or marks them; handles only append.
// Entries keep their place in memory while others are appended, so the writer reads the ones it
// took without the lock.
struct OrderQueue {
    std::mutex mutex;
    // Held by the writer from a commit until what it wrote is off the queue, and by a reader while
    // it copies the queue and fixes its view of the file: each order is then in one of the two.
    std::mutex filing;
    std::condition_variable changed;
    std::deque<QueuedOrder> orders;
    std::size_t unchecked = 0;  // the newest entries, not yet marked by the writer
    std::uint64_t batches = 0;
    std::size_t open = 0;  // handles neither shut down nor gone
    bool writer_running = false;
    bool broken = false;  // the writer could not open the database: orders are dropped until a start
    std::shared_future<void> writer_done;

    std::size_t waiting() const {
        return static_cast<std::size_t>(std::ranges::count_if(orders, [](const QueuedOrder& q) { return !q.skip; }));
    }
};

struct LogSession {
    std::shared_ptr<OrderQueue> queue;
    std::atomic<bool> closed{false};

    void close() {
        if (closed.exchange(true)) return;
        {
            std::lock_guard lock(queue->mutex);
            --queue->open;
        }
        queue->changed.notify_all();
    }
    ~LogSession() { close(); }
};

}  // namespace detail

namespace {

using detail::OrderQueue;
using detail::QueuedOrder;

// The queue of each database while a handle or its writer holds it: a handle started while an
// earlier writer still runs joins it.
struct Queues {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<OrderQueue>> by_path;
};

Queues& queues() {
    static Queues* all = new Queues;  // a writer waiting for room may outlive the statics
    return *all;
}

std::string queue_key(const fs::path& db_path) { return db_path.lexically_normal().string(); }

std::shared_ptr<OrderQueue> find_queue(const fs::path& db_path) {
    Queues& all = queues();
    std::lock_guard lock(all.mutex);
    auto it = all.by_path.find(queue_key(db_path));
    return it == all.by_path.end() ? nullptr : it->second.lock();
}

std::shared_ptr<OrderQueue> queue_for(const fs::path& db_path) {
    Queues& all = queues();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.by_path, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = all.by_path[queue_key(db_path)];
    auto q = slot.lock();
    if (!q) {
        q = std::make_shared<OrderQueue>();
        slot = q;
    }
    return q;
}

// An unversioned order with an id has no key the table can match: the writer compares it with what
// was last logged of the same account and order id, and skips it when it is unchanged.
using UnversionedKey = std::pair<std::string, std::string>;  // account id, order id
bool compared_with_last(const Order& o) { return !o.version && o.order_id; }

// What was last logged of each unversioned order, by account and order id. Such orders have no key
// the table can match, and a broker that sends its whole order list on every change (and again on
// every connect) would add a row per order each time; an order that comes again unchanged is
// skipped here instead. What this writer has not seen yet is compared with the newest row the
// database holds for it. Orders with a version keep their upsert, and orders without an id are
// always written.
class UnversionedSeen {
public:
    // Which orders of one batch are unversioned and were last logged as they are now; the rest
    // are recorded as logged.
    std::vector<bool> unchanged(SQLite::Database& db, const std::vector<const QueuedOrder*>& batch) {
        std::vector<bool> out(batch.size(), false);
        if (batch.empty()) return out;
        const std::string& account_id = batch.front()->account_id;
        // Only orders not seen before make the memory grow: a list sent again must not count twice.
        bool any = false;
        std::set<Key> fresh;
        for (const QueuedOrder* q : batch) {
            if (!compared_with_last(q->order)) continue;
            any = true;
            Key key{account_id, *q->order.order_id};
            if (!seen_.contains(key)) fresh.insert(std::move(key));
        }
        if (!any) return out;
        // A rare overflow costs one more row per order, never a lost one.
        if (seen_.size() + fresh.size() > kMaxOrders) seen_.clear();
        for (const Key& key : fresh)
            if (auto stored = newest_row(db, key)) seen_[key] = {std::move(*stored)};
        // Orders placed outside the session can share an id, so each id keeps every content of
        // its last list.
        std::map<Key, std::vector<std::string>> now;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const Order& o = batch[i]->order;
            if (!compared_with_last(o)) continue;
            auto json = order_to_json(o);
            if (!json) continue;  // the writer reports it
            Key key{account_id, *o.order_id};
            auto before = seen_.find(key);
            out[i] = before != seen_.end() && std::ranges::find(before->second, *json) != before->second.end();
            now[std::move(key)].push_back(std::move(*json));
        }
        for (auto& [key, contents] : now) seen_[key] = std::move(contents);
        return out;
    }

    // An order dropped on an error was not logged: the next time it comes it is written.
    void forget(const std::string& account_id, const Order& o) {
        if (!compared_with_last(o)) return;
        auto it = seen_.find(Key{account_id, *o.order_id});
        if (it == seen_.end()) return;
        auto json = order_to_json(o);
        if (!json) return;
        std::erase(it->second, *json);
        if (it->second.empty()) seen_.erase(it);
    }

private:
    using Key = UnversionedKey;
    static constexpr std::size_t kMaxOrders = 10000;

    std::optional<std::string> newest_row(SQLite::Database& db, const Key& key) {
        try {
            if (!newest_) newest_.emplace(db, NEWEST_UNVERSIONED_SQL);
            newest_->reset();
            newest_->bind(1, key.second);
            newest_->bind(2, key.first);
            std::optional<std::string> out;
            if (newest_->executeStep() && newest_->getColumn(0).isText()) out = newest_->getColumn(0).getString();
            newest_->reset();
            return out;
        } catch (const std::exception&) {
            newest_.reset();
            return std::nullopt;  // compared with nothing: written, never lost
        }
    }

    std::map<Key, std::vector<std::string>> seen_;
    std::optional<SQLite::Statement> newest_;
};

enum class GroupWrite { Written, NoRoom, Failed };

// Orders per transaction at most, so the first order of a long queue is not kept waiting.
constexpr std::size_t kMaxGroupOrders = 2048;

// Writes the queue's orders, oldest first, on the writer thread.
class Writer {
public:
    Writer(SQLite::Database& db, OrderQueue& q, const LoggedHook& on_logged)
        : db_(db), q_(q), on_logged_(on_logged) {}

    // Marks the orders appended since the last call that need no new row. They count as checked
    // only once marked: until then the day's read compares them with the file itself.
    void check_new() {
        std::vector<QueuedOrder*> fresh;
        {
            std::lock_guard lock(q_.mutex);
            for (std::size_t i = q_.orders.size() - q_.unchecked; i < q_.orders.size(); ++i)
                fresh.push_back(&q_.orders[i]);
        }
        std::vector<bool> skip;
        skip.reserve(fresh.size());
        for (std::size_t i = 0; i < fresh.size();) {
            std::vector<const QueuedOrder*> batch;
            for (std::size_t j = i; j < fresh.size() && fresh[j]->batch == fresh[i]->batch; ++j)
                batch.push_back(fresh[j]);
            for (const bool s : seen_.unchanged(db_, batch)) skip.push_back(s);
            i += batch.size();
        }
        std::lock_guard lock(q_.mutex);
        for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i]->skip = skip[i];
        q_.unchecked -= fresh.size();  // those appended since stay the newest
    }

    // Writes what waits, oldest first, as much as the room allows. Returns the transient failure
    // that stopped it, with the orders from the failed one on still waiting.
    std::optional<std::string> write_waiting() {
        bool tight = false;           // the disk refused a group in this pass
        bool retried_single = false;  // one order refused, tried again once after a checkpoint
        for (;;) {
            const std::vector<QueuedOrder*> span = take();
            if (span.empty()) return std::nullopt;
            std::vector<QueuedOrder*> group;
            for (QueuedOrder* e : span)
                if (!e->skip) group.push_back(e);
            std::vector<std::string> notes;
            std::vector<const QueuedOrder*> written;
            std::string failure;
            std::unique_lock filed(q_.filing);
            const GroupWrite result = group.empty() ? GroupWrite::Written : write_group(group, notes, written, failure);
            if (result == GroupWrite::Written) {
                auto logged = for_hook(written);
                pop(span.size());
                filed.unlock();
                report(notes, logged);
                retried_single = false;
                // While room is short the write-ahead log gives its room back after every group.
                if (tight) (void)checkpoint(db_);
                else limit_ = std::min(limit_ * 2, kMaxGroupOrders);
                continue;
            }
            filed.unlock();
            if (result == GroupWrite::NoRoom) {
                // What room is left takes the oldest orders: the log's pages are moved into the
                // database, and the group is halved until one fits; only a single order that does
                // not fit waits.
                const bool freed = checkpoint(db_);
                tight = true;
                if (group.size() > 1) {
                    limit_ = std::max<std::size_t>(1, group.size() / 2);
                    continue;
                }
                if (freed && !retried_single) {
                    retried_single = true;
                    continue;
                }
                return failure;
            }
            if (auto stopped = write_one_by_one(span)) return stopped;
        }
    }

private:
    // The first entries from the front, up to `limit_` orders to write.
    std::vector<QueuedOrder*> take() {
        std::vector<QueuedOrder*> span;
        std::lock_guard lock(q_.mutex);
        const std::size_t checked = q_.orders.size() - q_.unchecked;
        std::size_t orders = 0;
        for (std::size_t i = 0; i < checked && orders < limit_; ++i) {
            span.push_back(&q_.orders[i]);
            if (!q_.orders[i].skip) ++orders;
        }
        return span;
    }

    void pop(std::size_t n) {
        std::lock_guard lock(q_.mutex);
        q_.orders.erase(q_.orders.begin(), q_.orders.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // Inserts one order; throws what the statement throws. False when it cannot be serialised.
    bool insert(const QueuedOrder& e, std::vector<std::string>& notes) {
        auto json = order_to_json(e.order);
        if (!json) {
            notes.push_back(fmt::format("[order-logger] failed to serialize order {}: {}", debug_id(e.order.order_id),
                                        json.error()));
            return false;
        }
        if (!insert_) insert_.emplace(db_, INSERT_SQL);
        // A failed step leaves its error in the statement; tryReset clears it without rethrowing.
        insert_->tryReset();
        bind_order(*insert_, e.account_id, e.order, *json);
        insert_->exec();
        return true;
    }

    // One transaction for the group: one sync to disk instead of one per order. An order counts as
    // logged only once COMMIT has returned.
    GroupWrite write_group(const std::vector<QueuedOrder*>& group, std::vector<std::string>& notes,
                           std::vector<const QueuedOrder*>& written, std::string& failure) {
        try {
            db_.exec("BEGIN IMMEDIATE");
            for (const QueuedOrder* e : group)
                if (insert(*e, notes)) written.push_back(e);
            db_.exec("COMMIT");
            return GroupWrite::Written;
        } catch (const std::exception& e) {
            // Some errors (a full disk, a trigger's ROLLBACK) end the whole transaction themselves.
            roll_back(db_);
            notes.clear();
            written.clear();
            failure = e.what();
            return is_no_room(e) ? GroupWrite::NoRoom : GroupWrite::Failed;
        }
    }

    // Nothing of the group was kept: each order again on its own, committing by itself, so that
    // what can be written is. An order refused for good drops the rest of its batch; a transient
    // failure leaves it and what follows waiting.
    std::optional<std::string> write_one_by_one(const std::vector<QueuedOrder*>& span) {
        std::vector<std::string> notes;
        std::vector<const QueuedOrder*> written;
        std::optional<std::string> stopped;
        std::size_t done = 0;
        std::unique_lock filed(q_.filing);
        for (; done < span.size(); ++done) {
            const QueuedOrder& e = *span[done];
            if (e.skip) continue;
            try {
                if (insert(e, notes)) written.push_back(&e);
            } catch (const std::exception& ex) {
                if (is_transient(ex)) {
                    stopped = ex.what();
                    break;
                }
                notes.push_back(fmt::format("[order-logger] insert error: {}", ex.what()));
                drop_rest_of_batch(done);
            }
        }
        auto logged = for_hook(written);
        pop(done);
        filed.unlock();
        report(notes, logged);
        return stopped;
    }

    // Drops the entry at `index` from the front and the rest of its batch; they were not logged,
    // so the next time they come they are written.
    void drop_rest_of_batch(std::size_t index) {
        std::vector<const QueuedOrder*> dropped;
        {
            std::lock_guard lock(q_.mutex);
            const std::uint64_t batch = q_.orders[index].batch;
            for (std::size_t i = index; i < q_.orders.size() && q_.orders[i].batch == batch; ++i) {
                q_.orders[i].skip = true;
                dropped.push_back(&q_.orders[i]);
            }
        }
        for (const QueuedOrder* e : dropped) seen_.forget(e->account_id, e->order);
    }

    // Copies for the hook of what was written, taken before the entries leave the queue; the hook
    // runs once the queue is free, as it may read the day's orders.
    std::vector<Order> for_hook(const std::vector<const QueuedOrder*>& written) const {
        std::vector<Order> out;
        if (on_logged_)
            for (const QueuedOrder* e : written) out.push_back(e->order);
        return out;
    }

    void report(const std::vector<std::string>& notes, const std::vector<Order>& logged) {
        for (const auto& line : notes) logtext::stderr_line(line);
        for (const Order& o : logged) on_logged_(o);
    }

    SQLite::Database& db_;
    OrderQueue& q_;
    const LoggedHook& on_logged_;
    std::optional<SQLite::Statement> insert_;
    UnversionedSeen seen_;
    std::size_t limit_ = kMaxGroupOrders;  // halved when the disk refuses a group, doubled back after
};

// Waits between tries while orders cannot be written: short at first, then at most every 2 s.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kMaxRetry{2000};

void say(const std::string& line) {
    spdlog::warn("{}", line);
    core::debug::write_line(line);
}

std::size_t waiting_in(OrderQueue& q) {
    std::lock_guard lock(q.mutex);
    return q.waiting();
}

void writer_main(const fs::path& db_path, OrderQueue& q, const LoggedHook& on_logged, const StalledHook& on_stalled) {
    using Clock = std::chrono::steady_clock;
    std::optional<SQLite::Database> db;
    try {
        db.emplace(open_writer_db(db_path));
    } catch (const std::exception& e) {
        logtext::stderr_line(fmt::format("[order-logger] thread error: {}", e.what()));
        // Nothing can be written: what waits, and what comes until the next start, is dropped.
        std::lock_guard lock(q.mutex);
        q.orders.clear();
        q.unchecked = 0;
        q.broken = true;
        q.writer_running = false;
        return;
    }
    logtext::stderr_line(fmt::format("[order-logger] started, db={}", db_path.string()));
    Writer writer(*db, q, on_logged);
    bool stalled = false;  // orders wait on a failure until `retry_at`
    Clock::time_point retry_at{};
    std::chrono::milliseconds delay = kFirstRetry;
    std::size_t failed_tries = 0;
    for (;;) {
        {
            std::unique_lock lock(q.mutex);
            // New orders are checked as they come; they queue behind the waiting ones until the
            // next try. With no handle open the writer ends once the queue is written; what cannot
            // be written is still worth every try until the process ends.
            const auto ready = [&] { return q.unchecked > 0 || (q.orders.empty() ? q.open == 0 : !stalled); };
            if (stalled)
                q.changed.wait_until(lock, retry_at, ready);
            else
                q.changed.wait(lock, ready);
            if (q.orders.empty() && q.open == 0) {
                q.writer_running = false;
                break;
            }
        }
        writer.check_new();
        if (stalled && Clock::now() < retry_at) continue;
        const std::size_t waiting = waiting_in(q);
        if (auto failure = writer.write_waiting()) {
            const std::size_t still = waiting_in(q);
            if (failed_tries++ == 0)
                say(fmt::format("[order-logger] cannot write orders ({}); {} waiting, kept and retried until "
                                "written",
                                *failure, still));
            if (on_stalled) on_stalled(still);
            stalled = true;
            retry_at = Clock::now() + delay;
            delay = std::min(delay * 2, kMaxRetry);
        } else if (stalled) {
            say(fmt::format("[order-logger] writing again: {} waiting orders written after {} failed tries", waiting,
                            failed_tries));
            stalled = false;
            delay = kFirstRetry;
            failed_tries = 0;
        }
    }
    logtext::stderr_line("[order-logger] shutting down");
}

}  // namespace

OrderLogger::OrderLogger(std::shared_ptr<detail::LogSession> session, std::shared_future<void> finished)
    : session_(std::move(session)), finished_(std::move(finished)) {}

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
    std::shared_ptr<OrderQueue> q = queue_for(db_path);
    auto session = std::make_shared<detail::LogSession>();
    session->queue = q;
    std::lock_guard lock(q->mutex);
    if (!q->writer_running) {
        std::promise<void> done;
        std::shared_future<void> finished = done.get_future().share();
        try {
            std::thread t([db_path, q, done = std::move(done), on_logged = std::move(on_logged),
                           on_stalled = std::move(on_stalled)]() mutable {
                writer_main(db_path, *q, on_logged, on_stalled);
                done.set_value();
            });
            pthread_setname_np(t.native_handle(), "order-logger");
            t.detach();
        } catch (const std::system_error& e) {
            session->closed = true;  // never counted as open
            return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
        }
        q->writer_running = true;
        q->broken = false;
        q->writer_done = std::move(finished);
    }
    ++q->open;
    return OrderLogger(std::move(session), q->writer_done);
}

void OrderLogger::log_orders(const std::string& account_id, const std::vector<Order>& orders) const {
    if (orders.empty() || session_->closed.load()) return;
    OrderQueue& q = *session_->queue;
    {
        std::lock_guard lock(q.mutex);
        if (q.broken) return;
        const std::uint64_t batch = q.batches++;
        for (const Order& o : orders) q.orders.push_back(QueuedOrder{batch, account_id, o});
        q.unchecked += orders.size();
    }
    q.changed.notify_all();
}

void OrderLogger::shutdown() const { session_->close(); }

bool OrderLogger::shutdown_and_wait(std::chrono::milliseconds timeout) const {
    shutdown();
    return finished_.wait_for(timeout) == std::future_status::ready;
}

std::expected<std::vector<Order>, std::string> query_session_orders() {
    auto path = order_db_path();
    if (!path) return std::unexpected(std::string("Could not determine DB path"));
    return query_session_orders_at(*path);
}

namespace {

struct WaitingOrder {
    std::string account_id;
    Order order;
    bool checked;  // the writer has decided whether it needs a row
};

// The waiting orders, newest first. One the writer has not checked yet is left out when it is an
// unversioned order as it was last logged (the writer will skip it), so a list sent again while the
// writer is behind does not show each of its orders once more.
std::vector<Order> waiting_as_logged(const std::vector<WaitingOrder>& waiting,
                                     std::map<UnversionedKey, std::string> last) {
    std::vector<Order> out;
    for (const WaitingOrder& w : waiting) {
        const Order& o = w.order;
        if (!compared_with_last(o)) {
            out.push_back(o);
            continue;
        }
        auto json = order_to_json(o);
        if (!json) {
            out.push_back(o);
            continue;
        }
        auto& before = last[{w.account_id, *o.order_id}];
        if (!w.checked && before == *json) continue;
        before = std::move(*json);
        out.push_back(o);
    }
    std::ranges::reverse(out);
    return out;
}

}  // namespace

std::expected<std::vector<Order>, std::string> query_session_orders_at(const fs::path& db_path) {
    // The waiting ones (they are the newest) and the file as at one moment: no write lands between
    // the copy of the queue and the start of the file's read, so an order shows once.
    std::vector<WaitingOrder> waiting;  // oldest first
    const std::shared_ptr<OrderQueue> q = find_queue(db_path);  // kept while its lock is held
    std::unique_lock<std::mutex> filing;
    if (q) {
        filing = std::unique_lock(q->filing);
        std::lock_guard lock(q->mutex);
        const std::size_t checked = q->orders.size() - q->unchecked;
        for (std::size_t i = 0; i < q->orders.size(); ++i)
            if (!q->orders[i].skip) waiting.push_back({q->orders[i].account_id, q->orders[i].order, i < checked});
    }
    std::vector<Order> out;
    // The newest stored text of each unversioned order the day has, by account and order id.
    std::map<UnversionedKey, std::string> last;
    std::error_code ec;
    if (!fs::exists(db_path, ec)) return waiting_as_logged(waiting, std::move(last));
    std::optional<SQLite::Database> db;
    try {
        db.emplace(db_path.string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
        db->setBusyTimeout(kBusyTimeoutMs);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to open orders DB: {}", e.what()));
    }
    std::optional<SQLite::Statement> query;
    try {
        // The read transaction's first read fixes what it sees of the file.
        db->exec("BEGIN");
        // The writer creates the table once it runs: until then nothing has been logged.
        if (!db->tableExists("orders")) return waiting_as_logged(waiting, std::move(last));
        if (filing) filing.unlock();
        query.emplace(*db, DAY_SQL);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Query failed: {}", e.what()));
    }
    try {
        while (query->executeStep()) {
            const SQLite::Column col = query->getColumn(0);
            if (!col.isText()) continue;
            auto o = order_from_json(col.getString());
            if (!o) continue;
            if (query->getColumn(2).isNull() && o->order_id)
                last.try_emplace({query->getColumn(1).getString(), *o->order_id}, col.getString());
            out.push_back(std::move(*o));
        }
    } catch (const std::exception&) {
        // A database error part-way keeps the rows read so far.
    }
    auto shown = waiting_as_logged(waiting, std::move(last));
    shown.insert(shown.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    return shown;
}

}  // namespace app
