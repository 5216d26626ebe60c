// The order log against a real SQLite file: schema, WAL, upsert, the day's read and the drain.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstring>
#include <algorithm>
#include <set>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include "app/order_logger.hpp"
#include "support/capture_log.hpp"
#include "core/debug.hpp"
#include "core/json_write.hpp"
#include "support/patience.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app::OrderLogger;
using core::types::Order;
using namespace std::chrono_literals;

class AppOrderLog : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
        db_ = dir_ / "nested" / "orders.db";
    }

    OrderLogger start() {
        auto logger = OrderLogger::start_at(db_);
        EXPECT_TRUE(logger.has_value()) << logger.error();
        return std::move(*logger);
    }
    static void stop(const OrderLogger& logger, std::chrono::milliseconds limit = kxtest::kPatience) {
        ASSERT_TRUE(logger.shutdown_and_wait(limit));
    }

    long long count_or_zero() {
        try {
            return count();
        } catch (const SQLite::Exception&) {
            return 0;  // not created yet
        }
    }
    long long count() {
        SQLite::Database db(db_.string());
        return db.execAndGet("SELECT COUNT(*) FROM orders").getInt64();
    }
    // `what` of each row `where` holds, in the order the rows were written.
    std::vector<std::string> rows(const std::string& what, const std::string& where = "1") {
        SQLite::Database db(db_.string());
        SQLite::Statement q(db, "SELECT " + what + " FROM orders WHERE " + where + " ORDER BY id");
        std::vector<std::string> out;
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    }

    kx_test::TempDir tmp_;
    fs::path dir_;
    fs::path db_;
};

Order order(std::string id, std::optional<std::int64_t> version) {
    Order o;
    o.order_id = std::move(id);
    o.version = version;
    return o;
}

unsigned mode_or_zero(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Account ids and orders: owner-only, for a new database and for one an older run left readable.
TEST_F(AppOrderLog, DatabaseFilesAndFolderAreOwnerOnly) {
    const mode_t old_mask = ::umask(022);
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing database" : "new database");
        fs::remove_all(dir_ / "nested");
        if (existing) {
            fs::create_directories(dir_ / "nested");
            SQLite::Database old(db_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            old.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
        }
        ASSERT_EQ(mode_or_zero(db_), existing ? 0644u : 0u);
        OrderLogger logger = start();
        logger.log_orders("acc", {order("1", 1)});
        // The journal files exist while the writer holds the database open.
        const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
        while (count_or_zero() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(count_or_zero(), 1);
        if (!existing) {
            EXPECT_EQ(mode_or_zero(dir_ / "nested"), 0700u);
        }
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::path p = db_;
            p += suffix;
            EXPECT_EQ(mode_or_zero(p), 0600u) << p;
        }
        stop(logger);
    }
    ::umask(old_mask);
}

TEST_F(AppOrderLog, CreatesTheSchemaInWalMode) {
    OrderLogger logger = start();
    stop(logger);
    SQLite::Database db(db_.string());
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");

    struct Col {
        std::string name, type;
        int notnull;
        std::string dflt;
        int pk;
    };
    const std::vector<Col> want = {
        {"id", "INTEGER", 0, "", 1},         {"logged_at", "TEXT", 1, "datetime('now')", 0},
        {"account_id", "TEXT", 0, "", 0},    {"order_id", "TEXT", 0, "", 0},
        {"order_chain_id", "TEXT", 0, "", 0}, {"version", "INTEGER", 0, "", 0},
        {"instrument", "TEXT", 0, "", 0},    {"side", "TEXT", 0, "", 0},
        {"order_type", "TEXT", 0, "", 0},    {"status", "TEXT", 0, "", 0},
        {"final_status", "INTEGER", 0, "", 0}, {"quantity", "REAL", 0, "", 0},
        {"limit_price", "REAL", 0, "", 0},   {"average_price", "REAL", 0, "", 0},
        {"filled_quantity", "REAL", 0, "", 0}, {"tif", "TEXT", 0, "", 0},
        {"issue_time", "TEXT", 0, "", 0},    {"transaction_time", "TEXT", 0, "", 0},
        {"raw_json", "TEXT", 0, "", 0},
    };
    SQLite::Statement info(db, "PRAGMA table_info(orders)");
    std::size_t i = 0;
    while (info.executeStep()) {
        ASSERT_LT(i, want.size());
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(info.getColumn(1).getString(), want[i].name);
        EXPECT_EQ(info.getColumn(2).getString(), want[i].type);
        EXPECT_EQ(info.getColumn(3).getInt(), want[i].notnull);
        EXPECT_EQ(info.getColumn(4).getString(), want[i].dflt);
        EXPECT_EQ(info.getColumn(5).getInt(), want[i].pk);
        ++i;
    }
    EXPECT_EQ(i, want.size());
    const std::string sql =
        db.execAndGet("SELECT sql FROM sqlite_master WHERE type='table' AND name='orders'").getString();
    EXPECT_TRUE(sql.starts_with("CREATE TABLE orders (")) << sql;
    EXPECT_NE(sql.find("AUTOINCREMENT"), std::string::npos);
    EXPECT_TRUE(sql.ends_with("UNIQUE(order_id, version))")) << sql;

    // A second start on the same file keeps the table and its rows.
    OrderLogger again = start();
    again.log_orders("A", {order("1", 1)});
    stop(again);
    EXPECT_EQ(count(), 1);
}

TEST_F(AppOrderLog, BindsEveryColumnFromTheOrderAndTheBatchAccount) {
    Order o;
    o.account = "order-own-account";
    o.order_id = "OID-1";
    o.order_chain_id = "CH-9";
    o.version = 3;
    o.instrument = "AAPL";
    o.side = "BUY";
    o.order_type = "LIMIT";
    o.status = "WORKING";
    o.final_status = false;
    o.quantity = 100;
    o.limit_price = 187.25;
    o.average_price = 187.1;
    o.filled_quantity = 40;
    o.tif = "DAY";
    o.time_in_force = "GTC";
    o.issue_time = "2026-01-02T03:04:05Z";
    o.transaction_time = "2026-01-02T03:04:06Z";
    Order bare = order("OID-2", 1);  // every optional column NULL, final_status too

    OrderLogger logger = start();
    logger.log_orders("batch-account", {o, bare});
    stop(logger);

    SQLite::Database db(db_.string());
    SQLite::Statement q(db,
                        "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, "
                        "status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
                        "issue_time, transaction_time, raw_json, typeof(version), typeof(quantity), logged_at "
                        "FROM orders ORDER BY id");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "batch-account");
    EXPECT_EQ(q.getColumn(1).getString(), "OID-1");
    EXPECT_EQ(q.getColumn(2).getString(), "CH-9");
    EXPECT_EQ(q.getColumn(3).getInt64(), 3);
    EXPECT_EQ(q.getColumn(4).getString(), "AAPL");
    EXPECT_EQ(q.getColumn(5).getString(), "BUY");
    EXPECT_EQ(q.getColumn(6).getString(), "LIMIT");
    EXPECT_EQ(q.getColumn(7).getString(), "WORKING");
    EXPECT_FALSE(q.getColumn(8).isNull());
    EXPECT_EQ(q.getColumn(8).getInt(), 0);
    EXPECT_EQ(q.getColumn(9).getDouble(), 100.0);
    EXPECT_EQ(q.getColumn(10).getDouble(), 187.25);
    EXPECT_EQ(q.getColumn(11).getDouble(), 187.1);
    EXPECT_EQ(q.getColumn(12).getDouble(), 40.0);
    EXPECT_EQ(q.getColumn(13).getString(), "DAY");
    EXPECT_EQ(q.getColumn(14).getString(), "2026-01-02T03:04:05Z");
    EXPECT_EQ(q.getColumn(15).getString(), "2026-01-02T03:04:06Z");
    const std::string raw = q.getColumn(16).getString();
    EXPECT_EQ(raw, core::json_write::text(o));
    EXPECT_TRUE(raw.starts_with("{\"account\":\"order-own-account\",\"orderId\":\"OID-1\"")) << raw;
    EXPECT_EQ(q.getColumn(17).getString(), "integer");
    EXPECT_EQ(q.getColumn(18).getString(), "real");
    EXPECT_EQ(q.getColumn(19).getString().size(), 19u);  // YYYY-MM-DD HH:MM:SS

    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(1).getString(), "OID-2");
    for (int col : {2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) EXPECT_TRUE(q.getColumn(col).isNull()) << col;
    EXPECT_FALSE(q.executeStep());
}

TEST_F(AppOrderLog, SameIdAndVersionReplacesTheRowMissingKeysAlwaysAdd) {
    OrderLogger logger = start();
    Order first = order("A", 1);
    first.status = "WORKING";
    Order second = first;
    second.status = "FILLED";
    Order other_version = order("A", 2);
    logger.log_orders("acc", {first, other_version});
    logger.log_orders("acc", {second});
    // Without an id or a version the unique key never matches: a new row every time.
    logger.log_orders("acc", {order("B", std::nullopt), order("B", std::nullopt)});
    Order no_id;
    no_id.version = 1;
    logger.log_orders("acc", {no_id, no_id});
    stop(logger);

    SQLite::Database db(db_.string());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM orders WHERE order_id='A' AND version=1").getInt(), 1);
    EXPECT_EQ(db.execAndGet("SELECT status FROM orders WHERE order_id='A' AND version=1").getString(), "FILLED");
    // The replacement is a new row: it got a new id after the version-2 row.
    EXPECT_GT(db.execAndGet("SELECT id FROM orders WHERE order_id='A' AND version=1").getInt(),
              db.execAndGet("SELECT id FROM orders WHERE order_id='A' AND version=2").getInt());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM orders WHERE order_id='B'").getInt(), 2);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM orders WHERE order_id IS NULL").getInt(), 2);
    EXPECT_EQ(count(), 6);
}

// A broker that sends its whole order list on every change: an unversioned order gets a row for
// each state it takes, not one per list; versioned orders keep their upsert.
TEST_F(AppOrderLog, UnversionedOrdersAreWrittenOnlyWhenTheyChange) {
    Order a = order("11", std::nullopt);
    a.instrument = "AAPL";
    a.status = "WORKING";
    a.quantity = 100;
    a.limit_price = 187.25;
    a.filled_quantity = 0;
    Order b = a;
    b.order_id = "12";
    b.instrument = "MSFT";
    Order v = order("D-1", 4);  // a versioned order sent along every time

    // Each step's list, and the states of it that are new and so must be written.
    struct Step {
        const char* what;
        std::vector<Order> list;
        std::vector<Order> written;
    };
    std::vector<Step> steps;
    steps.push_back({"first list", {a, b}, {a, b}});
    steps.push_back({"unchanged", {a, b}, {}});
    Order a_filled = a;
    a_filled.status = "FILLED";
    steps.push_back({"status", {a_filled, b}, {a_filled}});
    steps.push_back({"unchanged again", {a_filled, b}, {}});
    Order b_part = b;
    b_part.filled_quantity = 40;
    b_part.average_price = 187.2;
    steps.push_back({"partial fill", {a_filled, b_part}, {b_part}});
    Order b_moved = b_part;
    b_moved.limit_price = 187.5;
    steps.push_back({"new price", {a_filled, b_moved}, {b_moved}});
    Order b_back = b_moved;
    b_back.limit_price = 187.25;  // back to an earlier price is still a change
    steps.push_back({"price back", {a_filled, b_back}, {b_back}});
    steps.push_back({"order left the list", {b_back}, {}});
    steps.push_back({"and came back unchanged", {a_filled, b_back}, {}});

    OrderLogger logger = start();
    std::vector<std::string> want;
    for (const auto& step : steps) {
        std::vector<Order> list = step.list;
        list.push_back(v);
        logger.log_orders("acc", list);
        for (const auto& o : step.written) want.push_back("acc " + core::json_write::text(o));
    }
    // The same order under another account is that account's own.
    logger.log_orders("other", {a});
    want.push_back("other " + core::json_write::text(a));
    stop(logger);

    const auto got = rows("account_id || ' ' || raw_json", "version IS NULL");
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i;
    // The versioned order: one row, replaced by the last list, so newer than every other row.
    SQLite::Database db(db_.string());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM orders WHERE version IS NOT NULL").getInt(), 1);
    EXPECT_LT(db.execAndGet("SELECT MAX(id) FROM orders WHERE version IS NULL AND account_id = 'acc'").getInt(),
              db.execAndGet("SELECT id FROM orders WHERE order_id = 'D-1'").getInt());
}

// Orders placed outside the session share one id; each is still told apart by its content.
TEST_F(AppOrderLog, UnversionedOrdersSharingAnIdAreEachWrittenOnce) {
    Order x = order("-", std::nullopt);
    x.instrument = "AAPL";
    Order y = x;
    y.instrument = "MSFT";
    OrderLogger logger = start();
    logger.log_orders("acc", {x, y});
    logger.log_orders("acc", {x, y});
    Order y_done = y;
    y_done.status = "FILLED";
    logger.log_orders("acc", {x, y_done});
    logger.log_orders("acc", {x, y_done});
    stop(logger);

    EXPECT_EQ(rows("instrument || ':' || IFNULL(status, '')"),
              (std::vector<std::string>{"AAPL:", "MSFT:", "MSFT:FILLED"}));
}

// A long list sent again and again: the orders already known do not count as new ones, so the
// filter keeps them and only the order that changed gets a row.
TEST_F(AppOrderLog, LongUnversionedListSentAgainWritesOnlyTheChange) {
    std::vector<Order> list;
    for (int i = 0; i < 5001; ++i) {
        Order o = order(std::to_string(i), std::nullopt);
        o.status = "WORKING";
        list.push_back(std::move(o));
    }
    OrderLogger logger = start();
    for (int round = 0; round < 3; ++round) logger.log_orders("acc", list);
    list[1234].status = "FILLED";
    logger.log_orders("acc", list);
    stop(logger, 4 * kxtest::kPatience);  // thousands of rows: long under the sanitizers on a busy machine

    EXPECT_EQ(count(), 5002);
    SQLite::Database db(db_.string());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM orders WHERE order_id = '1234'").getInt(), 2);
}

// An unversioned order the database refused was not logged: when it comes again unchanged it is
// written then.
TEST_F(AppOrderLog, UnversionedOrderRefusedOnceIsWrittenWhenItComesAgain) {
    {
        OrderLogger setup = start();
        stop(setup);
        SQLite::Database db(db_.string(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE refusing(x); INSERT INTO refusing VALUES (1);"
                "CREATE TRIGGER refuse BEFORE INSERT ON orders "
                "WHEN NEW.order_id = '7' AND EXISTS (SELECT 1 FROM refusing) "
                "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    }
    std::mutex mu;
    std::condition_variable changed;
    std::set<std::string> logged;
    auto started = OrderLogger::start_at(db_, [&](const Order& o) {
        std::lock_guard lock(mu);
        logged.insert(o.order_id.value_or("?"));
        changed.notify_all();
    });
    ASSERT_TRUE(started.has_value()) << started.error();
    const OrderLogger& logger = *started;
    Order refused = order("7", std::nullopt);
    refused.status = "WORKING";
    testing::internal::CaptureStderr();
    logger.log_orders("acc", {refused});
    logger.log_orders("acc", {order("mark", 1)});  // written once the refused one has been tried
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, kxtest::kPatience, [&] { return logged.contains("mark"); }));
    }
    {
        SQLite::Database db(db_.string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(30000);
        db.exec("DELETE FROM refusing");
    }
    logger.log_orders("acc", {refused});
    stop(logger);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[order-logger] insert error: refused by test"), std::string::npos) << err;

    SQLite::Database db(db_.string());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM orders WHERE order_id = '7'").getInt(), 1);
}

TEST_F(AppOrderLog, DrainsEverythingQueuedBeforeShutdown) {
    OrderLogger logger = start();
    constexpr int batches = 40, per_batch = 50;  // far more than the writer takes before the shutdown
    for (int b = 0; b < batches; ++b) {
        std::vector<Order> batch;
        for (int i = 0; i < per_batch; ++i) batch.push_back(order(std::to_string(b * per_batch + i), 1));
        logger.log_orders("acc", batch);
    }
    stop(logger);
    EXPECT_EQ(count(), batches * per_batch);

    // Nothing sent after the shutdown is taken.
    logger.log_orders("acc", {order("late", 1)});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count(), batches * per_batch);
}

TEST_F(AppOrderLog, DroppingTheLastHandleAlsoDrains) {
    std::shared_future<void> finished;
    {
        OrderLogger logger = start();
        finished = logger.finished();
        const OrderLogger copy = logger;  // a second handle keeps the channel open
        for (int i = 0; i < 1000; ++i) copy.log_orders("acc", {order(std::to_string(i), 1)});
    }
    ASSERT_EQ(finished.wait_for(kxtest::kPatience), std::future_status::ready);
    EXPECT_EQ(count(), 1000);
}

TEST_F(AppOrderLog, ManyProducersLoseNothing) {
    OrderLogger logger = start();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&logger, t] {
            for (int i = 0; i < 500; ++i) logger.log_orders("acc", {order(std::to_string(t) + "-" + std::to_string(i), 1)});
        });
    }
    for (auto& p : producers) p.join();
    stop(logger);
    EXPECT_EQ(count(), 2000);
}

TEST_F(AppOrderLog, FailedInsertDropsTheRestOfItsBatchOnly) {
    // A trigger makes SQLite itself refuse one order. ROLLBACK also ends the transaction that holds
    // the batches written with it; FAIL keeps what the statement did so far.
    for (const char* resolution : {"ABORT", "ROLLBACK", "FAIL"}) {
        SCOPED_TRACE(resolution);
        fs::remove_all(db_.parent_path());
        fs::create_directories(db_.parent_path());
        {
            OrderLogger setup = start();
            stop(setup);
            SQLite::Database db(db_.string(), SQLite::OPEN_READWRITE);
            db.exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
                                "BEGIN SELECT RAISE(") +
                    resolution + ", 'refused by test'); END");
        }
        testing::internal::CaptureStderr();
        OrderLogger logger = start();
        logger.log_orders("acc", {order("before", 1)});
        logger.log_orders("acc", {order("first", 1), order("bad", 1), order("third", 1)});
        logger.log_orders("acc", {order("next-batch", 1)});
        stop(logger);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[order-logger] started, db=" + db_.string()), std::string::npos) << err;
        const std::string refused = "[order-logger] insert error: refused by test\n";
        const auto at = err.find(refused);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(refused, at + 1), std::string::npos) << "reported twice:\n" << err;
        EXPECT_NE(err.find("[order-logger] shutting down"), std::string::npos) << err;

        EXPECT_EQ(rows("order_id"), (std::vector<std::string>{"before", "first", "next-batch"}));
    }
}

// Reads what the child writes until `enough` lines have come or the deadline passes; then until
// end of file once `drain` is set (the child is dead and its end of the pipe closed).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    std::size_t read(std::size_t enough, std::chrono::steady_clock::time_point deadline, bool drain) {
        char buf[4096];
        while (drain || lines_.size() < enough) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            partial_.append(buf, static_cast<std::size_t>(n));
            for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
        return lines_.size();
    }
    const std::vector<std::string>& lines() const { return lines_; }
    const std::string& partial() const { return partial_; }

private:
    int fd_;
    std::string partial_;
    std::vector<std::string> lines_;
};

TEST_F(AppOrderLog, KilledMidStreamLosesNoOrderWhoseCommitReturned) {
    // A child process logs orders without end and reports each one after its commit has returned;
    // it is killed while it writes, and every order it reported must be in the file.
    fs::create_directories(db_.parent_path());
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string child_err = (dir_ / "child.err").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, child_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string db = db_.string();
    char* const argv[] = {const_cast<char*>(KX_ORDER_LOG_CHILD), const_cast<char*>(db.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, KX_ORDER_LOG_CHILD, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);

    LineReader reader(out[0]);
    const auto deadline = std::chrono::steady_clock::now() + 2 * kxtest::kPatience;  // thousands of commits
    const std::size_t before_kill = reader.read(3000, deadline, false);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reader.read(0, std::chrono::steady_clock::now() + kxtest::kPatience, true);
    ::close(out[0]);
    ASSERT_GE(before_kill, 3000u) << "the child reported too few orders in time:\n" << kx_test::slurp(child_err);
    // Still logging when it died: the kill came mid-stream, not after an exit of its own.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << kx_test::slurp(child_err);
    EXPECT_EQ(reader.partial(), "") << "a report was cut";

    SQLite::Database file(db, SQLite::OPEN_READWRITE);  // read-write, so the log's recovery can run
    EXPECT_EQ(file.execAndGet("PRAGMA integrity_check").getString(), "ok");
    std::set<std::string> stored;
    SQLite::Statement q(file, "SELECT order_id FROM orders");
    while (q.executeStep()) stored.insert(q.getColumn(0).getString());
    std::size_t lost = 0;
    for (const auto& id : reader.lines()) {
        if (!stored.contains(id)) {
            if (++lost <= 5) ADD_FAILURE() << "order " << id << " was reported logged but is not in the file";
        }
    }
    EXPECT_EQ(lost, 0u) << "of " << reader.lines().size() << " reported";
    EXPECT_GE(stored.size(), reader.lines().size());
}

TEST_F(AppOrderLog, SetupFailureEndsTheThreadWithAMessage) {
    // The database's directory cannot be made: a file stands where it should be.
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "nested") << "x"; }
    testing::internal::CaptureStderr();
    OrderLogger logger = start();
    ASSERT_EQ(logger.finished().wait_for(kxtest::kPatience), std::future_status::ready);
    logger.log_orders("acc", {order("1", 1)});  // ignored, no crash
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[order-logger] thread error: Failed to create DB directory: "), std::string::npos) << err;
}

TEST_F(AppOrderLog, DayQueryNewestFirstSkipsBadRowsAndEndsAtUtcMidnight) {
    const auto none = app::query_session_orders_at(db_);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(db_)) << "reading creates no database";
    {
        // The file exists before the writer has made its table.
        fs::create_directories(db_.parent_path());
        SQLite::Database fresh(db_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    }
    const auto before_table = app::query_session_orders_at(db_);
    ASSERT_TRUE(before_table.has_value()) << before_table.error();
    EXPECT_TRUE(before_table->empty());
    fs::remove(db_);

    Order a = order("a", 1);
    a.instrument = "MSFT";
    a.quantity = 5;
    OrderLogger logger = start();
    logger.log_orders("acc", {a, order("b", 1), order("c", 1), order("d", 1)});
    stop(logger);
    {
        SQLite::Database db(db_.string(), SQLite::OPEN_READWRITE);
        // Distinct times so the order is defined; "b" is broken JSON, "c" is not text at all.
        db.exec("UPDATE orders SET logged_at = datetime('now', '-3 seconds') WHERE order_id = 'a'");
        db.exec("UPDATE orders SET logged_at = datetime('now', '-2 seconds') WHERE order_id = 'd'");
        db.exec("UPDATE orders SET raw_json = '{\"orderId\": ' WHERE order_id = 'b'");
        db.exec("UPDATE orders SET raw_json = 42 WHERE order_id = 'c'");
    }
    auto day = app::query_session_orders_at(db_);
    ASSERT_TRUE(day.has_value()) << day.error();
    ASSERT_EQ(day->size(), 2u);
    EXPECT_EQ((*day)[0].order_id, "d");
    EXPECT_EQ((*day)[1], a);

    // A reader sees the rows while a writer holds the database open.
    OrderLogger live = start();
    live.log_orders("acc", {order("e", 1)});
    std::expected<std::vector<Order>, std::string> seen;
    for (const auto until = std::chrono::steady_clock::now() + kxtest::kPatience;
         std::chrono::steady_clock::now() < until;) {
        seen = app::query_session_orders_at(db_);
        if (seen && seen->size() == 3) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(seen.has_value()) << seen.error();
    ASSERT_EQ(seen->size(), 3u);
    EXPECT_EQ(seen->front().order_id, "e");
    stop(live);

    // After UTC midnight yesterday's rows stay in the table but are no longer the day's.
    {
        SQLite::Database db(db_.string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE orders SET logged_at = datetime('now', 'start of day', '-1 second')");
    }
    day = app::query_session_orders_at(db_);
    ASSERT_TRUE(day.has_value());
    EXPECT_TRUE(day->empty());
    EXPECT_EQ(count(), 5);
}

// While the writer is behind, a list sent again waits in its queue unchecked: the day's read shows
// an unchanged order as it is logged, once, and a new one at once.
TEST_F(AppOrderLog, TheDaysReadShowsAnUnchangedOrderOnceWhileTheWriterIsBehind) {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> logged;
    bool released = false;
    auto started = OrderLogger::start_at(db_, [&](const Order& o) {
        std::unique_lock lock(mu);
        logged.insert(o.order_id.value_or("?"));
        cv.notify_all();
        if (o.order_id == "hold") cv.wait(lock, [&] { return released; });
    });
    ASSERT_TRUE(started.has_value()) << started.error();
    const OrderLogger& logger = *started;
    Order partly = order("3", std::nullopt);
    partly.status = "WORKING";
    partly.filled_quantity = 60;
    Order versioned = order("v", 1);
    const auto wait_logged = [&](const std::string& id) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, kxtest::kPatience, [&] { return logged.contains(id); });
    };
    logger.log_orders("acc", {partly, versioned});
    ASSERT_TRUE(wait_logged("v"));  // written and taken off the queue before "hold" is written
    logger.log_orders("acc", {order("hold", std::nullopt)});
    ASSERT_TRUE(wait_logged("hold"));
    // The writer waits in its report of "hold": what comes now stays unchecked.
    for (int refresh = 0; refresh < 3; ++refresh) logger.log_orders("acc", {partly, versioned});
    Order filled = partly;
    filled.filled_quantity = 100;
    logger.log_orders("acc", {filled});
    logger.log_orders("other", {partly});  // another account's order of the same id
    const auto day = app::query_session_orders_at(db_);
    {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    stop(logger);
    ASSERT_TRUE(day.has_value()) << day.error();
    // Written, its writer not yet back from the report: in the file, no longer waiting.
    EXPECT_EQ(std::ranges::count_if(*day, [](const Order& o) { return o.order_id == "hold"; }), 1);
    std::vector<Order> threes;
    for (const Order& o : *day)
        if (o.order_id == "3") threes.push_back(o);
    // Newest first: the other account's, the fill, then the one stored row.
    ASSERT_EQ(threes.size(), 3u);
    EXPECT_EQ(threes[0], partly);
    EXPECT_EQ(threes[1], filled);
    EXPECT_EQ(threes[2], partly);
    // Versioned orders are upserted by the writer, never skipped: each copy waiting shows.
    EXPECT_EQ(std::ranges::count_if(*day, [](const Order& o) { return o.order_id == "v"; }), 4);

    SQLite::Database db(db_.string());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM orders WHERE order_id = '3'").getInt(), 3);
}

// The day's read while the writer keeps writing: each order it is given shows, and once, though
// some are written between the read's look at the queue and its look at the file.
TEST_F(AppOrderLog, TheDaysReadShowsEachOrderOnceWhileTheWriterWrites) {
    std::mutex mu;
    std::condition_variable cv;
    int logged = 0;
    auto started = OrderLogger::start_at(db_, [&](const Order&) {
        std::lock_guard lock(mu);
        ++logged;
        cv.notify_all();
    });
    ASSERT_TRUE(started.has_value()) << started.error();
    const OrderLogger& logger = *started;
    // One order at a time, each given once the one before is written: a commit every few hundred
    // microseconds, many of them while a read is under way.
    constexpr int kOrders = 1500;
    std::atomic<int> given{0};
    std::thread producer([&] {
        for (int i = 0; i < kOrders; ++i) {
            Order o = order("o" + std::to_string(i), std::nullopt);
            o.status = "WORKING";
            logger.log_orders("acc", {o});
            given.store(i + 1, std::memory_order_release);
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, kxtest::kPatience, [&] { return logged > i; })) return;
        }
    });
    int reads = 0;
    bool whole = true;
    for (bool last = false; !last && whole; ++reads) {
        last = given.load(std::memory_order_acquire) == kOrders;
        const int before = given.load(std::memory_order_acquire);
        const auto day = app::query_session_orders_at(db_);
        ASSERT_TRUE(day.has_value()) << day.error();
        std::map<std::string, int> shown;
        for (const Order& o : *day) ++shown[o.order_id.value_or("?")];
        for (int i = 0; i < before && whole; ++i) {
            const auto it = shown.find("o" + std::to_string(i));
            EXPECT_TRUE(it != shown.end() && it->second == 1)
                << "order o" << i << " shown " << (it == shown.end() ? 0 : it->second) << " times in read " << reads;
            whole = it != shown.end() && it->second == 1;
        }
    }
    producer.join();
    stop(logger);
    EXPECT_GT(reads, 1);
    EXPECT_EQ(count(), kOrders);
}

// A list sent again and again while the day is read: the writer takes each lot of copies and
// decides they need no row; a read at any point shows the order once.
TEST_F(AppOrderLog, AnUnchangedOrderSentAgainShowsOnceWhileTheWriterChecks) {
    std::mutex mu;
    std::condition_variable cv;
    bool first = false;
    auto started = OrderLogger::start_at(db_, [&](const Order&) {
        std::lock_guard lock(mu);
        first = true;
        cv.notify_all();
    });
    ASSERT_TRUE(started.has_value()) << started.error();
    const OrderLogger& logger = *started;
    Order partly = order("3", std::nullopt);
    partly.status = "WORKING";
    partly.filled_quantity = 60;
    logger.log_orders("acc", {partly});
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, kxtest::kPatience, [&] { return first; }));
    }
    std::atomic<bool> done{false};
    std::thread refreshes([&] {
        for (int i = 0; i < 20000; ++i) logger.log_orders("acc", {partly});
        done.store(true, std::memory_order_release);
    });
    int reads = 0;
    for (bool last = false; !last; ++reads) {
        last = done.load(std::memory_order_acquire);
        const auto day = app::query_session_orders_at(db_);
        ASSERT_TRUE(day.has_value()) << day.error();
        const auto shown = std::ranges::count_if(*day, [](const Order& o) { return o.order_id == "3"; });
        if (shown != 1) {
            ADD_FAILURE() << "shown " << shown << " times in read " << reads;
            break;
        }
    }
    refreshes.join();
    stop(logger);
    EXPECT_GT(reads, 1);
    EXPECT_EQ(count(), 1);
}

TEST_F(AppOrderLog, UnreadableDatabaseIsAnError) {
    fs::create_directories(db_.parent_path());
    { std::ofstream(db_) << "this is not an SQLite database, just text long enough to have a header......"; }
    const auto r = app::query_session_orders_at(db_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Query failed: ") || r.error().starts_with("Failed to open orders DB: "))
        << r.error();
}

}  // namespace

namespace {

// A tmpfs of its own under `at`, to be filled to the last page on demand. Mounting needs root
// (as CI has); elsewhere `error()` says why it could not be made.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
        fs::create_directories(at);
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string why_not() const { return "cannot mount a small tmpfs to fill (" + error_ + "); this test needs root"; }

    // Writes a filler file until the file system refuses even one more byte.
    void fill() {
        const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::vector<char> block(64 * 1024, 'x');
        for (std::size_t chunk = block.size(); chunk > 0; chunk /= 16) {
            while (::write(fd, block.data(), chunk) > 0) {
            }
            ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
        }
        ::close(fd);
    }
    void free_space() { fs::remove(at_ / "filler"); }
    // Gives back `bytes` of the filler's room.
    void leave(std::uintmax_t bytes) {
        const fs::path filler = at_ / "filler";
        fs::resize_file(filler, fs::file_size(filler) - bytes);
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string error_;
};

// Orders the writer reports stored and the waiting counts of its failed tries, for waiting on.
struct WriterWatch {
    std::mutex mu;
    std::condition_variable changed;
    std::set<std::string> logged;
    std::vector<std::size_t> stalls;

    // A writer of `db` that reports here.
    OrderLogger start(const fs::path& db) {
        return OrderLogger::start_at(
            db,
            [this](const Order& o) {
                std::lock_guard lock(mu);
                logged.insert(o.order_id.value_or("?"));
                changed.notify_all();
            },
            [this](std::size_t waiting) {
                std::lock_guard lock(mu);
                stalls.push_back(waiting);
                changed.notify_all();
            }).value();
    }

    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 2 * kxtest::kPatience, [&] { return pred(); });
    }
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// A full disk loses no order: what could not be written waits, in order, and is written once
// space returns; the console and the debug log tell of each failure streak once.
TEST_F(AppOrderLog, FullDiskKeepsOrdersUntilTheyCanBeWritten) {
    SmallDisk disk(dir_ / "disk", "1m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    db_ = dir_ / "disk" / "orders.db";
    const fs::path debug_log = dir_ / "debug.log";
    core::debug::init(debug_log, false);
    auto console = std::make_shared<kxtest::CaptureSink>();
    const auto old_logger = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("console", console));
    struct Restore {
        std::shared_ptr<spdlog::logger> logger;
        ~Restore() {
            spdlog::set_default_logger(logger);
            core::debug::init(fs::path(), false);
        }
    } restore{old_logger};

    WriterWatch watch;
    const OrderLogger logger = watch.start(db_);
    std::set<std::string> expected;
    const auto place = [&](const std::vector<std::string>& ids) {
        std::vector<Order> batch;
        for (const auto& id : ids) {
            batch.push_back(order(id, 1));
            expected.insert(id);
        }
        logger.log_orders("acc", batch);
    };

    place({"before"});
    ASSERT_TRUE(watch.wait([&] { return watch.logged.count("before") == 1; }));

    // Two failure streaks, each with orders that come while the disk is still full.
    for (int streak = 1; streak <= 2; ++streak) {
        SCOPED_TRACE(streak);
        const std::string tag = "s" + std::to_string(streak) + "-";
        disk.fill();
        std::size_t stalls_before = 0;
        {
            std::lock_guard lock(watch.mu);
            stalls_before = watch.stalls.size();
        }
        std::vector<std::string> first;
        for (int i = 0; i < 20; ++i) first.push_back(tag + std::to_string(i));
        place(first);
        ASSERT_TRUE(watch.wait([&] { return watch.stalls.size() > stalls_before; }));
        {
            std::lock_guard lock(watch.mu);
            EXPECT_EQ(watch.stalls[stalls_before], 20u);
        }
        place({tag + "later-1"});
        place({tag + "later-2", tag + "later-3"});
        // A later try that still failed saw them all waiting behind the first.
        ASSERT_TRUE(watch.wait([&] { return !watch.stalls.empty() && watch.stalls.back() == 23; }));
        {
            std::lock_guard lock(watch.mu);
            EXPECT_EQ(watch.logged.size(), expected.size() - 23) << "written while the disk was full";
        }
        disk.free_space();
        ASSERT_TRUE(watch.wait([&] { return watch.logged.size() == expected.size(); }));
    }
    stop(logger);

    // Every order is in the database, once.
    SQLite::Database db(db_.string());
    SQLite::Statement q(db, "SELECT order_id FROM orders");
    std::multiset<std::string> stored;
    while (q.executeStep()) stored.insert(q.getColumn(0).getString());
    EXPECT_EQ(stored, std::multiset<std::string>(expected.begin(), expected.end()));

    // Each streak was told once, with its count, on the console and in the debug log; no order
    // was reported as an insert error.
    const std::string said = "[order-logger] cannot write orders (database or disk is full); 20 waiting";
    EXPECT_EQ(console->count(spdlog::level::warn, said), 2u);
    EXPECT_EQ(console->count(spdlog::level::warn, "[order-logger] writing again"), 2u);
    const std::string in_file = kx_test::slurp(debug_log);
    EXPECT_EQ(count_of(in_file, said), 2u) << in_file;
    EXPECT_EQ(count_of(in_file, "[order-logger] cannot write orders"), 2u) << in_file;
    EXPECT_EQ(count_of(in_file, "insert error"), 0u) << in_file;
}

// A nearly full disk that gets its room back: the log writes what waited and then keeps its
// write-ahead log small, so a long run of orders committed one by one does not fill the disk
// again with it (by default it grows to 4 MiB before it is moved into the database).
TEST_F(AppOrderLog, NearlyFullDiskRecoversWhenRoomReturns) {
    SmallDisk disk(dir_ / "disk", "4m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    db_ = dir_ / "disk" / "orders.db";
    WriterWatch watch;
    const OrderLogger logger = watch.start(db_);
    std::size_t sent = 0;
    const auto send = [&](const std::string& id) {
        Order o = order(id, 1);
        o.instrument = "AAPL";
        o.status = "WORKING";
        o.quantity = 100;
        logger.log_orders("acc", {o});
        ++sent;
    };
    const auto logged = [&](const std::string& id) { return watch.logged.contains(id); };

    send("first");
    ASSERT_TRUE(watch.wait([&] { return logged("first"); }));
    disk.fill();
    disk.leave(200 * 1024);
    // One order at a time until the disk refuses one.
    bool refused = false;
    for (int i = 0; i < 5000 && !refused; ++i) {
        const std::string id = "a" + std::to_string(i);
        send(id);
        ASSERT_TRUE(watch.wait([&] { return logged(id) || !watch.stalls.empty(); })) << id;
        std::lock_guard lock(watch.mu);
        refused = !watch.stalls.empty();
    }
    ASSERT_TRUE(refused) << "the disk never filled";

    disk.free_space();
    // Each order written before the next is sent: one commit each.
    for (int i = 0; i < 1500; ++i) {
        const std::string id = "b" + std::to_string(i);
        send(id);
        ASSERT_TRUE(watch.wait([&] { return logged(id); })) << id << " after " << watch.logged.size() << " written";
    }
    fs::path wal = db_;
    wal += "-wal";
    EXPECT_LT(fs::file_size(wal), 1024u * 1024u);
    stop(logger);
    EXPECT_EQ(count(), static_cast<long long>(sent));
}

namespace {

// An order about the size a broker's report takes in the log (about 1 KB of JSON).
Order sized_order(const std::string& id) {
    Order o = order(id, 1);
    o.instrument = "AAPL";
    o.status = "WORKING";
    o.quantity = 100;
    o.reject_reason = std::string(800, 'r');
    return o;
}

std::vector<std::string> ids_of(const std::vector<Order>& orders) {
    std::vector<std::string> ids;
    for (const auto& o : orders) ids.push_back(o.order_id.value_or("?"));
    return ids;
}

}  // namespace

// One order's states logged within one second (a broker that gives no times and no version):
// the day's list holds them newest first, exactly as they were written, so the last state leads.
TEST_F(AppOrderLog, DayQueryKeepsTheWriteOrderWithinASecond) {
    const std::vector<std::pair<std::string, double>> states = {
        {"PENDING", 0}, {"WORKING", 0}, {"WORKING", 40}, {"FILLED", 100}};
    OrderLogger logger = start();
    for (const auto& [status, filled] : states) {
        Order o = order("7", std::nullopt);
        o.status = status;
        o.filled_quantity = filled;
        logger.log_orders("DU111", {o});
    }
    stop(logger);
    {
        SQLite::Database db(db_.string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE orders SET logged_at = datetime('now')");
    }
    const auto day = app::query_session_orders_at(db_);
    ASSERT_TRUE(day.has_value()) << day.error();
    ASSERT_EQ(day->size(), states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        const auto& [status, filled] = states[states.size() - 1 - i];
        EXPECT_EQ((*day)[i].status, status) << i;
        EXPECT_EQ((*day)[i].filled_quantity, filled) << i;
    }
}

// When only part of the room comes back, what fits is written, oldest first, and the rest waits in
// order; while orders wait, the day's list shows them too, newest first, ahead of those written.
TEST_F(AppOrderLog, PartOfTheRoomBackTakesTheOldestOrdersThatFit) {
    SmallDisk disk(dir_ / "disk", "4m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    db_ = dir_ / "disk" / "orders.db";
    WriterWatch watch;
    const OrderLogger logger = watch.start(db_);
    std::vector<std::string> placed{"first"};
    logger.log_orders("acc", {sized_order("first")});
    ASSERT_TRUE(watch.wait([&] { return watch.logged.contains("first"); }));

    disk.fill();
    disk.leave(200 * 1024);
    for (int b = 0; b < 20; ++b) {
        std::vector<Order> batch;
        for (int i = 0; i < 100; ++i) {
            placed.push_back("o" + std::to_string(b * 100 + i));
            batch.push_back(sized_order(placed.back()));
        }
        logger.log_orders("acc", batch);
    }
    // A try that found no more room, with every order handed over: each is written or waiting.
    const auto stalled_after = [&](std::size_t written) {
        return watch.logged.size() > written && !watch.stalls.empty() &&
               watch.stalls.back() + watch.logged.size() == placed.size();
    };
    ASSERT_TRUE(watch.wait([&] { return stalled_after(0); }));
    std::size_t before = 0;
    {
        std::lock_guard lock(watch.mu);
        before = watch.logged.size();
    }
    auto day = app::query_session_orders_at(db_);
    ASSERT_TRUE(day.has_value()) << day.error();
    EXPECT_EQ(ids_of(*day), std::vector<std::string>(placed.rbegin(), placed.rend()));

    // Room for hundreds of orders of about 1 KB comes back.
    disk.leave(700 * 1024);
    ASSERT_TRUE(watch.wait([&] { return stalled_after(before); }));
    std::size_t written = 0;
    {
        std::lock_guard lock(watch.mu);
        written = watch.logged.size() - before;
    }
    EXPECT_GE(written, 250u) << "written of " << placed.size() - before << " waiting";
    const auto stored = rows("order_id");
    const auto oldest = placed.begin() + static_cast<std::ptrdiff_t>(std::min(stored.size(), placed.size()));
    EXPECT_EQ(stored, std::vector<std::string>(placed.begin(), oldest)) << "the oldest orders, in the order they came";
    day = app::query_session_orders_at(db_);
    ASSERT_TRUE(day.has_value()) << day.error();
    EXPECT_EQ(ids_of(*day), std::vector<std::string>(placed.rbegin(), placed.rend()));

    disk.free_space();
    ASSERT_TRUE(watch.wait([&] { return watch.logged.size() == placed.size(); }));
    stop(logger);
    EXPECT_EQ(rows("order_id"), placed);
}

// A connect while orders wait for room joins the writer that holds them: one writer, and the
// orders land in the order they were placed, the earlier session's first.
TEST_F(AppOrderLog, ALoggerStartedWhileOrdersWaitJoinsTheirWriter) {
    SmallDisk disk(dir_ / "disk", "1m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    db_ = dir_ / "disk" / "orders.db";
    WriterWatch watch;
    const OrderLogger first = watch.start(db_);
    std::vector<std::string> placed;
    const auto place = [&](const OrderLogger& logger, const std::string& tag) {
        for (int i = 0; i < 20; ++i) {
            placed.push_back(tag + std::to_string(i));
            logger.log_orders("acc", {order(placed.back(), 1)});
        }
    };
    place(first, "a");
    ASSERT_TRUE(watch.wait([&] { return watch.logged.size() == 20; }));
    disk.fill();
    place(first, "b");
    // Several failed tries: the writer now waits long between them.
    ASSERT_TRUE(watch.wait([&] { return watch.stalls.size() >= 4; }));
    first.shutdown();

    const OrderLogger second = watch.start(db_);
    place(second, "c");
    disk.free_space();
    ASSERT_TRUE(watch.wait([&] { return watch.logged.size() == placed.size(); }));
    stop(second);
    EXPECT_EQ(first.finished().wait_for(0s), std::future_status::ready) << "one writer served both";
    EXPECT_EQ(rows("order_id"), placed);
}

// An unversioned order logged again unchanged, by the next session or after a restart, adds no
// row; a change does.
TEST_F(AppOrderLog, UnchangedOrderAddsNoRowOnTheNextConnect) {
    Order working = order("7", std::nullopt);
    working.status = "WORKING";
    Order other = order("8", std::nullopt);
    other.status = "WORKING";
    {
        OrderLogger session = start();
        session.log_orders("DU111", {working, other});
        stop(session);
    }
    {
        OrderLogger next = start();
        next.log_orders("DU111", {working, other});
        // The same order id under another account is another order.
        next.log_orders("DU222", {working});
        stop(next);
    }
    Order filled = working;
    filled.status = "FILLED";
    {
        OrderLogger again = start();
        again.log_orders("DU111", {filled, other});
        stop(again);
    }
    EXPECT_EQ(rows("account_id || ':' || order_id || ':' || status"),
              (std::vector<std::string>{"DU111:7:WORKING", "DU111:8:WORKING", "DU222:7:WORKING", "DU111:7:FILLED"}));
}
