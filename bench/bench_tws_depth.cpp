// The direct TWS depth path end to end: frames from a loopback socket through the client's reader
// thread, decoding and routing, to a depth subscription. Reported as rows per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "tws/client.hpp"
#include "tws/wire.hpp"

namespace {

// recv may return fewer bytes than asked for, so the loop goes on until n have arrived. False
// means the peer closed or an error came first, and buf may then be partly filled.
bool read_exact(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A frame is a 4-byte length followed by that many bytes. The result is empty if the length can't
// be read.
std::string read_frame(int fd) {
    unsigned char len[4];
    if (!read_exact(fd, reinterpret_cast<char*>(len), 4)) return {};
    std::string s(tws::wire::read_length(len), '\0');
    read_exact(fd, s.data(), s.size());
    return s;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE that
// would end the process. The rest of the data is then dropped.
void send_all(int fd, const std::string& s) {
    std::size_t sent = 0;
    while (sent < s.size()) {
        ssize_t r = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return;
        sent += static_cast<std::size_t>(r);
    }
}

// A minimal TWS: the handshake, then `rows` depth rows for the first depth request, again and
// again each time the bench asks (one byte on `go`).
struct MiniTws {
    int listen_fd = -1;
    int conn = -1;
    std::uint16_t port = 0;
    std::thread thread;

    // The port is left at zero so that the system picks a free one, which getsockname then reads
    // back. The socket is already listening when the constructor returns, so a client may connect
    // before accept is reached.
    MiniTws() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd, 1);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // The thread sets and uses conn, so it must be joined before either socket is closed.
    ~MiniTws() {
        if (thread.joinable()) thread.join();
        if (conn >= 0) ::close(conn);
        ::close(listen_fd);
    }

    // Call this before the client connects, since the handshake is answered on the thread started
    // here.
    void serve(int rows_per_batch, int batches) {
        thread = std::thread([this, rows_per_batch, batches] {
            conn = ::accept(listen_fd, nullptr, nullptr);
            // The client's opening four bytes carry no length prefix, so they are read apart from
            // the frame that follows.
            char api[4];
            read_exact(conn, api, 4);
            read_frame(conn);
            tws::wire::Writer hello;
            hello.add("176").add("20261214 09:30:00 America/New_York");
            send_all(conn, hello.frame());
            read_frame(conn);  // START_API
            tws::wire::Writer accts, id;
            accts.add(15).add(1).add("DU111");
            id.add(9).add(1).add(1);
            send_all(conn, accts.frame() + id.frame());
            auto req = tws::wire::split_fields(read_frame(conn));  // the depth request
            // The request's third field is its ticker id. Each row repeats it so that the client
            // can route the row to the subscription.
            const std::string ticker = req.size() > 2 ? req[2] : "0";
            // The rows are encoded once and the same bytes are sent for every batch, which keeps
            // encoding out of the sending loop.
            std::string batch;
            for (int i = 0; i < rows_per_batch; ++i) {
                tws::wire::Writer w;
                // Positions run from 0 to 9 and sides alternate: row 13 has position 3, side 1,
                // price 187.28 and size 113.
                w.add(13)
                    .add(1)
                    .add(ticker)
                    .add(i % 10)
                    .add("ARCA")
                    .add(1)
                    .add(i % 2)
                    .add(187.25 + i % 10 * 0.01)
                    .add(100 + i)
                    .add(1);
                batch += w.frame();
            }
            for (int b = 0; b < batches; ++b) send_all(conn, batch);
        });
    }
};

void BM_TwsDepthRows(benchmark::State& state) {
    const int rows = 10000;
    // Iterations(20) fixes this number in advance, so the server sends 20 times 10000 rows,
    // exactly as many as the timed loop takes.
    const int batches = static_cast<int>(state.max_iterations);
    // Declared before the client and the subscription, so it is destroyed after them and its join
    // comes last.
    MiniTws tws;
    tws.serve(rows, batches);
    auto client = tws::connect("127.0.0.1:" + std::to_string(tws.port), 1);
    if (!client) {
        state.SkipWithError(client.error().text().c_str());
        return;
    }
    auto depth = (*client)->market_depth(tws::stock_contract("AAPL"), 10, true);
    if (!depth) {
        state.SkipWithError(depth.error().text().c_str());
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < rows; ++i) benchmark::DoNotOptimize(depth->next());
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
// Wall-clock time is used because decoding and routing run on the client's reader thread, outside
// the CPU time of the benchmark thread.
BENCHMARK(BM_TwsDepthRows)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
