// Every message the fake TWS can send, at every server version it speaks, read back field by field
// with a decoder written from the protocol that reads every field, not only the ones our client
// uses: a message short of a field, with one too many, or with a field of the wrong kind fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_tws.hpp"
#include "tws_fixture.hpp"
#include "tws/client.hpp"
#include "tws/wire.hpp"

namespace {

using Fields = std::vector<std::string>;

// Reads a message's fields strictly: integers must be integers, numbers numbers, flags 0 or 1
// (an empty field is TWS's "unset" for all three).
class Strict {
public:
    // Keeps a reference to the fields and no copy, so the vector must outlive the reader.
    explicit Strict(const Fields& f) : f_(f) {}

    std::string str(const char* what) { return next(what); }
    // The whole field has to be consumed, so "12x" and "1.0" fail, as does a number too large for
    // the type. A failure is recorded and not thrown, and the caller goes on reading.
    long long i(const char* what) {
        const std::string s = next(what);
        if (s.empty()) return 0;
        long long v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) fail(std::string(what) + " is not an integer: " + s);
        return v;
    }
    // An unset field reads as 0, which the callers rely on: a scale increment left empty is not
    // above 0, so the fields that depend on it are not expected.
    double d(const char* what) {
        const std::string s = next(what);
        if (s.empty()) return 0;
        double v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) fail(std::string(what) + " is not a number: " + s);
        return v;
    }
    bool b(const char* what) {
        const std::string s = next(what);
        // Any text other than empty, "0" or "1" is an error. This catches a shifted field early,
        // since a price or a name rarely passes as a flag.
        if (!s.empty() && s != "0" && s != "1") fail(std::string(what) + " is not a flag: " + s);
        return s == "1";
    }
    // Quantities are whole numbers before version 101.
    double qty(const char* what, int version) { return version >= 101 ? d(what) : static_cast<double>(i(what)); }

    // Empty when every field was read and nothing is left over.
    std::string verdict() const {
        // The first error takes precedence over the count of leftover fields, because a misread
        // early in the message usually causes the leftovers too.
        if (!error_.empty()) return error_;
        if (i_ != f_.size()) return std::to_string(f_.size() - i_) + " field(s) left after the last one";
        return {};
    }

private:
    // The one place that moves through the fields. Past the end it records an underrun and returns
    // an empty string, which the typed readers take as unset. Counts then read as 0 and their
    // loops stop, so a short message is decoded to its end without reading out of bounds.
    std::string next(const char* what) {
        if (i_ >= f_.size()) {
            fail(std::string("underrun at ") + what);
            return {};
        }
        return f_[i_++];
    }
    void fail(std::string e) {
        // Keeps only the first failure. Those after it are mostly its consequences and would hide
        // which field was wrong.
        if (error_.empty()) error_ = std::move(e);
    }
    const Fields& f_;
    // Index of the next unread field. A message was read exactly when this equals the number of
    // fields and no error is set.
    std::size_t i_ = 0;
    std::string error_;
};

// v is the message's own version or, where the message no longer carries one, a number that stands
// in for it. From 32 on the multiplier and the trading class are both present.
void contract_head(Strict& r, int v) {  // open order and its kin
    r.i("conId");
    r.str("symbol");
    r.str("secType");
    r.str("lastTradeDate");
    r.d("strike");
    r.str("right");
    if (v >= 32) r.str("multiplier");
    r.str("exchange");
    r.str("currency");
    r.str("localSymbol");
    if (v >= 32) r.str("tradingClass");
}

// Action to order reference, as open and completed orders send them; the order type.
std::string order_head(Strict& r, int sv) {
    r.str("action");
    r.qty("totalQuantity", sv);
    // The type is kept and returned because the benchmark fields it calls for come much later in
    // the message.
    const std::string type = r.str("orderType");
    r.d("lmtPrice");
    r.d("auxPrice");
    r.str("tif");
    r.str("ocaGroup");
    r.str("account");
    r.str("openClose");
    r.i("origin");
    r.str("orderRef");
    return type;
}

// After the permanent id: outside-hours flag to designated location (shares allocation in open
// orders only).
void order_attributes(Strict& r, int sv, bool shares_allocation) {
    r.b("outsideRth");
    r.b("hidden");
    r.d("discretionaryAmt");
    r.str("goodAfterTime");
    // The only difference between the two callers in this stretch: open orders have the field and
    // completed orders do not. Reading it for both would shift all that follows by one.
    if (shares_allocation) r.str("sharesAllocation");
    for (const char* fa : {"faGroup", "faMethod", "faPercentage", "faProfile"}) r.str(fa);
    if (sv >= 103) r.str("modelCode");
    r.str("goodTillDate");
    r.str("rule80A");
    r.d("percentOffset");
    r.str("settlingFirm");
    r.i("shortSaleSlot");
    r.str("designatedLocation");
}

// Sent only for orders of type PEG BENCH, so callers must check the type before they read these
// five fields.
void pegged_to_benchmark(Strict& r) {
    r.i("referenceContractId");
    r.b("isPeggedChangeAmountDecrease");
    r.d("peggedChangeAmount");
    r.d("referenceChangeAmount");
    r.str("referenceExchangeId");
}

// Reads an open order in wire order. Two numbers steer it: v for fields added by message version
// and sv for those added by server version. Many fields are present only when an earlier one is
// set, so moving or dropping a read makes the later ones wrong.
void open_order(Strict& r, int sv) {
    // From server version 145 the message has no version field, and the server version takes its
    // place. At 176 each test of v below therefore passes, since the highest compares with 34; at
    // 144 the number comes from the message.
    const int v = sv >= 145 ? sv : static_cast<int>(r.i("version"));
    r.i("orderId");
    contract_head(r, v);
    const std::string type = order_head(r, sv);
    r.i("clientId");
    r.i("permId");
    order_attributes(r, sv, true);
    if (v >= 23) r.i("exemptCode");
    r.i("auctionStrategy");
    for (const char* p : {"startingPrice", "stockRefPrice", "delta", "stockRangeLower", "stockRangeUpper"}) r.d(p);
    r.i("displaySize");
    r.b("blockOrder");
    r.b("sweepToFill");
    r.b("allOrNone");
    r.i("minQty");
    r.i("ocaType");
    r.b("eTradeOnly");
    r.b("firmQuoteOnly");
    r.d("nbboPriceCap");
    r.i("parentId");
    r.i("triggerMethod");
    r.d("volatility");
    r.i("volatilityType");
    const std::string dn = r.str("deltaNeutralOrderType");
    r.d("deltaNeutralAuxPrice");
    // The delta-neutral details follow only when an order type was given. They form two groups
    // because the second came with a later message version.
    if (v >= 27 && !dn.empty()) {
        r.i("deltaNeutralConId");
        r.str("deltaNeutralSettlingFirm");
        r.str("deltaNeutralClearingAccount");
        r.str("deltaNeutralClearingIntent");
    }
    if (v >= 31 && !dn.empty()) {
        r.str("deltaNeutralOpenClose");
        r.b("deltaNeutralShortSale");
        r.i("deltaNeutralShortSaleSlot");
        r.str("deltaNeutralDesignatedLocation");
    }
    r.b("continuousUpdate");
    r.i("referencePriceType");
    r.d("trailStopPrice");
    if (v >= 30) r.d("trailingPercent");
    r.d("basisPoints");
    r.i("basisPointsType");
    r.str("comboLegsDescrip");
    if (v >= 29) {
        // The legs come as a count followed by eight fields each, and their prices as a second
        // list with a count of its own.
        const auto legs = r.i("comboLegsCount");
        for (long long k = 0; k < legs; ++k) {
            r.i("leg conId");
            r.i("leg ratio");
            r.str("leg action");
            r.str("leg exchange");
            r.i("leg openClose");
            r.i("leg shortSaleSlot");
            r.str("leg designatedLocation");
            r.i("leg exemptCode");
        }
        const auto prices = r.i("orderComboLegsCount");
        for (long long k = 0; k < prices; ++k) r.d("orderComboLeg price");
    }
    if (v >= 26) {
        const auto n = r.i("smartComboRoutingParamsCount");
        for (long long k = 0; k < n; ++k) {
            r.str("tag");
            r.str("value");
        }
    }
    // Both branches read two integers; what differs is the meaning of the first one.
    if (v >= 20) {
        r.i("scaleInitLevelSize");
        r.i("scaleSubsLevelSize");
    } else {
        r.i("notSuppScaleNumComponents");
        r.i("scaleInitLevelSize");
    }
    const double increment = r.d("scalePriceIncrement");
    // The group follows only for a real increment. The upper limit excludes the largest double,
    // which the TWS API uses to mark a number as unset.
    if (v >= 28 && increment > 0 && increment < 1e300) {
        r.d("scalePriceAdjustValue");
        r.i("scalePriceAdjustInterval");
        r.d("scaleProfitOffset");
        r.b("scaleAutoReset");
        r.i("scaleInitPosition");
        r.i("scaleInitFillQty");
        r.b("scaleRandomPercent");
    }
    // The condition reads a field as it tests it. Below 24 the short circuit leaves the field
    // unread, as it is not in the message; from 24 on the type is read, and the parameter follows
    // only if the type is not empty.
    if (v >= 24 && !r.str("hedgeType").empty()) r.str("hedgeParam");
    if (v >= 25) r.b("optOutSmartRouting");
    r.str("clearingAccount");
    r.str("clearingIntent");
    if (v >= 22) r.b("notHeld");
    // The same pattern as for the hedge type: the flag is read only from 20 on, and its three
    // fields only when it is 1.
    if (v >= 20 && r.b("deltaNeutralContractPresent")) {
        r.i("dn conId");
        r.d("dn delta");
        r.d("dn price");
    }
    if (v >= 21 && !r.str("algoStrategy").empty()) {
        const auto n = r.i("algoParamsCount");
        for (long long k = 0; k < n; ++k) {
            r.str("tag");
            r.str("value");
        }
    }
    if (v >= 33) r.b("solicited");
    r.b("whatIf");
    r.str("status");
    // Six margin texts that exist from server version 142 on. The three "after" values below them
    // are present at all versions.
    if (sv >= 142)
        for (const char* m : {"initMarginBefore", "maintMarginBefore", "equityWithLoanBefore", "initMarginChange",
                              "maintMarginChange", "equityWithLoanChange"})
            r.str(m);
    r.str("initMarginAfter");
    r.str("maintMarginAfter");
    r.str("equityWithLoanAfter");
    r.d("commission");
    r.d("minCommission");
    r.d("maxCommission");
    r.str("commissionCurrency");
    r.str("warningText");
    if (v >= 34) {
        r.b("randomizeSize");
        r.b("randomizePrice");
    }
    if (sv >= 102) {
        // Here the order type read near the start comes into play. The benchmark fields stand
        // before the conditions count, and only from server version 102 on.
        if (type == "PEG BENCH") pegged_to_benchmark(r);
        // The layout of a condition is not decoded here, so a count above zero is reported as a
        // failure of its own and not left to show up as a misread field further on.
        if (r.i("conditionsCount") > 0) ADD_FAILURE() << "the fake sends no order conditions";
        r.str("adjustedOrderType");
        r.d("triggerPrice");
        r.d("trailStopPrice");
        r.d("lmtPriceOffset");
        r.d("adjustedStopPrice");
        r.d("adjustedStopLimitPrice");
        r.d("adjustedTrailingAmount");
        r.i("adjustableTrailingUnit");
    }
    // From here to the end each field depends on the server version alone. The blocks are in wire
    // order, which is also the order in which they were added, so a newer field belongs after the
    // last one.
    if (sv >= 106) {
        r.str("softDollarTier name");
        r.str("softDollarTier value");
        r.str("softDollarTier displayName");
    }
    if (sv >= 111) r.d("cashQty");
    if (sv >= 141) r.b("dontUseAutoPriceForHedge");
    if (sv >= 145) r.b("isOmsContainer");
    if (sv >= 148) r.b("discretionaryUpToLimitPrice");
    if (sv >= 151) r.b("usePriceMgmtAlgo");
    if (sv >= 158) r.i("duration");
    if (sv >= 160) r.i("postToAts");
    if (sv >= 162) r.b("autoCancelParent");
    if (sv >= 170) {
        r.i("minTradeQty");
        r.i("minCompeteSize");
        r.d("competeAgainstBestOffset");
        r.d("midOffsetAtWhole");
        r.d("midOffsetAtHalf");
    }
}

// Reads a completed order, which resembles an open one but has its own order of fields. It carries
// no message version, and the caller accepts it only from server version 150 on, so few fields are
// conditional.
void completed_order(Strict& r, int sv) {
    // The fixed 32 is the lowest version at which the contract head includes both the multiplier
    // and the trading class.
    contract_head(r, 32);
    const std::string type = order_head(r, sv);
    r.i("permId");
    order_attributes(r, sv, false);
    r.i("exemptCode");
    for (const char* p : {"startingPrice", "stockRefPrice", "delta", "stockRangeLower", "stockRangeUpper"}) r.d(p);
    r.i("displaySize");
    r.b("sweepToFill");
    r.b("allOrNone");
    r.i("minQty");
    r.i("ocaType");
    r.i("triggerMethod");
    r.d("volatility");
    r.i("volatilityType");
    const std::string dn = r.str("deltaNeutralOrderType");
    r.d("deltaNeutralAuxPrice");
    // Four fields in one group, unlike the eight of an open order: the settling firm, the two
    // clearing fields and the open/close text are missing here.
    if (!dn.empty()) {
        r.i("deltaNeutralConId");
        r.b("deltaNeutralShortSale");
        r.i("deltaNeutralShortSaleSlot");
        r.str("deltaNeutralDesignatedLocation");
    }
    r.b("continuousUpdate");
    r.i("referencePriceType");
    r.d("trailStopPrice");
    r.d("trailingPercent");
    r.str("comboLegsDescrip");
    // The three list counts must be zero, since the lists themselves are not decoded here.
    // ADD_FAILURE does not stop the function, so the rest is still read and the verdict still
    // formed.
    if (r.i("comboLegsCount") > 0) ADD_FAILURE() << "the fake sends no combo legs";
    if (r.i("orderComboLegsCount") > 0) ADD_FAILURE() << "the fake sends no combo legs";
    if (r.i("smartComboRoutingParamsCount") > 0) ADD_FAILURE() << "the fake sends no routing params";
    r.i("scaleInitLevelSize");
    r.i("scaleSubsLevelSize");
    const double increment = r.d("scalePriceIncrement");
    if (increment > 0 && increment < 1e300) ADD_FAILURE() << "the fake sends no scale orders";
    if (!r.str("hedgeType").empty()) r.str("hedgeParam");
    r.str("clearingAccount");
    r.str("clearingIntent");
    r.b("notHeld");
    if (r.b("deltaNeutralContractPresent")) ADD_FAILURE() << "the fake sends no delta-neutral contract";
    if (!r.str("algoStrategy").empty()) ADD_FAILURE() << "the fake sends no algos";
    r.b("solicited");
    r.str("status");
    r.b("randomizeSize");
    r.b("randomizePrice");
    if (type == "PEG BENCH") pegged_to_benchmark(r);
    if (r.i("conditionsCount") > 0) ADD_FAILURE() << "the fake sends no order conditions";
    // After the conditions only the stop price and the limit offset follow, not the eight
    // adjustment fields an open order has at this point.
    r.d("trailStopPrice");
    r.d("lmtPriceOffset");
    r.d("cashQty");
    r.b("dontUseAutoPriceForHedge");
    r.b("isOmsContainer");
    r.str("autoCancelDate");
    r.qty("filledQuantity", sv);
    r.i("refFuturesConId");
    r.b("autoCancelParent");
    r.str("shareholder");
    r.b("imbalanceOnly");
    r.b("routeMarketableToBbo");
    r.i("parentPermId");
    r.str("completedTime");
    r.str("completedStatus");
    if (sv >= 170) {
        r.i("minTradeQty");
        r.i("minCompeteSize");
        r.d("competeAgainstBestOffset");
        r.d("midOffsetAtWhole");
        r.d("midOffsetAtHalf");
    }
}

// Reads one contract entry. As with open orders, a message version and the server version both
// decide which fields exist.
void contract_data(Strict& r, int sv) {
    // The version field is gone from server version 164 on. The 8 used instead is the highest
    // value tested below, so all fields that depend on v are expected.
    const int v = sv < 164 ? static_cast<int>(r.i("version")) : 8;
    if (v >= 3) r.i("reqId");
    r.str("symbol");
    r.str("secType");
    r.str("lastTradeDate");
    r.d("strike");
    r.str("right");
    r.str("exchange");
    r.str("currency");
    r.str("localSymbol");
    r.str("marketName");
    r.str("tradingClass");
    r.i("conId");
    r.d("minTick");
    // This field existed for a limited span: it is read from 110 to 163 and is absent again from
    // 164.
    if (sv >= 110 && sv < 164) r.i("mdSizeMultiplier");
    r.str("multiplier");
    r.str("orderTypes");
    r.str("validExchanges");
    if (v >= 2) r.i("priceMagnifier");
    if (v >= 4) r.i("underConId");
    if (v >= 5) {
        r.str("longName");
        r.str("primaryExchange");
    }
    if (v >= 6) {
        for (const char* s : {"contractMonth", "industry", "category", "subcategory", "timeZoneId", "tradingHours",
                              "liquidHours"})
            r.str(s);
    }
    // The test for 8 stands before the one for 7 because that is the order on the wire. Sorting
    // the blocks by version would break the decoding.
    if (v >= 8) {
        r.str("evRule");
        r.d("evMultiplier");
    }
    if (v >= 7) {
        const auto n = r.i("secIdListCount");
        for (long long k = 0; k < n; ++k) {
            r.str("secId tag");
            r.str("secId value");
        }
    }
    if (sv >= 121) r.i("aggGroup");
    if (sv >= 122) {
        r.str("underSymbol");
        r.str("underSecType");
    }
    if (sv >= 126) r.str("marketRuleIds");
    if (sv >= 134) r.str("realExpirationDate");
    if (sv >= 152) r.str("stockType");
    // The two conditions leave exactly one version, 163. From 164 on the three size fields below
    // take the place of this single one.
    if (sv >= 163 && sv < 164) r.d("sizeMinTick");
    if (sv >= 164) {
        r.d("minSize");
        r.d("sizeIncrement");
        r.d("suggestedSizeIncrement");
    }
}

void execution(Strict& r, int sv) {
    // From server version 136 the version field is dropped and the server version is used for v,
    // so the tests for 6 to 10 all pass from there on.
    const int v = sv >= 136 ? sv : static_cast<int>(r.i("version"));
    if (v >= 7) r.i("reqId");
    r.i("orderId");
    r.i("conId");
    r.str("symbol");
    r.str("secType");
    r.str("lastTradeDate");
    r.d("strike");
    r.str("right");
    if (v >= 9) r.str("multiplier");
    r.str("exchange");
    r.str("currency");
    r.str("localSymbol");
    if (v >= 10) r.str("tradingClass");
    r.str("execId");
    r.str("time");
    r.str("acctNumber");
    // The second exchange in the message. The first belongs to the contract and this one to the
    // execution itself.
    r.str("exchange");
    r.str("side");
    r.qty("shares", sv);
    r.d("price");
    r.i("permId");
    r.i("clientId");
    r.i("liquidation");
    if (v >= 6) {
        r.qty("cumQty", sv);
        r.d("avgPrice");
    }
    if (v >= 8) r.str("orderRef");
    if (v >= 9) {
        r.str("evRule");
        r.d("evMultiplier");
    }
    if (sv >= 103) r.str("modelCode");
    if (sv >= 136) r.i("lastLiquidity");
}

// The whole message by its id; the verdict is empty when it reads exactly.
std::string decode(const Fields& f, int sv, bool hello) {
    Strict r(f);
    // The server's first message has no id, so it cannot go through the switch; the caller has to
    // say which message it is.
    if (hello) {
        r.i("serverVersion");
        r.str("connectionTime");
        return r.verdict();
    }
    const auto id = r.i("msgId");
    switch (id) {
    case 1:  // TICK_PRICE
        // The comma operator evaluates from left to right, so the fields are read in the order
        // written. Passing these reads as arguments of one function call would not guarantee that.
        r.i("version"), r.i("tickerId"), r.i("tickType"), r.d("price"), r.qty("size", sv), r.i("attrMask");
        break;
    case 2:  // TICK_SIZE
        r.i("version"), r.i("tickerId"), r.i("tickType"), r.qty("size", sv);
        break;
    case 3:  // ORDER_STATUS
        // The version field disappears at 131, the same version at which the cap price is added at
        // the end, so the length of the message stays the same across that change.
        if (sv < 131) r.i("version");
        r.i("orderId"), r.str("status"), r.qty("filled", sv), r.qty("remaining", sv), r.d("avgFillPrice");
        r.i("permId"), r.i("parentId"), r.d("lastFillPrice"), r.i("clientId"), r.str("whyHeld");
        if (sv >= 131) r.d("mktCapPrice");
        break;
    case 4:  // ERR_MSG
        r.i("version"), r.i("id"), r.i("errorCode"), r.str("errorMsg");
        if (sv >= 166) r.str("advancedOrderRejectJson");
        break;
    case 5:
        open_order(r, sv);
        break;
    case 9:  // NEXT_VALID_ID
        r.i("version"), r.i("orderId");
        break;
    case 10:
        contract_data(r, sv);
        break;
    case 11:
        execution(r, sv);
        break;
    case 12:  // MARKET_DEPTH
        r.i("version"), r.i("id"), r.i("position"), r.i("operation"), r.i("side"), r.d("price"), r.qty("size", sv);
        break;
    case 13:  // MARKET_DEPTH_L2
        r.i("version"), r.i("id"), r.i("position"), r.str("marketMaker"), r.i("operation"), r.i("side");
        r.d("price"), r.qty("size", sv);
        if (sv >= 146) r.b("isSmartDepth");
        break;
    case 15:  // MANAGED_ACCTS
        r.i("version"), r.str("accountsList");
        break;
    case 46:  // TICK_STRING
        r.i("version"), r.i("tickerId"), r.i("tickType"), r.str("value");
        break;
    case 52:  // CONTRACT_DATA_END
    case 55:  // EXECUTION_DATA_END
    case 64:  // ACCOUNT_SUMMARY_END
        r.i("version"), r.i("reqId");
        break;
    case 53:  // OPEN_ORDER_END
    case 62:  // POSITION_END
        r.i("version");
        break;
    case 61: {  // POSITION_DATA
        // This message keeps its version field, which decides on the trading class and the average
        // cost. The type of the position itself depends on the server version.
        const auto v = r.i("version");
        r.str("account"), r.i("conId"), r.str("symbol"), r.str("secType"), r.str("lastTradeDate"), r.d("strike");
        r.str("right"), r.str("multiplier"), r.str("exchange"), r.str("currency"), r.str("localSymbol");
        if (v >= 2) r.str("tradingClass");
        r.qty("position", sv);
        if (v >= 3) r.d("avgCost");
        break;
    }
    case 63:  // ACCOUNT_SUMMARY
        r.i("version"), r.i("reqId"), r.str("account"), r.str("tag"), r.str("value"), r.str("currency");
        break;
    case 79: {  // SYMBOL_SAMPLES
        r.i("reqId");
        const auto n = r.i("count");
        for (long long k = 0; k < n; ++k) {
            r.i("conId"), r.str("symbol"), r.str("secType"), r.str("primaryExchange"), r.str("currency");
            // A list within a list: each symbol carries its own number of derivative types, so an
            // entry has no fixed length.
            const auto derivs = r.i("derivativeSecTypesCount");
            for (long long j = 0; j < derivs; ++j) r.str("derivativeSecType");
            // The comma joins both reads under the one condition, so below 176 neither is
            // expected.
            if (sv >= 176) r.str("description"), r.str("issuerId");
        }
        break;
    }
    case 94:  // PNL
        r.i("reqId"), r.d("dailyPnL");
        if (sv >= 129) r.d("unrealizedPnL");
        if (sv >= 135) r.d("realizedPnL");
        break;
    case 99: {  // TICK_BY_TICK
        r.i("reqId");
        const auto type = r.i("tickType");
        r.i("time");
        // Types 1 and 2 are trades and share one layout. Another type is reported as a failure,
        // since its fields are not decoded here.
        if (type == 1 || type == 2) {
            r.d("price"), r.qty("size", sv), r.i("mask"), r.str("exchange"), r.str("specialConditions");
        } else {
            ADD_FAILURE() << "the fake sends only trades by tick";
        }
        break;
    }
    case 101:
        if (sv < 150) ADD_FAILURE() << "completed orders before version 150";
        completed_order(r, sv);
        break;
    // Nothing follows the id. The verdict below still fails if there are extra fields.
    case 102:  // COMPLETED_ORDERS_END
        break;
    default:
        // Returns past the verdict, whose leftover count would say less than the unknown id. An id
        // that is missing or not a number ends up here as well, mostly as 0.
        return "a message the decoder does not know: " + std::to_string(id);
    }
    return r.verdict();
}

// Sends every kind of message the fake has, in the shapes its default answers use.
void send_everything(peers::TwsSession& s) {
    // Has to stay the first message, because the test decodes message 0 without an id.
    s.hello();
    s.error(-1, 2104, "Market data farm connection is OK:usfarm");
    s.error(7, 202, "Order Canceled - reason:");
    s.next_valid_id(41);
    s.managed_accounts("DU111,DU222");
    peers::FakeTwsOrder lmt;
    lmt.order_id = 5;
    lmt.account = "DU111";
    lmt.symbol = "AAPL";
    lmt.quantity = 150;
    lmt.limit_price = 187.25;
    s.open_order(lmt);
    // The variants are copies of one order, so each differs from it only in what it is meant to
    // exercise.
    auto mkt = lmt;
    mkt.order_type = "MKT";
    mkt.limit_price.reset();
    // A fractional quantity tests the rule for old versions: below 101 the decoder accepts only
    // whole numbers, so the fake must not write 0.5 as it stands.
    mkt.quantity = 0.5;
    s.open_order(mkt);
    auto bench = lmt;
    // This type makes the decoder expect the five benchmark fields from version 102 on; a limit
    // order alone would never reach them.
    bench.order_type = "PEG BENCH";
    s.open_order(bench);
    s.order_status(5, {"Submitted", 50, 100, 187.2});
    s.open_order_end();
    s.position({"DU111", 265598, "AAPL", -200, 10.5});
    s.position({"DU111", 8314, "IBM", 0.5, 120});
    s.position_end();
    s.account_summary(1 << 30, {"DU111", "NetLiquidation", "1000.5", "USD"});
    s.account_summary_end(1 << 30);
    s.pnl(1 << 30, -12.5, 40, 7);
    s.symbol_samples(1 << 30, {{265598, "AAPL", "STK", "NASDAQ", "USD", "APPLE INC"}, {1, "AAPB", "STK", "", "USD", ""}});
    // An empty answer is a case of its own: the count must still be sent, as 0.
    s.symbol_samples(1 << 30, {});
    peers::FakeTwsContract c;
    c.con_id = 265598;
    c.symbol = "AAPL";
    c.multiplier = "";
    c.long_name = "APPLE INC";
    c.trading_hours = "20261214:0400-20261214:2000";
    s.contract_data(1 << 30, c);
    s.contract_data_end(1 << 30);
    s.depth_l2(1 << 30, 0, "ARCA", 0, 1, 187.25, 300);
    s.depth(1 << 30, 1, 1, 0, 187.3, 250);
    s.tick_by_tick_last(1 << 30, 1765750400, 187.5, 200, "NASDAQ");
    s.tick_price(1 << 30, 1, 187.44, 300);
    s.tick_size(1 << 30, 8, 123);
    s.tick_string(1 << 30, 48, "187.45;100;1765750400000;12300;187.43;false");
    s.execution(-1, 5);
    s.execution(1 << 30, {5, 0, 3, "DU111", "AAPL", "SLD", 0.5, 187.5, 10.5, 187.25, "0001.01"});
    s.execution_end(1 << 30);
    // Matches the decoder, which reports a completed order at any version below 150 as a failure.
    if (s.server_version() >= 150) {
        peers::FakeTwsCompleted done;
        done.order = lmt;
        done.filled = 150;
        s.completed_order(done);
        // The same object is used again, so fields not set here keep the values of the first
        // message. The benchmark type and the fractional fill cover what the first one does not.
        done.order = bench;
        done.status = "Cancelled";
        done.filled = 0.5;
        s.completed_order(done);
        s.completed_orders_end();
    }
}

}  // namespace

TEST(FakeTwsMessages, EveryMessageReadsWholeAtEveryVersionTheFakeSpeaks) {
    // Pins the range the decoder was written for. When the fake learns a newer version this stops
    // the test, as a reminder to add that version's fields to the decoder first.
    ASSERT_EQ(peers::FakeTws::kMinVersion, 100);
    ASSERT_EQ(peers::FakeTws::kMaxVersion, 176);
    for (int v = peers::FakeTws::kMinVersion; v <= peers::FakeTws::kMaxVersion; ++v) {
        // A recording session keeps its messages for inspection, so the loop can go through 77
        // versions without connecting a client.
        auto s = peers::TwsSession::recording(v, 7);
        send_everything(*s);
        const auto sent = s->recorded();
        // Guards against passing on nothing: with an empty recording the loop below would check no
        // message at all.
        ASSERT_GT(sent.size(), 25u);
        for (std::size_t k = 0; k < sent.size(); ++k) {
            const auto verdict = decode(sent[k], v, k == 0);
            EXPECT_EQ(verdict, "") << "version " << v << ", message " << (sent[k].empty() ? "" : sent[k][0])
                                   << " (#" << k << ")";
        }
    }
}

TEST(FakeTwsMessages, SessionsNeverGoAboveTheNewestVersionTheFakeWrites) {
    peers::FakeTws::Options o;
    // The fake is asked for 200 and the client offers up to 210, so only the fake's own limit can
    // bring the agreed version down to 176.
    o.server_version = 200;
    peers::FakeTws fake(o);
    // A client that offers far newer versions than the fake writes (its cancel moves from 192 on).
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(fake.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string range = "v100..210";
    // The explicit length keeps the zero byte after "API"; without it the string would end there.
    // The version range follows as a frame with its own length prefix, which does not cover the
    // four leading bytes.
    const std::string hello = std::string("API\0", 4) + tws::wire::length_prefix(range.size()) + range;
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    unsigned char len[4];
    // MSG_WAITALL waits for all four bytes, as a plain recv may return fewer. The payload is then
    // sized by the prefix and read the same way.
    ASSERT_EQ(::recv(fd, len, 4, MSG_WAITALL), 4);
    std::string payload(tws::wire::read_length(len), '\0');
    ASSERT_EQ(::recv(fd, payload.data(), payload.size(), MSG_WAITALL), static_cast<ssize_t>(payload.size()));
    ::close(fd);
    const auto fields = tws::wire::split_fields(payload);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[0], std::to_string(peers::FakeTws::kMaxVersion));
}

// Registers no handler, so each value checked here comes from the fake's default answers. Changing
// those defaults means changing this test too.
TEST(FakeTwsMessages, EveryStreamTheSystemOpensIsAnsweredByDefault) {
    peers::FakeTws fake;
    auto client = tws::connect(fake.address(), 7, tws_test::quick());
    ASSERT_TRUE(client) << client.error().text();
    const auto aapl = tws::stock_contract("AAPL");
    // Takes any subscription type and waits for one item up to the limit, so a stream that stays
    // silent gives an empty result and fails the test instead of hanging it.
    auto first = [](auto& sub) -> std::optional<tws::StreamItem> {
        auto item = sub.next_for(kxtest::kPatience);
        return item ? std::optional<tws::StreamItem>(*item) : std::nullopt;
    };

    auto pnl = (*client)->pnl("DU111", "");
    ASSERT_TRUE(pnl);
    auto p = pnl->next_for(kxtest::kPatience);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->daily, 125.5);
    EXPECT_EQ(p->unrealized, 80.25);
    EXPECT_EQ(p->realized, 45.25);

    auto depth = (*client)->market_depth(aapl, 10, true);
    ASSERT_TRUE(depth);
    auto row = first(*depth);
    ASSERT_TRUE(row);
    const auto& bid = std::get<tws::DepthRow>(*row);
    EXPECT_EQ(bid.market_maker, "NSDQ");
    EXPECT_EQ(bid.side, 1);
    EXPECT_DOUBLE_EQ(bid.price, 187.44);

    auto trades = (*client)->tick_by_tick(aapl, "AllLast", 0, false);
    ASSERT_TRUE(trades);
    auto trade = first(*trades);
    ASSERT_TRUE(trade);
    EXPECT_EQ(std::get<tws::TickTrade>(*trade).price, 187.45);
    EXPECT_EQ(std::get<tws::TickTrade>(*trade).exchange, "NASDAQ");

    auto ticks = (*client)->market_data(aapl, "233", false, false);
    ASSERT_TRUE(ticks);
    bool rt_volume = false;
    // Other ticks may come before the one looked for, so up to five items are read and the loop
    // ends at the first string tick of type 48.
    for (int i = 0; i < 5 && !rt_volume; ++i) {
        auto t = first(*ticks);
        ASSERT_TRUE(t) << i;
        if (auto* s = std::get_if<tws::TickString>(&*t)) rt_volume = s->tick_type == 48;
    }
    EXPECT_TRUE(rt_volume);
}

TEST(FakeTwsMessages, NextIdAndAccountRequestsAreAnsweredByDefault) {
    peers::FakeTws::Options o;
    o.accounts = "DU111,DU222";
    o.next_valid_id = 41;
    peers::FakeTws fake(o);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The receive timeout bounds each wait. If an answer is missing, recv fails after five seconds
    // and the loop below ends with a message.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(fake.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto send = [&](const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    auto frame = [](std::initializer_list<const char*> fields) {
        tws::wire::Writer w;
        for (const char* f : fields) w.add(f);
        return w.frame();
    };
    // Returns one frame's fields, or none when the peer closed, the timeout passed or the frame
    // was cut short. The callers treat an empty result as a failure.
    auto read = [&]() -> Fields {
        unsigned char len[4];
        if (::recv(fd, len, 4, MSG_WAITALL) != 4) return {};
        std::string payload(tws::wire::read_length(len), '\0');
        if (::recv(fd, payload.data(), payload.size(), MSG_WAITALL) != static_cast<ssize_t>(payload.size())) return {};
        return tws::wire::split_fields(payload);
    };
    const std::string range = "v100..176";
    ASSERT_TRUE(send(std::string("API\0", 4) + tws::wire::length_prefix(range.size()) + range));
    ASSERT_FALSE(read().empty());  // the server version
    ASSERT_TRUE(send(frame({"71", "2", "0", ""})));
    ASSERT_TRUE(send(frame({"8", "1", "1"})));  // REQ_IDS
    ASSERT_TRUE(send(frame({"17", "1"})));      // REQ_MANAGED_ACCTS
    int ids = 0, accounts = 0;
    // Two of each are needed because the fake sends both messages once when the session starts.
    // Waiting for one would pass even if the explicit requests went unanswered. Other messages in
    // between are skipped.
    while (ids < 2 || accounts < 2) {
        const auto f = read();
        ASSERT_FALSE(f.empty()) << "no answer to REQ_IDS or REQ_MANAGED_ACCTS";
        if (f[0] == "9") {
            ++ids;
            EXPECT_EQ(f.at(2), "41");
        }
        if (f[0] == "15") {
            ++accounts;
            EXPECT_EQ(f.at(2), "DU111,DU222");
        }
    }
    ::close(fd);
}
