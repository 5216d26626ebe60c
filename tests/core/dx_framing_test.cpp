// Atmosphere framing: parts, tracking id, envelopes whose strings hold "|", and envelopes that a
// frame leaves unfinished.
#include "core/dxtrade/framing.hpp"

#include "dx_test_util.hpp"

#include <gtest/gtest.h>

namespace {

using namespace core::dxtrade::types;
using Msg = DxTradeMessage;
using dxtest::debug_lines_of;
using dxtest::prefixed;

const std::string kTrackingId = "0f3c2a9e-1b7d-4c55-9a0b-7e6f5d4c3b2a";

// The kinds of the messages, and for Unknown its type, e.g. {"Orders", "Unknown:HEARTBEAT"}.
std::vector<std::string> kinds(const ParsedFrame& f) {
    std::vector<std::string> out;
    for (const auto& m : f.messages) {
        const auto* u = m.get_if<Msg::Unknown>();
        out.push_back(u ? "Unknown:" + u->msg_type : std::string(m.kind_name()));
    }
    return out;
}

const std::string kOrders = R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1,"instrument":"AAPL"}]})";
const std::string kSwitch = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})";

TEST(DxFraming, PartsPrefixesAndTrackingId) {
    struct Case {
        std::string what;
        std::string frame;
        std::vector<std::string> kinds;
        std::optional<std::string> tracking_id = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"empty text", "", {}},
        {"prefix and envelope", prefixed(kOrders), {"Orders"}},
        {"envelope alone", kOrders, {"Orders"}},
        {"prefix that does not match", "3|" + kOrders, {"Orders"}},
        {"tracking id between prefixes", "36|" + kTrackingId + "|" + prefixed(kOrders), {"Orders"}, kTrackingId},
        {"upper-case tracking id", kTrackingId.substr(0, 6) + "ABCDEF" + kTrackingId.substr(12), {},
         kTrackingId.substr(0, 6) + "ABCDEF" + kTrackingId.substr(12)},
        {"trailing bar", prefixed(kOrders) + "|", {"Orders"}},
        {"only bars", "|||", {}},
        {"36 digits are a prefix", std::string(36, '7') + "|" + kSwitch, {"AccountSwitched"}},
        {"two envelopes in order", prefixed(kSwitch) + prefixed(kOrders), {"AccountSwitched", "Orders"}},
        {"two envelopes, bars between", prefixed(kSwitch) + "|" + prefixed(kOrders) + "|",
         {"AccountSwitched", "Orders"}},
        {"the next prefix ends the frame", prefixed(kSwitch) + "77", {"AccountSwitched"}},
        {"blank and digits after an envelope", kSwitch + " 12|" + kOrders, {"AccountSwitched", "Orders"}},
        {"unknown type still a message", R"({"type":"HEARTBEAT"})", {"Unknown:HEARTBEAT"}},
        {"array envelope", R"(5|["ACCOUNT_SWITCHED",null,{"accountId":"C"}])", {"AccountSwitched"}},
        {"whitespace around an envelope", " \n" + kSwitch + " \t", {"AccountSwitched"}},
        {"dropped parts do not stop the rest", "X|1.5|\"s\"|{}|" + kSwitch, {"AccountSwitched"}},
    };
    for (const auto& c : cases) {
        auto f = parse_atmosphere_frame(c.frame);
        EXPECT_EQ(kinds(f), c.kinds) << c.what;
        EXPECT_EQ(f.tracking_id, c.tracking_id) << c.what;
    }
    auto f = parse_atmosphere_frame(prefixed(kOrders));
    ASSERT_EQ(f.messages.size(), 1u);
    const auto& orders = std::get<Msg::Orders>(f.messages[0].value);
    EXPECT_EQ(orders.account_id, "A1");
    EXPECT_EQ(orders.orders[0].instrument, "AAPL");
}

TEST(DxFraming, DroppedPartsAreLogged) {
    const std::string second_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    std::vector<std::string> lines;
    lines = debug_lines_of([&] {
        auto f = parse_atmosphere_frame("X|" + kTrackingId + "|" + second_id + "|\"str\"|{\"accountId\":1}|" + kSwitch);
        EXPECT_EQ(f.tracking_id, kTrackingId);
        EXPECT_EQ(kinds(f), std::vector<std::string>{"AccountSwitched"});
    });
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "[ws] Non-JSON frame part (1 chars): X");
    EXPECT_EQ(lines[1], "[ws] Non-JSON frame part (36 chars): " + second_id);
    EXPECT_EQ(lines[2], "[ws] Non-JSON frame part (5 chars): \"str\"");
    EXPECT_TRUE(lines[3].starts_with("[ws] Failed to parse envelope: missing field \"type\""));
    EXPECT_TRUE(lines[3].ends_with(" | raw: {\"accountId\":1}"));
    EXPECT_EQ(lines[4], "[ws] Got message type=ACCOUNT_SWITCHED accountId=null");
    EXPECT_EQ(lines[5], "[ws] ACCOUNT_SWITCHED to B");

    auto got = debug_lines_of([&] { parse_atmosphere_frame(R"({"type":"HEARTBEAT","accountId":"A 1"})"); });
    EXPECT_EQ(got, std::vector<std::string>{R"([ws] Got message type=HEARTBEAT accountId="A 1")"});
    got = debug_lines_of([&] { parse_atmosphere_frame(R"({"type":"HEARTBEAT","accountId":12})"); });
    EXPECT_EQ(got, std::vector<std::string>{R"([ws] Got message type=HEARTBEAT accountId=12)"});

    // Cuts count characters, not bytes; the length counts bytes.
    const std::string e_acute = "\xc3\xa9";
    std::string long_text;
    for (int i = 0; i < 250; ++i) long_text += e_acute;
    got = debug_lines_of([&] { parse_atmosphere_frame(long_text); });
    std::string cut200;
    for (int i = 0; i < 200; ++i) cut200 += e_acute;
    EXPECT_EQ(got, std::vector<std::string>{"[ws] Non-JSON frame part (500 chars): " + cut200});
    const std::string bad_envelope = "{\"x\":\"" + long_text + long_text + "\"}";  // not an envelope
    got = debug_lines_of([&] { parse_atmosphere_frame(bad_envelope); });
    ASSERT_EQ(got.size(), 1u);
    const auto raw = got[0].substr(got[0].find(" | raw: ") + 8);
    EXPECT_EQ(raw, bad_envelope.substr(0, 6 + 294 * 2));  // {"x":" then 294 two-byte characters
}

TEST(DxFraming, BarInsideAJsonStringDoesNotCutTheEnvelope) {
    const std::string env =
        R"({"type":"ORDERS","accountId":"A|1","body":[{"orderId":"1|2","rejectReason":"a | b \"|\" c\\"}]})";
    for (const auto& frame : {env, prefixed(env), prefixed(env) + "|" + prefixed(kSwitch), "9|" + env + "|"}) {
        auto f = parse_atmosphere_frame(frame);
        ASSERT_FALSE(f.messages.empty()) << frame;
        const auto& o = std::get<Msg::Orders>(f.messages[0].value);
        EXPECT_EQ(o.account_id, "A|1");
        EXPECT_EQ(o.orders[0].order_id, "1|2");
        EXPECT_EQ(o.orders[0].reject_reason, "a | b \"|\" c\\");
    }
    EXPECT_EQ(kinds(parse_atmosphere_frame(prefixed(env) + prefixed(kSwitch))),
              (std::vector<std::string>{"Orders", "AccountSwitched"}));

    // An envelope that closes but is followed by more text before the next "|" is still refused whole.
    EXPECT_EQ(kinds(parse_atmosphere_frame(kSwitch + "x|" + kOrders)), std::vector<std::string>{"Orders"});
    // A "|" outside any string is no JSON: the part ends there, as any other part.
    EXPECT_EQ(kinds(parse_atmosphere_frame(R"({"type":"A","body":"x|y"|)" + kSwitch)),
              std::vector<std::string>{"AccountSwitched"});
    // An object left open mid-frame does not swallow the envelopes after it.
    EXPECT_EQ(kinds(parse_atmosphere_frame(R"({"type":"A","body":"x|)" + kSwitch + "|" + kOrders)),
              (std::vector<std::string>{"AccountSwitched", "Orders"}));
}

TEST(DxFraming, OneFrameOnItsOwnDropsAnUnfinishedEnvelope) {
    const std::string head = prefixed(kOrders).substr(0, 40);
    std::vector<std::string> lines;
    lines = debug_lines_of([&] { EXPECT_TRUE(parse_atmosphere_frame(head).messages.empty()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[ws] Failed to parse envelope: JSON syntax error")) << lines[0];
}

// A sequence of frames through one framer: the kinds of the messages each frame gives.
std::vector<std::vector<std::string>> run(AtmosphereFramer& fr, const std::vector<std::string>& frames) {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : frames) out.push_back(kinds(fr.feed(f)));
    return out;
}
using Kinds = std::vector<std::vector<std::string>>;

TEST(DxFraming, EnvelopeSplitOverFramesIsCarriedOver) {
    const std::string env =
        R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1,"rejectReason":"x|y"},{"orderId":2}]})";
    const std::string whole = prefixed(kSwitch) + prefixed(env);
    // Cut at every position: each message comes exactly once, in the frame that completes it.
    const std::size_t switch_ends = prefixed(kSwitch).size();
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        AtmosphereFramer fr;
        auto got = run(fr, {whole.substr(0, cut), whole.substr(cut)});
        const Kinds want = cut < switch_ends ? Kinds{{}, {"AccountSwitched", "Orders"}}
                                             : Kinds{{"AccountSwitched"}, {"Orders"}};
        ASSERT_EQ(got, want) << "cut at " << cut;
        EXPECT_EQ(fr.carried_bytes(), 0u);
    }
    // Three frames, the middle one all inside a string, then ordinary frames go on.
    AtmosphereFramer fr;
    const std::size_t a = whole.find("x|y") + 1, b = a + 2;
    EXPECT_EQ(run(fr, {whole.substr(0, a), whole.substr(a, b - a), whole.substr(b) + prefixed(kSwitch),
                       prefixed(kOrders)}),
              (Kinds{{"AccountSwitched"}, {}, {"Orders", "AccountSwitched"}, {"Orders"}}));
    // The completed message is whole.
    AtmosphereFramer fr2;
    fr2.feed(whole.substr(0, a));
    auto f = fr2.feed(whole.substr(a));
    ASSERT_EQ(f.messages.size(), 1u);
    const auto& o = std::get<Msg::Orders>(f.messages[0].value);
    ASSERT_EQ(o.orders.size(), 2u);
    EXPECT_EQ(o.orders[0].reject_reason, "x|y");

    // An unfinished envelope after a tracking id: the id comes with the first frame.
    AtmosphereFramer fr3;
    auto first = fr3.feed("36|" + kTrackingId + "|" + prefixed(env).substr(0, 30));
    EXPECT_EQ(first.tracking_id, kTrackingId);
    EXPECT_TRUE(first.messages.empty());
    EXPECT_EQ(kinds(fr3.feed(prefixed(env).substr(30))), std::vector<std::string>{"Orders"});
}

TEST(DxFraming, CarriedTextThatIsNotContinuedIsDropped) {
    const std::string head = R"(90|{"type":"ORDERS","body":[{"orderId":1)";
    struct Case {
        std::string what;
        std::vector<std::string> frames;
        Kinds want;
    };
    const std::vector<Case> cases = {
        {"a fresh prefixed frame supersedes it", {head, prefixed(kSwitch)}, {{}, {"AccountSwitched"}}},
        {"a fresh frame with a tracking id and envelope",
         {head, "36|" + kTrackingId + "|" + prefixed(kSwitch)},
         {{}, {"AccountSwitched"}}},
        {"a continuation with a bar outside strings", {head, "}|" + kSwitch}, {{}, {"AccountSwitched"}}},
        {"a completion that does not read", {head, "]}}x|" + kSwitch}, {{}, {"AccountSwitched"}}},
        {"a completion of the wrong shape", {head, "}]}" + kSwitch}, {{}, {}}},
        {"an unrelated frame without prefix is taken as continuation", {head, kSwitch, "}]}"}, {{}, {}, {}}},
    };
    for (const auto& c : cases) {
        AtmosphereFramer fr;
        EXPECT_EQ(run(fr, c.frames), c.want) << c.what;
        // Whatever happened, the stream recovers on the next ordinary frame.
        EXPECT_EQ(kinds(fr.feed(prefixed(kOrders))), std::vector<std::string>{"Orders"}) << c.what;
    }
    // Left inside a string, the carried text would take the next frame as more of that string; a
    // prefixed frame that reads on its own shows it is not.
    const std::string in_string = R"({"type":"ORDERS","body":[{"rejectReason":"abc)";
    std::vector<std::string> lines;
    lines = debug_lines_of([&] {
        AtmosphereFramer fr;
        EXPECT_EQ(run(fr, {"90|" + in_string, prefixed(kSwitch)}), (Kinds{{}, {"AccountSwitched"}}));
    });
    const auto n = std::to_string(in_string.size());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[ws] Envelope continues in the next frame (" + n + " bytes so far)");
    EXPECT_EQ(lines[1], "[ws] Dropped unfinished envelope (" + n + " bytes): a fresh frame began");
}

TEST(DxFraming, CarryIsCapped) {
    AtmosphereFramer fr(64);
    const std::string head = R"({"type":"ORDERS","body":[{"orderId":1,"rejectReason":")";
    EXPECT_EQ(run(fr, {head, std::string(5, 'a')}), (Kinds{{}, {}}));
    EXPECT_EQ(fr.carried_bytes(), head.size() + 5);
    std::vector<std::string> lines;
    lines = debug_lines_of([&] { EXPECT_TRUE(fr.feed(std::string(20, 'b')).messages.empty()); });
    EXPECT_EQ(fr.carried_bytes(), 0u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[ws] Dropped unfinished envelope (" + std::to_string(head.size() + 5) +
                            " bytes): over the size cap");
    EXPECT_EQ(kinds(fr.feed(kSwitch)), std::vector<std::string>{"AccountSwitched"});

    // A single unfinished envelope larger than the cap is not kept at all.
    AtmosphereFramer small(16);
    EXPECT_TRUE(small.feed(head).messages.empty());
    EXPECT_EQ(small.carried_bytes(), 0u);
}

TEST(DxFraming, AdversarialFramesStayLinear) {
    // Every part opens a value whose string runs to the end of the frame, or to a final bar: scanning
    // each part to its end would take quadratic time.
    // Under AddressSanitizer each part's failed read is a traced allocation, 25 times its plain
    // cost: there a fifth of the frame still takes every path, and the plain build keeps the size
    // at which scanning to the end would show.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kParts = 20000;
#else
    constexpr int kParts = 100000;
#endif
    std::string open_strings = "{\"";
    std::string closed_late = "{\"";
    for (int i = 0; i < kParts; ++i) {
        open_strings += "|{\\\"";
        closed_late += "|{\\\"";
    }
    closed_late += "\"|" + kSwitch;
    AtmosphereFramer fr;
    EXPECT_TRUE(fr.feed(open_strings).messages.empty());
    EXPECT_EQ(kinds(parse_atmosphere_frame(open_strings)), std::vector<std::string>{});
    EXPECT_EQ(kinds(parse_atmosphere_frame(closed_late)), std::vector<std::string>{"AccountSwitched"});
    std::string brackets(200000, '[');
    EXPECT_TRUE(parse_atmosphere_frame(brackets + "|" + std::string(200000, ']')).messages.empty());
}

}  // namespace
