/*
 * Plays the server end of the TWS socket protocol on a loopback port, so that a client can be
 * driven through handshake, requests and failures. An accept thread gives each connection a
 * session and a thread of its own, which agrees on a protocol version, then reads one frame at a
 * time, records it and answers it from canned data or from a handler set by the test. Messages are
 * flat lists of text fields whose layout depends on the agreed version, so the version has to be
 * set before the first send. Canned data and records sit behind one server mutex; each session
 * guards its socket with two of its own. The server mutex is never held while a message is sent,
 * because a send can block on a client that does not read.
 */
#include "fake_tws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace peers {

namespace {

// TWS's "unset" double and integer.
const char* kUnsetDouble = "1.7976931348623157E308";
const char* kUnsetInt = "2147483647";

std::string num(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
// The integer overloads keep ids and counts out of the double version and its exponent form. Other
// integer types, such as a container's size, must be cast first, or the call is ambiguous.
std::string num(long long v) { return std::to_string(v); }
std::string num(int v) { return std::to_string(v); }

// Zero stands for "no permanent id given". The default depends on the order id alone, so open
// order, status, execution and completed order of one order agree without the test setting it:
// order 5 gets 1716000005.
long long perm_or_default(int order_id, long long perm_id) { return perm_id != 0 ? perm_id : 1716000000LL + order_id; }

// A stream socket may hand over fewer bytes than asked for, so this loops until `n` are there.
// False means the peer closed or the read failed, and bytes read so far are then of no use. Asking
// for zero bytes succeeds at once.
bool read_exact(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Reads a four-byte big-endian length and then that many bytes. The length excludes the header
// itself. No value means the stream has ended or cannot be followed; a frame of length zero is a
// valid, empty string, so callers must test the optional and not the text.
std::optional<std::string> read_frame(int fd) {
    unsigned char len[4];
    if (!read_exact(fd, reinterpret_cast<char*>(len), 4)) return std::nullopt;
    std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) |
                      std::uint32_t{len[3]};
    // Checked before the buffer is allocated, so a garbled length costs no memory. Without the
    // payload's end the next frame cannot be found, so the connection is given up.
    if (n > 0x00FFFFFF) return std::nullopt;
    std::string s(n, '\0');
    if (!read_exact(fd, s.data(), n)) return std::nullopt;
    return s;
}

// Each field ends with a NUL, so the last terminator adds no extra field: "3", NUL, NUL, "A", NUL
// gives "3", "" and "A". Empty fields in between are kept because fields are found by position. A
// last field without its NUL still counts.
std::vector<std::string> split(const std::string& payload) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < payload.size()) {
        auto end = payload.find('\0', start);
        if (end == std::string::npos) end = payload.size();
        out.push_back(payload.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Reads the leading number and ignores what follows, so "176 x" gives 176. Empty, non-numeric or
// out-of-range text gives 0, which callers cannot tell from a real zero.
int to_int(const std::string& s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}
double to_double(const std::string& s) {
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

}  // namespace

// A frame without fields gives -1, which no case in answer() matches. A first field that is not a
// number gives 0.
int TwsFrame::id() const { return fields.empty() ? -1 : to_int(fields[0]); }
// Reading past the end gives an empty string, so callers can look at fields that a shorter message
// leaves out without checking its size. The string is static because a reference to it is
// returned.
const std::string& TwsFrame::at(std::size_t i) const {
    static const std::string empty;
    return i < fields.size() ? fields[i] : empty;
}

// --- TwsSession: messages as TWS sends them ---

bool TwsSession::send(const std::vector<std::string>& fields) {
    // Each field gets a NUL after it, the last one too. The length is computed from the finished
    // payload: fields "9", "1" and "100" make 2 + 2 + 4 = 8 bytes, sent as 0 0 0 8.
    std::string payload;
    for (const auto& f : fields) {
        payload += f;
        payload.push_back('\0');
    }
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    frame += payload;
    // Held until the whole frame is out. The session's thread and a test inside with_session() may
    // send at the same moment, and their bytes would otherwise mix within a frame.
    std::lock_guard lk(send_mu_);
    // Comes before the descriptor check, so a recording session needs no socket. It keeps the
    // fields as given, without the framing, and reports success.
    if (recording_) {
        recorded_.push_back(fields);
        return true;
    }
    if (fd_ < 0) return false;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; by default it
        // would raise SIGPIPE and end the test process. A partial write goes round the loop for
        // the rest.
        ssize_t r = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

// Makes a session that stores messages in place of sending them, for looking at field layouts
// without a connection. The version decides which fields appear, and the client id fills the
// messages that name none.
std::unique_ptr<TwsSession> TwsSession::recording(int version, int client_id) {
    auto s = std::make_unique<TwsSession>();
    s->recording_ = true;
    s->version_ = version;
    s->client_id_ = client_id;
    return s;
}

// Returns a copy taken under the lock that send() holds while it appends. The cast is needed
// because the method is const and the mutex member is not mutable.
std::vector<std::vector<std::string>> TwsSession::recorded() const {
    std::lock_guard lk(const_cast<std::mutex&>(send_mu_));
    return recorded_;
}

// The greeting carries no message id: the client takes the first field as the agreed version.
// serve() must therefore have set `version_` before this call.
bool TwsSession::hello() { return send({num(version_), "20261214 09:30:00 America/New_York"}); }

// Serves for failures and for plain notices alike; an id of -1 ties the message to no request or
// order. Clients from version 166 on expect one more field, sent empty here.
bool TwsSession::error(int id, int code, const std::string& message) {
    std::vector<std::string> f{"4", "2", num(id), num(code), message};
    if (version_ >= 166) f.push_back("");
    return send(f);
}

bool TwsSession::next_valid_id(int id) { return send({"9", "1", num(id)}); }
bool TwsSession::managed_accounts(const std::string& text) { return send({"15", "1", text}); }

bool TwsSession::open_order(const FakeTwsOrder& o) { return send(open_order_fields(o)); }

// Builds the message without sending it. The client reads fields by position alone, so a field
// left out, added or moved shifts all that follow it. Each version test below must therefore stay
// at its place in the sequence, and its group must keep its length.
std::vector<std::string> TwsSession::open_order_fields(const FakeTwsOrder& o) const {
    std::vector<std::string> f{"5"};
    // Up to version 144 the message carries a version number of its own after the id; from 145 on
    // that field is gone. Several messages below drop theirs in the same way at other versions.
    if (version_ < 145) f.push_back("34");
    f.insert(f.end(), {num(o.order_id), "265598", o.symbol, "STK", "", "0", "", "", "SMART", "USD", o.symbol, "NMS"});
    f.insert(f.end(), {o.action, quantity(o.quantity), o.order_type, o.limit_price ? num(*o.limit_price) : kUnsetDouble, "0",
                       o.tif, "", o.account});
    // openClose, origin, orderRef, clientId, permId, outsideRth, hidden, discretionaryAmt,
    // goodAfterTime, sharesAllocation, faGroup, faMethod, faPercentage, faProfile
    f.insert(f.end(), {"", "0", "", num(o.client_id.value_or(client_id_)), num(perm_or_default(o.order_id, o.perm_id)),
                       "0", "0", "0", "",
                       "", "", "", "", ""});
    if (version_ >= 103) f.push_back("");  // modelCode
    // goodTillDate, rule80A, percentOffset, settlingFirm, shortSaleSlot, designatedLocation, exemptCode
    f.insert(f.end(), {"", "0", kUnsetDouble, "", "0", "", "-1"});
    // auctionStrategy, startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper,
    // displaySize, blockOrder, sweepToFill, allOrNone, minQty, ocaType, eTradeOnly,
    // firmQuoteOnly, nbboPriceCap, parentId, triggerMethod
    f.insert(f.end(), {"0", kUnsetDouble, kUnsetDouble, kUnsetDouble, kUnsetDouble, kUnsetDouble, "0", "0", "0", "0",
                       kUnsetInt, "3", "0", "0", kUnsetDouble, "0", "0"});
    // volatility, volatilityType, deltaNeutralOrderType "None" with its clearing and
    // short-sale fields, deltaNeutralAuxPrice, continuousUpdate, referencePriceType
    f.insert(f.end(), {kUnsetDouble, "0", "None", kUnsetDouble, "0", "", "", "", "", "0", "0", "", "0", "0"});
    // trailStopPrice, trailingPercent, basisPoints, basisPointsType, comboLegsDescrip,
    // comboLegsCount, orderComboLegsCount, smartComboRoutingParamsCount
    f.insert(f.end(), {kUnsetDouble, kUnsetDouble, kUnsetDouble, kUnsetInt, "", "0", "0", "0"});
    // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement, hedgeType,
    // optOutSmartRouting, clearingAccount, clearingIntent, notHeld, deltaNeutralContract,
    // algoStrategy, solicited, whatIf
    f.insert(f.end(), {"", "", kUnsetDouble, "", "0", "", "IB", "0", "0", "", "0", "0"});
    // This is the state inside the order message. It is separate from the optional status in
    // `o.status`, which answer() sends as a message of its own.
    f.push_back(o.state);
    // Margin and equity values before the order and their changes, six in all; the "after" values
    // that follow are sent at any version.
    if (version_ >= 142) f.insert(f.end(), {"", "", "", "", "", ""});
    // initMarginAfter, maintMarginAfter, equityWithLoanAfter, commission, minCommission,
    // maxCommission, commissionCurrency, warningText, randomizeSize, randomizePrice
    f.insert(f.end(), {"", "", "", kUnsetDouble, kUnsetDouble, kUnsetDouble, "", "", "0", "0"});
    // The benchmark fields exist for a "PEG BENCH" order alone. Sent for another order type, they
    // would be read as the conditions count and the fields behind it.
    if (version_ >= 102) {
        // referenceContractId, isPeggedChangeAmountDecrease, peggedChangeAmount,
        // referenceChangeAmount, referenceExchangeId
        if (o.order_type == "PEG BENCH") f.insert(f.end(), {"0", "0", "0", "0", ""});
        // conditions (none), adjustedOrderType, triggerPrice, trailStopPrice, lmtPriceOffset,
        // adjustedStopPrice, adjustedStopLimitPrice, adjustedTrailingAmount, adjustableTrailingUnit
        f.insert(f.end(), {"0", "None", kUnsetDouble, kUnsetDouble, kUnsetDouble, kUnsetDouble, kUnsetDouble,
                           kUnsetDouble, "0"});
    }
    // Name, value and display name of the soft dollar tier, empty for none. The single fields
    // after it are cashQty, dontUseAutoPriceForHedge, isOmsContainer and
    // discretionaryUpToLimitPrice, each from its own version on.
    if (version_ >= 106) f.insert(f.end(), {"", "", ""});
    if (version_ >= 111) f.push_back(kUnsetDouble);
    if (version_ >= 141) f.push_back("0");
    if (version_ >= 145) f.push_back("0");
    if (version_ >= 148) f.push_back("0");
    if (version_ >= 151) f.push_back("");  // usePriceMgmtAlgo
    if (version_ >= 158) f.push_back(kUnsetInt);  // duration
    if (version_ >= 160) f.push_back(kUnsetInt);  // postToAts
    if (version_ >= 162) f.push_back("0");  // autoCancelParent
    // minTradeQty, minCompeteSize, competeAgainstBestOffset, midOffsetAtWhole, midOffsetAtHalf
    if (version_ >= 170) f.insert(f.end(), {kUnsetInt, kUnsetInt, kUnsetDouble, kUnsetDouble, kUnsetDouble});
    return f;
}

// The average fill price is sent a second time as the last fill price. Without a `client_id` the
// order counts as this session's own; answer() passes one for canned orders that may belong to
// another client.
bool TwsSession::order_status(int order_id, const FakeTwsOrderStatus& s, std::optional<int> client_id) {
    std::vector<std::string> f{"3"};
    if (version_ < 131) f.push_back("6");
    f.insert(f.end(), {num(order_id), s.status, quantity(s.filled), quantity(s.remaining), num(s.avg_fill_price),
                       num(perm_or_default(order_id, s.perm_id)), "0", num(s.avg_fill_price),
                       num(client_id.value_or(client_id_)), ""});
    if (version_ >= 131) f.push_back("0");
    return send(f);
}

bool TwsSession::open_order_end() { return send({"53", "1"}); }

// Turns a share count into text for the agreed version. The cast cuts the fraction off and does
// not round: 1.9 shares go out as "1" at version 100 and as "1.9" from 101 on.
std::string TwsSession::quantity(double v) const {
    // Servers before 101 speak whole shares only.
    return version_ >= 101 ? num(v) : num(static_cast<long long>(v));
}

bool TwsSession::position(const FakeTwsPosition& p) {
    return send({"61", "3", p.account, num(p.con_id), p.symbol, "STK", "", "0", "", "", "NASDAQ", "USD", p.symbol,
                 "NMS", quantity(p.position), num(p.avg_cost)});
}
bool TwsSession::position_end() { return send({"62", "1"}); }

bool TwsSession::account_summary(int req, const FakeTwsSummaryRow& r) {
    return send({"63", "1", num(req), r.account, r.tag, r.value, r.currency});
}
bool TwsSession::account_summary_end(int req) { return send({"64", "1", num(req)}); }

// The message grows with the version: the daily figure alone below 129, unrealized added from 129,
// realized from 135. A client at 130 thus gets two amounts, and the third argument is dropped.
bool TwsSession::pnl(int req, double daily, double unrealized, double realized) {
    std::vector<std::string> f{"94", num(req), num(daily)};
    if (version_ >= 129) f.push_back(num(unrealized));
    if (version_ >= 135) f.push_back(num(realized));
    return send(f);
}

bool TwsSession::symbol_samples(int req, const std::vector<FakeTwsSymbol>& list) {
    // The row count comes first because rows have no separator; the client relies on it to know
    // where the list ends. An empty list is a valid answer with count 0.
    std::vector<std::string> f{"79", num(req), num(static_cast<int>(list.size()))};
    for (const auto& s : list) {
        // The "2" counts the derivative types that follow it, "OPT" and "WAR". Changing that list
        // means changing the count too.
        f.insert(f.end(), {num(s.con_id), s.symbol, s.sec_type, s.primary_exchange, s.currency, "2", "OPT", "WAR"});
        if (version_ >= 176) f.insert(f.end(), {s.description, ""});
    }
    return send(f);
}

// One contract is one message; contract_data_end() closes the list. The trading hours go out
// twice, as trading hours and as liquid hours. Near the end of the fixed part, "1" counts the id
// pairs that follow: one ISIN with its value.
bool TwsSession::contract_data(int req, const FakeTwsContract& c) {
    std::vector<std::string> f{"10"};
    if (version_ < 164) f.push_back("8");
    f.insert(f.end(), {num(req), c.symbol, c.sec_type, "", "0", "", "SMART", c.currency, c.symbol, "NMS", "NMS",
                       num(c.con_id), num(c.min_tick)});
    if (version_ >= 110 && version_ < 164) f.push_back("1");
    f.insert(f.end(), {c.multiplier, "ACTIVETIM,AD,ALERT,LMT,MKT,STP", "SMART,NASDAQ,ARCA", "1", "0", c.long_name,
                       "NASDAQ", "", c.industry, c.category, "Computers", "US/Eastern", c.trading_hours,
                       c.trading_hours, "", "", "1", "ISIN", "US0378331005"});
    if (version_ >= 121) f.push_back("1");
    if (version_ >= 122) f.insert(f.end(), {"", ""});
    if (version_ >= 126) f.push_back("26,26");
    if (version_ >= 134) f.push_back("");
    if (version_ >= 152) f.push_back("COMMON");
    // Version 163 alone carries a single size step here. From 164 on three size values take its
    // place, so the two tests must never both hold.
    if (version_ >= 163 && version_ < 164) f.push_back("0.0001");
    if (version_ >= 164) f.insert(f.end(), {"0.0001", "0.0001", "100"});
    return send(f);
}
bool TwsSession::contract_data_end(int req) { return send({"52", "1", num(req)}); }

// Order book row with its market maker or exchange named. From version 146 on a last field marks
// the row as smart depth. depth() is the variant without a name, under another message id.
bool TwsSession::depth_l2(int req, int position, const std::string& mm, int operation, int side, double price,
                          double size) {
    std::vector<std::string> f{"13",           "1",       num(req),   num(position), mm,
                               num(operation), num(side), num(price), num(size)};
    if (version_ >= 146) f.push_back("1");
    return send(f);
}
bool TwsSession::depth(int req, int position, int operation, int side, double price, double size) {
    return send({"12", "1", num(req), num(position), num(operation), num(side), num(price), num(size)});
}
// `time` is in whole seconds since the epoch. The "0" is the attribute mask, and the empty last
// field holds the special conditions.
bool TwsSession::tick_by_tick_last(int req, long long time, double price, double size, const std::string& exchange) {
    return send({"99", num(req), "2", num(time), num(price), num(size), "0", exchange, ""});
}
bool TwsSession::tick_price(int req, int tick_type, double price, double size) {
    return send({"1", "6", num(req), num(tick_type), num(price), num(size), "0"});
}
bool TwsSession::tick_size(int req, int tick_type, double size) {
    return send({"2", "6", num(req), num(tick_type), num(size)});
}
bool TwsSession::tick_string(int req, int tick_type, const std::string& value) {
    return send({"46", "6", num(req), num(tick_type), value});
}
// Shorthand for a fill of this session's own order: it fills in the ids and leaves the rest at the
// defaults of FakeTwsExecution.
bool TwsSession::execution(int req, int order_id) {
    FakeTwsExecution e;
    e.order_id = order_id;
    e.client_id = client_id_;
    return execution(req, e);
}

// Also used for fills of other clients, so the client id comes from `e` and not from the session.
// `e.exec_id` is what commission_report() refers to later.
bool TwsSession::execution(int req, const FakeTwsExecution& e) {
    std::vector<std::string> f{"11"};
    if (version_ < 136) f.push_back("10");
    f.insert(f.end(), {num(req), num(e.order_id), "265598", e.symbol, "STK", "", "0", "", "", "ISLAND", "USD", e.symbol,
                       "NMS", e.exec_id, "20261214 10:00:00", e.account, "ISLAND", e.side, quantity(e.shares),
                       num(e.price), num(perm_or_default(e.order_id, e.perm_id)), num(e.client_id), "0",
                       quantity(e.cum_qty), num(e.avg_price), "", "", ""});
    if (version_ >= 103) f.push_back("");   // modelCode
    if (version_ >= 136) f.push_back("1");  // lastLiquidity: added liquidity
    return send(f);
}

bool TwsSession::execution_end(int req) { return send({"55", "1", num(req)}); }

// Carries no request id; the client matches it to its fill by `exec_id`. Realized profit and yield
// are sent as unset.
bool TwsSession::commission_report(const std::string& exec_id, double commission) {
    // version, execId, commission, currency, realizedPNL, yield, yieldRedemptionDate
    return send({"59", "1", exec_id, num(commission), "USD", kUnsetDouble, kUnsetDouble, ""});
}

// Close to the open order in content but a different layout, so the two cannot share a builder.
// Fields that came in by version 150 are written without a test; answer() therefore does not send
// this message to sessions below 150.
bool TwsSession::completed_order(const FakeTwsCompleted& c) {
    const FakeTwsOrder& o = c.order;
    std::vector<std::string> f{"101", "265598", o.symbol, "STK", "", "0", "", "", "SMART", "USD", o.symbol, "NMS"};
    // action, totalQuantity, orderType, lmtPrice, auxPrice, tif, ocaGroup, account, openClose,
    // origin, orderRef, permId
    f.insert(f.end(), {o.action, quantity(o.quantity), o.order_type, o.limit_price ? num(*o.limit_price) : kUnsetDouble,
                       "0", o.tif, "", o.account, "", "0", "", num(perm_or_default(o.order_id, o.perm_id))});
    // outsideRth, hidden, discretionaryAmt, goodAfterTime, faGroup, faMethod, faPercentage,
    // faProfile, modelCode, goodTillDate, rule80A, percentOffset, settlingFirm, shortSaleSlot,
    // designatedLocation, exemptCode
    f.insert(f.end(), {"0", "0", "0", "", "", "", "", "", "", "", "0", kUnsetDouble, "", "0", "", "-1"});
    // startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper, displaySize,
    // sweepToFill, allOrNone, minQty, ocaType, triggerMethod
    f.insert(f.end(), {kUnsetDouble, kUnsetDouble, kUnsetDouble, kUnsetDouble, kUnsetDouble, "0", "0", "0", kUnsetInt,
                       "3", "0"});
    // volatility, volatilityType, deltaNeutralOrderType "None" with its conId and short-sale
    // fields, deltaNeutralAuxPrice, continuousUpdate, referencePriceType
    f.insert(f.end(), {kUnsetDouble, "0", "None", kUnsetDouble, "0", "0", "0", "", "0", "0"});
    // trailStopPrice, trailingPercent, comboLegsDescrip, comboLegsCount, orderComboLegsCount,
    // smartComboRoutingParamsCount, scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement,
    // hedgeType, clearingAccount, clearingIntent, notHeld, deltaNeutralContract, algoStrategy,
    // solicited
    f.insert(f.end(), {kUnsetDouble, kUnsetDouble, "", "0", "0", "0", "", "", kUnsetDouble, "", "", "IB", "0", "0", "",
                       "0"});
    // status, randomizeSize, randomizePrice
    f.insert(f.end(), {c.status, "0", "0"});
    if (o.order_type == "PEG BENCH") f.insert(f.end(), {"0", "0", "0", "0", ""});
    // conditions (none), trailStopPrice, lmtPriceOffset
    f.insert(f.end(), {"0", kUnsetDouble, kUnsetDouble});
    // The open order tests the version for this field and the two after it. Here they are
    // unconditional because the message itself is newer than they are.
    f.push_back(kUnsetDouble);  // cashQty (version 111 on)
    f.push_back("0");           // dontUseAutoPriceForHedge (141 on)
    f.push_back("0");           // isOmsContainer (145 on)
    // autoCancelDate, filledQuantity, refFuturesConId, autoCancelParent, shareholder,
    // imbalanceOnly, routeMarketableToBbo, parentPermId, completedTime, completedStatus
    f.insert(f.end(), {"", quantity(c.filled), "0", "0", "", "0", "0", "0", c.completed_time, c.completed_status});
    // minTradeQty, minCompeteSize, competeAgainstBestOffset, midOffsetAtWhole, midOffsetAtHalf
    if (version_ >= 170) f.insert(f.end(), {kUnsetInt, kUnsetInt, kUnsetDouble, kUnsetDouble, kUnsetDouble});
    return send(f);
}

bool TwsSession::completed_orders_end() { return send({"102"}); }

// Prepares an abrupt end; the descriptor stays open until finish() in serve() closes it.
void TwsSession::reset() {
    std::lock_guard lk(send_mu_);
    if (fd_ < 0) return;
    // Linger on with a time of zero makes the later close() send a reset in place of an orderly
    // end, so the client sees a connection error. Stopping the read side then wakes the session's
    // thread, which leaves its loop and does that close.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RD);
}

void TwsSession::close() {
    // Not under the send lock: a send blocked on a client that reads nothing holds it, and this
    // shutdown is what wakes that send.
    std::lock_guard lk(fd_mu_);
    // Wakes a blocked read or send but leaves closing to the session's own thread. `fd_mu_` keeps
    // finish() from closing the descriptor in between, after which its number could belong to
    // another socket.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

namespace {

// Picks the tested fields out of an order request by position. Below version 145 a message version
// sits at index 1, so the order id is at 2; from 145 on it is at 1. The other offsets count from
// there: at version 145 the symbol is field 3, the action 16 and the quantity 17. The limit price
// stays text, so an empty one can be told from zero.
SeenOrder seen_order(const TwsSession& s, const TwsFrame& f) {
    std::size_t i = s.server_version() < 145 ? 2 : 1;
    SeenOrder o;
    o.order_id = to_int(f.at(i));
    o.symbol = f.at(i + 2);
    o.sec_type = f.at(i + 3);
    o.exchange = f.at(i + 8);
    o.currency = f.at(i + 10);
    o.action = f.at(i + 15);
    o.quantity = to_double(f.at(i + 16));
    o.order_type = f.at(i + 17);
    o.limit_price = f.at(i + 18);
    o.tif = f.at(i + 20);
    o.account = f.at(i + 22);
    return o;
}

}  // namespace

// --- FakeTws ---

FakeTws::FakeTws() : FakeTws(Options{}) {}

// Ready for connections once it returns: a client that connects before the first accept waits in
// the listen backlog. The thread starts last because it uses the listening socket at once.
FakeTws::FakeTws(Options o) : opt_(std::move(o)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and servers in
    // parallel tests do not collide. getsockname() below reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. With the flag set first, a session is either in the copied list or is never
// started. Shutting the listener wakes the accept thread, and once that is joined the list of
// session threads no longer grows. Closing the sessions then lets their threads end. The joins run
// without the mutex, because finish() needs it.
FakeTws::~FakeTws() {
    std::vector<std::shared_ptr<TwsSession>> live;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        live = live_;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& s : live) s->close();
    for (auto& t : sessions_threads_) t.join();
    ::close(listen_fd_);
}

std::string FakeTws::address() const { return "127.0.0.1:" + std::to_string(port_); }

// The port number is read back while the socket is still open, since the kernel chose it at bind.
std::uint16_t FakeTws::refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);  // bound, never listened: connects are refused
    return ntohs(a.sin_port);
}

// Replaces the whole list, as do the setters below. answer() copies the data when a request comes
// in, so a change shows from the next request on and nothing is pushed to clients already
// connected.
void FakeTws::set_positions(std::vector<FakeTwsPosition> p) {
    std::lock_guard lk(mu_);
    positions_ = std::move(p);
}
void FakeTws::set_open_orders(std::vector<FakeTwsOrder> o) {
    std::lock_guard lk(mu_);
    open_orders_ = std::move(o);
}
void FakeTws::set_completed_orders(std::vector<FakeTwsCompleted> c) {
    std::lock_guard lk(mu_);
    completed_ = std::move(c);
}
void FakeTws::set_executions(std::vector<FakeTwsExecution> e) {
    std::lock_guard lk(mu_);
    executions_ = std::move(e);
}
void FakeTws::set_summary(std::vector<FakeTwsSummaryRow> rows) {
    std::lock_guard lk(mu_);
    summary_ = std::move(rows);
}
void FakeTws::set_symbols(std::vector<FakeTwsSymbol> s) {
    std::lock_guard lk(mu_);
    symbols_ = std::move(s);
}
void FakeTws::set_contracts(std::vector<FakeTwsContract> c) {
    std::lock_guard lk(mu_);
    contracts_ = std::move(c);
}
void FakeTws::set_market(FakeTwsMarket m) {
    std::lock_guard lk(mu_);
    market_ = m;
}
// The function runs on the session's thread for each frame read after the handshake, once the
// frame is recorded and before it is answered. It is called without the mutex, so it may use the
// accessors here. A slow one delays the answer.
void FakeTws::watch(std::function<void(const TwsFrame&)> f) {
    std::lock_guard lk(mu_);
    watch_ = std::move(f);
}
// The handler takes the place of the built-in answer for that message id; an empty one brings the
// built-in answer back. It is not asked for the session's first start message, nor for the
// open-order request when a flood is set.
void FakeTws::on(int msg_id, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[msg_id] = std::move(h);
}

std::vector<TwsFrame> FakeTws::frames() const {
    std::lock_guard lk(mu_);
    return frames_;
}
std::vector<TwsFrame> FakeTws::frames(int msg_id) const {
    std::lock_guard lk(mu_);
    std::vector<TwsFrame> out;
    for (const auto& f : frames_)
        if (f.id() == msg_id) out.push_back(f);
    return out;
}
// Counts frames of all sessions since the server was made, not from this call on, so frames that
// came earlier satisfy it at once. Returns false when the time runs out first.
bool FakeTws::wait_frames(int msg_id, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
        std::size_t n = 0;
        for (const auto& f : frames_) n += f.id() == msg_id ? 1 : 0;
        return n >= count;
    });
}
std::vector<std::string> FakeTws::greetings() const {
    std::lock_guard lk(mu_);
    return greetings_;
}
std::vector<SeenOrder> FakeTws::orders() const {
    std::lock_guard lk(mu_);
    return orders_;
}
// Lists the id of each start message in order of arrival, including ids that were then refused as
// in use.
std::vector<int> FakeTws::client_ids() const {
    std::lock_guard lk(mu_);
    return client_ids_;
}
// Runs `f` on the newest live session, or returns false if there is none. A session counts as live
// from its accept on, so a test that needs the handshake done should wait for a frame first. The
// mutex is let go before the call and the shared pointer keeps the session; if its connection ends
// meanwhile, its sends return false.
bool FakeTws::with_session(const std::function<void(TwsSession&)>& f) {
    std::shared_ptr<TwsSession> s;
    {
        std::lock_guard lk(mu_);
        if (live_.empty()) return false;
        s = live_.back();
    }
    f(*s);
    return true;
}
int FakeTws::closed_sessions() const {
    std::lock_guard lk(mu_);
    return closed_;
}
// Counts each session that has ended, whichever side ended it and also when its handshake failed.
bool FakeTws::wait_closed_sessions(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return closed_ >= n; });
}

void FakeTws::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a client that gave up while still in the backlog, is no
            // reason to stop. Other errors end the loop, among them the one caused by the
            // destructor shutting the listener.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Held from the stop check until the thread is stored, so the destructor cannot copy the
        // session list in between and miss this one.
        std::lock_guard lk(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        auto s = std::make_shared<TwsSession>();
        s->fd_ = fd;
        s->number_ = ++sessions_;
        live_.push_back(s);
        sessions_threads_.emplace_back([this, s] { serve(s); });
    }
}

// The life of one connection on its own thread: handshake, start, then requests until the stream
// ends. Each way out goes through `finish` exactly once.
void FakeTws::serve(std::shared_ptr<TwsSession> s) {
    auto finish = [&] {
        {
            // Both session locks are taken, so no send() or close() is using the descriptor when
            // it is closed. Setting it to -1 makes later calls leave it alone.
            std::scoped_lock lk(s->send_mu_, s->fd_mu_);
            ::close(s->fd_);
            s->fd_ = -1;
        }
        std::lock_guard lk(mu_);
        // Taking the session off the live list also frees its client id for the next connection.
        // The count goes up after the socket is closed, so a test woken here finds the connection
        // gone.
        std::erase(live_, s);
        ++closed_;
        cv_.notify_all();
    };
    // "API\0", then the length-prefixed version range.
    char api[4];
    auto range = read_exact(s->fd_, api, 4) && std::memcmp(api, "API\0", 4) == 0 ? read_frame(s->fd_) : std::nullopt;
    if (!range) return finish();
    {
        std::lock_guard lk(mu_);
        // Recorded before any fault is played, so a test can check what the client offered even
        // when the handshake then fails.
        greetings_.push_back(*range);
    }
    switch (opt_.fault) {
    case Fault::CloseDuringHandshake:
        return finish();
    case Fault::ResetDuringHandshake:
        s->reset();
        return finish();
    case Fault::SilentGreeting:
        // Reads and drops what comes until the client gives up. These frames are not recorded.
        while (read_frame(s->fd_)) {
        }
        return finish();
    default:
        break;
    }
    // The client's range "vMIN..MAX" (or "vN"); the session speaks the highest both know.
    int client_max = 0, client_min = 0;
    // "v100..176" gives 100 and 176; "v157" gives 157 for both. Text without the leading "v"
    // leaves both at 0 and falls out at the range check below.
    if (range->size() > 1 && (*range)[0] == 'v') {
        auto dots = range->find("..");
        client_min = to_int(range->substr(1, dots == std::string::npos ? std::string::npos : dots - 1));
        client_max = dots == std::string::npos ? client_min : to_int(range->substr(dots + 2));
    }
    const int server_max = std::min(opt_.server_version, kMaxVersion);
    // No common version: the connection closes without a message. With a `server_max` of 170, a
    // client of 100 to 176 gets 170, while one that starts at 171 is refused here.
    if (client_max < kMinVersion || client_min > server_max) return finish();
    s->version_ = std::min(server_max, client_max);
    s->hello();

    bool started = false;
    while (auto payload = read_frame(s->fd_)) {
        TwsFrame f{split(*payload), s->number_};
        {
            std::lock_guard lk(mu_);
            // Recorded and announced before the answer goes out, so a client that has its answer
            // can count on the frame being visible to the test.
            frames_.push_back(f);
            if (f.id() == 3) {  // recorded whatever answers it
                orders_.push_back(seen_order(*s, f));
                // Remembered for the id request, so that a client asking for the next valid id is
                // not given one already used here.
                highest_order_id_ = std::max(highest_order_id_, orders_.back().order_id);
            }
            cv_.notify_all();
        }
        std::function<void(const TwsFrame&)> watch;
        {
            std::lock_guard lk(mu_);
            // Copied and called outside the lock, since the function may itself call methods that
            // take the mutex.
            watch = watch_;
        }
        if (watch) watch(f);
        // The start message holds the client id in field 2, after its own version. A repeated one
        // does not start the session again and goes to answer(), which has no built-in reply for
        // it.
        if (!started && f.id() == 71) {
            started = true;
            s->client_id_ = to_int(f.at(2));
            bool in_use;
            {
                // An id is taken if the options say so or if another live session has it. The
                // session itself is in the list too and has to be skipped.
                std::lock_guard lk(mu_);
                client_ids_.push_back(s->client_id_);
                in_use = opt_.client_ids_in_use.count(s->client_id_) > 0;
                for (const auto& other : live_)
                    if (other != s && other->client_id_ == s->client_id_) in_use = true;
            }
            if (in_use) {
                s->error(-1, 326,
                         "Unable to connect as the client id is already in use. Retry with a unique client id.");
                return finish();
            }
            // The client's id is noted but it never gets its accounts or next order id. The loop
            // still records and answers its other requests.
            if (opt_.fault == Fault::SilentStart) continue;
            // The burst a client gets after starting. The three messages with id -1 are status
            // notices about data farms, sent as errors although nothing failed.
            s->managed_accounts(opt_.accounts);
            s->next_valid_id(opt_.next_valid_id);
            s->error(-1, 2104, "Market data farm connection is OK:usfarm");
            s->error(-1, 2106, "HMDS data farm connection is OK:ushmds");
            s->error(-1, 2158, "Sec-def data farm connection is OK:secdefnj");
            continue;
        }
        if (opt_.flood != Flood::None && f.id() == 16) {  // the open-order list never ends
            flood(*s);
            return finish();
        }
        answer(*s, f);
    }
    finish();
}

// Sends until a send fails, because the client has closed or the server is being torn down.
// Nothing is read meanwhile.
void FakeTws::flood(TwsSession& s) {
    // The big frames stay just under the length limit that read_frame() applies. The 64 bytes kept
    // free hold the 25 characters before the filler and at most 21 bytes of other fields and
    // terminators.
    const std::size_t size = opt_.flood == Flood::BigFrames ? 0x00FFFFFF - 64 : 64 * 1024;
    const std::string text = "Order rejected - reason: " + std::string(size, 'x');
    // Each message has a new id, so a client that stores them by id keeps growing. The count
    // starts over before the int would overflow.
    for (int id = 1'000'000;; id = id == std::numeric_limits<int>::max() ? 1'000'000 : id + 1) {
        const bool sent = opt_.flood == Flood::OrderStatus ? s.order_status(id, {"Submitted", 0, 100, 0})
                                                           : s.error(id, 201, text);
        if (!sent) return;
    }
}

// Copies what an answer may need under the mutex and sends without it. A blocked send then does
// not hold up the test's setters and waits, and a list changed midway does not affect this answer.
void FakeTws::answer(TwsSession& s, const TwsFrame& f) {
    Handler h;
    std::vector<FakeTwsPosition> positions;
    std::vector<FakeTwsOrder> orders;
    std::vector<FakeTwsCompleted> completed;
    std::vector<FakeTwsExecution> executions;
    std::vector<FakeTwsSummaryRow> summary;
    std::vector<FakeTwsSymbol> symbols;
    std::vector<FakeTwsContract> contracts;
    FakeTwsMarket market;
    int next_id = 0;
    {
        std::lock_guard lk(mu_);
        if (auto it = handlers_.find(f.id()); it != handlers_.end()) h = it->second;
        positions = positions_;
        orders = open_orders_;
        completed = completed_;
        executions = executions_;
        summary = summary_;
        symbols = symbols_;
        contracts = contracts_;
        market = market_;
        // If the highest order placed is 140 and the configured id is 100, the client gets 141;
        // the configured id wins while it is the larger.
        next_id = std::max(opt_.next_valid_id, highest_order_id_ + 1);
    }
    if (h) return h(s, f);
    // With end markers omitted the rows still come but the list is never closed, which lets a test
    // see how the client copes with an endless wait.
    const bool ends = !opt_.omit_end_markers;
    switch (f.id()) {
    case 61:  // REQ_POSITIONS
        for (const auto& p : positions) s.position(p);
        if (ends) s.position_end();
        break;
    case 16:  // REQ_ALL_OPEN_ORDERS
        for (const auto& o : orders) {
            s.open_order(o);
            if (o.status) {
                auto st = *o.status;
                // A status without a permanent id takes the order's, so both messages name the
                // same one. If neither has one, both fall back to the default derived from the
                // order id.
                if (st.perm_id == 0) st.perm_id = o.perm_id;
                s.order_status(o.order_id, st, o.client_id);
            }
        }
        if (ends) s.open_order_end();
        break;
    case 99:  // REQ_COMPLETED_ORDERS: every client's, as TWS lists them
        if (s.server_version() < 150) break;
        for (const auto& c : completed) s.completed_order(c);
        if (ends) s.completed_orders_end();
        break;
    case 7: {  // REQ_EXECUTIONS: version, reqId, then the filter (clientId, account, time, symbol, ...)
        const int req = to_int(f.at(2));
        const int client = to_int(f.at(3));
        for (const auto& e : executions) {
            // Client 0, an empty account and an empty symbol each match anything; a filter that is
            // set must be equal.
            if ((client != 0 && e.client_id != client) || (!f.at(4).empty() && e.account != f.at(4)) ||
                (!f.at(6).empty() && e.symbol != f.at(6)))
                continue;
            s.execution(req, e);
        }
        if (ends) s.execution_end(req);
        break;
    }
    case 62: {  // REQ_ACCOUNT_SUMMARY
        const int req = to_int(f.at(2));
        for (const auto& r : summary) s.account_summary(req, r);
        if (ends) s.account_summary_end(req);
        break;
    }
    case 81: {  // REQ_MATCHING_SYMBOLS
        std::vector<FakeTwsSymbol> hits;
        // Matches from the start of the symbol and respects case: "AA" finds "AAPL" but not "BAA".
        // An empty pattern finds all. No hits still gives an answer, with count 0.
        for (const auto& sym : symbols)
            if (sym.symbol.rfind(f.at(2), 0) == 0) hits.push_back(sym);
        s.symbol_samples(to_int(f.at(1)), hits);
        break;
    }
    case 9: {  // REQ_CONTRACT_DATA
        const int req = to_int(f.at(2));
        bool found = false;
        // Several contracts may share a symbol, and each is sent. When none matches, the error
        // alone ends the request, without an end marker.
        for (const auto& c : contracts)
            if (c.symbol == f.at(4)) {
                s.contract_data(req, c);
                found = true;
            }
        if (!found)
            s.error(req, 200, "No security definition has been found for the request");
        else if (ends)
            s.contract_data_end(req);
        break;
    }
    case 3: {  // PLACE_ORDER: acknowledged as TWS does, open order then status
        SeenOrder seen;
        {
            std::lock_guard lk(mu_);
            seen = orders_.back();
        }
        // Echoes the order back as accepted but not working yet: nothing filled, the whole
        // quantity remaining. The order is not added to the canned open orders, so a later list
        // shows it only if the test puts it there.
        FakeTwsOrder o;
        o.order_id = seen.order_id;
        o.account = seen.account;
        o.symbol = seen.symbol;
        o.action = seen.action;
        o.quantity = seen.quantity;
        o.order_type = seen.order_type;
        // An empty price must stay unset. Converted, it would read as a limit of 0.
        if (!seen.limit_price.empty()) o.limit_price = to_double(seen.limit_price);
        o.tif = seen.tif;
        o.state = "PreSubmitted";
        s.open_order(o);
        s.order_status(o.order_id, {"PreSubmitted", 0, o.quantity, 0});
        break;
    }
    case 4:  // CANCEL_ORDER (the order id sits after the message version up to version 191)
        // Code 202 reports the cancel through the error message, then the status confirms it. The
        // id is taken as given, whether or not such an order was placed.
        s.error(to_int(f.at(2)), 202, "Order Canceled - reason:");
        s.order_status(to_int(f.at(2)), {"Cancelled", 0, 0, 0});
        break;
    case 8:  // REQ_IDS
        s.next_valid_id(next_id);
        break;
    case 17:  // REQ_MANAGED_ACCTS
        s.managed_accounts(opt_.accounts);
        break;
    case 92:  // REQ_PNL
        // With streaming answers off, requests for live data are recorded but get no reply. The
        // same test opens the other streaming cases below.
        if (!opt_.stream_answers) break;
        s.pnl(to_int(f.at(1)), market.daily_pnl, market.unrealized_pnl, market.realized_pnl);
        break;
    case 10: {  // REQ_MKT_DEPTH: a few levels each side, by exchange when smart depth was asked for
        if (!opt_.stream_answers) break;
        const int v = s.server_version();
        // From version 149 on the request holds one more contract field ahead of the row count,
        // which moves the count from index 14 to 15. The smart depth flag follows the count and is
        // read from 146 on.
        const std::size_t rows_at = v >= 149 ? 15 : 14;
        const bool smart = v >= 146 && f.at(rows_at + 1) == "1";
        const int req = to_int(f.at(2));
        // Capped at five because `makers` has five names. A request for 10 rows gets 5; a negative
        // or unreadable count gets none.
        const int rows = std::clamp(to_int(f.at(rows_at)), 0, 5);
        static const char* makers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
        for (int i = 0; i < rows; ++i)
            for (int side : {1, 0}) {
                // Side 1 is the bid, below the last price, and 0 the ask, above it. With a last
                // price of 100, level 0 is 99.99 and 100.01 with size 100, level 1 is 99.98 and
                // 100.02 with size 200.
                const double price = market.last + (side == 1 ? -0.01 : 0.01) * (i + 1);
                const double size = 100.0 * (i + 1);
                if (smart)
                    s.depth_l2(req, i, makers[i], 0, side, price, size);
                else
                    s.depth(req, i, 0, side, price, size);
            }
        break;
    }
    case 97: {  // REQ_TICK_BY_TICK: two trades for "Last" and "AllLast"
        if (!opt_.stream_answers) break;
        const std::string type = f.at(14);
        // Quote types of this request get no answer.
        if (type != "Last" && type != "AllLast") break;
        const int req = to_int(f.at(1));
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        s.tick_by_tick_last(req, now, market.last, 100, "NASDAQ");
        s.tick_by_tick_last(req, now, market.last + 0.01, 200, "ARCA");
        break;
    }
    case 1: {  // REQ_MKT_DATA: bid, ask, last and volume; RT Volume when generic tick 233 is asked for
        if (!opt_.stream_answers) break;
        const int req = to_int(f.at(2));
        // The delta-neutral flag at 15 is followed by three contract fields when it is "1", so the
        // list of generic ticks moves from 16 to 19.
        const std::size_t generic_at = f.at(15) == "1" ? 19 : 16;  // after a delta-neutral contract
        s.tick_price(req, 1, market.last - 0.01, 300);
        s.tick_price(req, 2, market.last + 0.01, 200);
        s.tick_price(req, 4, market.last, 100);
        s.tick_size(req, 8, market.volume_lots);
        // The added commas let the first and last entries match like the others, while a number
        // such as 1233 does not match.
        std::string ticks = "," + f.at(generic_at) + ",";
        if (ticks.find(",233,") != std::string::npos) {
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            // One string of six parts: price, size, time, total volume, average price and the
            // single-trade flag. The time is in milliseconds here, unlike the seconds of
            // tick-by-tick trades. The volume is kept in lots and multiplied by 100 for shares, so
            // 5 lots read 500.
            s.tick_string(req, 48,
                          num(market.last) + ";100;" + num(ms) + ";" + num(market.volume_lots * 100) + ";" +
                              num(market.last - 0.02) + ";false");
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace peers
