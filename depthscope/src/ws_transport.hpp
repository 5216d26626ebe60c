// Beneath the WebSocket layer of the market-data client: every byte of the connection passes
// through here. Beast keeps the upgrade and every write; the client reads the frames itself
// (ws_frames.hpp), all that have arrived at once. Beast reads through here only during the upgrade
// and is never handed more than the head of the HTTP response, so frames the server sent right
// behind it stay here for the client. Included by ws_client.cpp alone.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace depthscope::ws_client {

template <class Next>
class Transport {
public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;

  // Free room wanted before each read, and what is kept of a buffer grown for a big message.
  static constexpr std::size_t kReadRoom = 64 * 1024;
  static constexpr std::size_t kKeptSize = 1024 * 1024;

  template <class... Args>
  explicit Transport(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Beast's reads: bytes kept here first, else what the connection gives next.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          if (!data().empty()) {
            const std::size_t n = serve(into);
            boost::asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
            return;
          }
          auto done = [this, into, h = std::move(handler)](error_code ec, std::size_t got) mutable {
            commit(got);
            std::move(h)(got > 0 ? error_code{} : ec, got > 0 ? serve(into) : 0);
          };
          next_.async_read_some(room(), boost::asio::bind_executor(ex, std::move(done)));
        },
        token, buffers);
  }

  // The client's reads. What has arrived and is not taken yet:
  std::span<const std::uint8_t> data() const noexcept { return {buf_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) noexcept { begin_ += std::min(n, end_ - begin_); }
  // Reads what the connection has (at least a byte) behind data(); `h(error_code, n)` then
  // commit(n). Bytes taken with consume() stay where they are until the next read starts.
  template <class Handler>
  void async_fill(Handler&& h) {
    next_.async_read_some(room(), std::forward<Handler>(h));
  }
  void commit(std::size_t n) noexcept { end_ += std::min(n, size_ - end_); }

private:
  // Free room behind the data, at least kReadRoom: the data moved to the front, or a bigger buffer
  // (doubling, so a big message costs few moves).
  boost::asio::mutable_buffer room() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      if (size_ > kKeptSize) {
        buf_.reset();
        size_ = 0;
      }
    }
    if (size_ - end_ < kReadRoom && begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (size_ - end_ < kReadRoom) {
      const std::size_t grown = std::max(size_ * 2, end_ + kReadRoom);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      if (end_ > begin_) std::memcpy(bigger.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      buf_ = std::move(bigger);
      size_ = grown;
    }
    return boost::asio::buffer(buf_.get() + end_, size_ - end_);
  }

  // Copies kept bytes into `into`: while the response's head has not been served whole, no byte
  // past its end.
  template <class MutableBuffers>
  std::size_t serve(const MutableBuffers& into) {
    std::size_t n = std::min(end_ - begin_, boost::asio::buffer_size(into));
    for (std::size_t i = 0; !head_done_ && i < n; ++i) {
      static constexpr char kEnd[] = "\r\n\r\n";
      const char c = static_cast<char>(buf_[begin_ + i]);
      head_matched_ = c == kEnd[head_matched_] ? head_matched_ + 1 : (c == '\r' ? 1 : 0);
      if (head_matched_ == 4) {
        head_done_ = true;
        n = i + 1;
      }
    }
    boost::asio::buffer_copy(into, boost::asio::buffer(buf_.get() + begin_, n));
    consume(n);
    return n;
  }

  Next next_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t size_ = 0, begin_ = 0, end_ = 0;
  bool head_done_ = false;
  std::size_t head_matched_ = 0;  // of "\r\n\r\n", over the bytes served so far
};

// Beast closes the connection beneath the WebSocket layer through these.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Transport<Next>& t, Handler&& h) {
  using boost::beast::async_teardown;  // TLS
  using boost::beast::websocket::async_teardown;
  async_teardown(role, t.next_layer(), std::forward<Handler>(h));
}
template <class Next>
void teardown(boost::beast::role_type role, Transport<Next>& t, boost::system::error_code& ec) {
  using boost::beast::teardown;  // TLS
  using boost::beast::websocket::teardown;
  teardown(role, t.next_layer(), ec);
}

}  // namespace depthscope::ws_client
