#pragma once
// Records that market-data sources hand to the application, and the server's MessagePack messages.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>
#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#endif

namespace depthscope {

// One trade print; `time` is the source's own text, passed to the interface unchanged.
struct TradeUpdate {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const TradeUpdate&) const = default;
};

struct RtVolumeUpdate {
    double total_volume = 0.0;
    double vwap = 0.0;

    bool operator==(const RtVolumeUpdate&) const = default;
};

// Company information: long name, industry, category; none when the source has nothing.
using ContractDetails = std::optional<std::tuple<std::string, std::string, std::string>>;

// A command from the application to a running source.
struct ControlCommand {
    struct SetDepth {
        std::int32_t depth = 0;
        bool operator==(const SetDepth&) const = default;
    };
    std::variant<SetDepth> command;

    static ControlCommand set_depth(std::int32_t depth) { return ControlCommand{SetDepth{depth}}; }
    bool operator==(const ControlCommand&) const = default;
};

// One book row of the server's snapshot message.
struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const SnapshotEntry&) const = default;
};

// The bodies of the server's messages (named as L2Message::Depth and so on).
namespace l2msg {
struct Depth {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    bool operator==(const Depth&) const = default;
};
struct Trade {
    std::string symbol;
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    bool operator==(const Trade&) const = default;
};
struct RtVolume {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;
    bool operator==(const RtVolume&) const = default;
};
struct ContractInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
    bool operator==(const ContractInfo&) const = default;
};
struct Snapshot {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;
    bool operator==(const Snapshot&) const = default;
};
struct DepthStatus {
    std::string symbol;
    std::string message;
    bool operator==(const DepthStatus&) const = default;
};
struct Luld {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
    bool operator==(const Luld&) const = default;
};
}  // namespace l2msg

struct L2Message {
    using Depth = l2msg::Depth;
    using Trade = l2msg::Trade;
    using RtVolume = l2msg::RtVolume;
    using ContractInfo = l2msg::ContractInfo;
    using Snapshot = l2msg::Snapshot;
    using DepthStatus = l2msg::DepthStatus;
    using Luld = l2msg::Luld;

    // Alternatives in the order of the wire's variant numbers 0 to 6.
    std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld> body;

    bool operator==(const L2Message&) const = default;
};

// One server message: its running number and its body.
struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message message;

    bool operator==(const L2Envelope&) const = default;

#if defined(__cpp_lib_expected)
    // The error is a text naming the problem.
    static std::expected<L2Envelope, std::string> decode(std::span<const std::uint8_t> bytes);
#endif
};

// Decodes one whole message into `out`, or sets `error` and leaves `out` as it was. Never throws
// on bad input. The form without std::expected is the one the fuzzer (built by clang 14) calls.
bool decode_envelope(std::span<const std::uint8_t> bytes, L2Envelope& out, std::string& error);

namespace detail {
// The decoder without its fast path for the usual layout; both must agree (tests and fuzzer check).
bool decode_envelope_general(std::span<const std::uint8_t> bytes, L2Envelope& out, std::string& error);
}  // namespace detail

}  // namespace depthscope
