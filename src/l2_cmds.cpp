#include "app/l2_cmds.hpp"

#include "app/state.hpp"

#include <algorithm>
#include <cctype>

namespace app::l2_cmds {

namespace {

std::string trim_upper(std::string_view s) {
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> connect_l2_for_symbol(AppHandle& app, CombinedState& state,
                                                                              std::string symbol) {
    std::string sym = trim_upper(symbol);
    if (sym.empty()) co_return std::unexpected(std::string("Symbol cannot be empty"));
    {
        auto depth = co_await state.l2_depth.lock();
        *depth = std::max<std::uint64_t>(*depth, 10);
    }
    auto connect = connect_l2_inner(app, state, std::move(sym));
    co_return co_await std::move(connect);
}

boost::asio::awaitable<std::expected<void, std::string>> connect_l2_inner(AppHandle&, CombinedState&, std::string) {
    co_return std::unexpected(std::string(kL2ConnectUnavailable));
}

}  // namespace app::l2_cmds
