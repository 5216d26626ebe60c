// An Interactive Brokers session carried through the broker tunnel: the back end starts the QUIC
// tunnel to the fake market-data server, which relays the TWS API to the fake TWS; disconnecting
// stops the tunnel. The API key comes from the test session's Secret Service.
#include "../dispatch/harness_client.hpp"

#include "app/config.hpp"
#include "core/keyring.hpp"
#include "fake_tws.hpp"
#include "md_server.hpp"
#include "pki.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using kx_test::err;
using kx_test::Harness;
using kx_test::kNull;
using kx_test::ok;
using kx_test::OJson;
using kx_test::TempDir;

// The fake market-data server on its own thread, relaying tunnel streams to `target`.
class TunnelServer {
public:
    explicit TunnelServer(asio::ip::tcp::endpoint target) : pki_(peers::make_pki({"localhost"}, {"127.0.0.1"})) {
        peers::MdServer::Options o;
        o.service_target = target;
        server_ = peers::MdServer::start(ctx_.get_executor(), pki_, o);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~TunnelServer() {
        asio::post(ctx_, [this] { server_->stop(); });
        work_.reset();
        ctx_.stop();
        thread_.join();
    }
    const peers::Pki& pki() const { return pki_; }
    peers::MdServer& server() { return *server_; }

private:
    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ctx_.get_executor()};
    peers::Pki pki_;
    std::shared_ptr<peers::MdServer> server_;
    std::thread thread_;
};

void set_api_key(const std::optional<std::string>& key) {
    for (const char* service : {"kestrix2-l2", "talvern-depthscope-gui"}) {
        auto e = core::keyring::Entry::create(service, "api-key");
        ASSERT_TRUE(e.has_value());
        (void)e->delete_credential();
    }
    if (!key) return;
    auto e = core::keyring::Entry::create("kestrix2-l2", "api-key");
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(e->set_password(*key).has_value());
}

bool accepts(std::uint16_t port) {
    asio::io_context ctx;
    asio::ip::tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TEST(BrokerTunnel, IbkrSessionRunsThroughTheTunnelAndDisconnectStopsIt) {
    if (!std::getenv("KX_TEST_KEYRING")) GTEST_SKIP() << "needs the test Secret Service (scripts/test.sh)";
    set_api_key("k-123");
    peers::FakeTws::Options tws_options;
    tws_options.accounts = "DU111";
    peers::FakeTws tws(tws_options);
    TunnelServer tunnel({asio::ip::make_address("127.0.0.1"), tws.port()});

    TempDir dir;
    kx_test::spit(dir.path() / "ca.pem", tunnel.pki().ca_pem);
    auto cfg = app::Kestrix2Config::defaults();
    cfg.broker.broker_type = core::config::BrokerType::Ibkr;
    cfg.broker.gateway_address = "127.0.0.1:9";  // replaced by the tunnel's address
    cfg.broker.client_id = 1;
    cfg.l2.broker_tunnel = true;
    cfg.l2.tunnel_quic_url = tunnel.server().url();
    cfg.debug.log_file = (dir.path() / "debug.log").string();
    ASSERT_TRUE(cfg.save_to(dir.path() / "cfg" / "kestrix2" / "config.toml").has_value());

    Harness h(dir.path(), {{"KX_HARNESS_EXTRA_CA", (dir.path() / "ca.pem").string()}});
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    const auto events = h.take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["payload"], (OJson{{"connected", true}, {"account", "DU111"}, {"status", "IBKR: Connected"}}));
    EXPECT_EQ(tws.client_ids(), std::vector<int>{1});

    std::smatch m;
    const std::string log = h.stderr_text();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Broker tunnel started on 127\\.0\\.0\\.1:([0-9]+) -> (\\S+)"))) << log;
    EXPECT_EQ(m[2].str(), tunnel.server().url());
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    bool service_asked = false;
    for (const auto& line : tunnel.server().lines()) service_asked = service_asked || line.find("ibkr") != std::string::npos;
    EXPECT_TRUE(service_asked);

    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    // The tunnel's listener goes once it has been told to stop.
    EXPECT_TRUE(kxtest::eventually([&] { return !accepts(port); }));

    // Without a key there is no tunnel and no session.
    set_api_key(std::nullopt);
    EXPECT_EQ(h.call("connect_broker"), err("API key required for broker tunnel"));
    EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
}

}  // namespace
