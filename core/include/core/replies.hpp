#pragma once
// Reply texts that every broker shares.
#include <string>
#include <string_view>

namespace core {

// A request ("Order", "Cancel", "Close") that went out whole but whose answer never came (`why`):
// the broker may have carried it out, and `reporter` ("the platform", "TWS") tells through its
// stream what became of it.
std::string lost_answer(std::string_view what, std::string_view why, std::string_view reporter);
// Whether an error text (of any wrapping) is one that lost_answer wrote.
bool is_lost_answer(std::string_view text);

}  // namespace core
