/*
 * Words the message for a request that went out but whose answer did not come back, urging a look
 * at the lists before a repeat, and recognises such a message later by a phrase all three wordings
 * share.
 */
#include "core/replies.hpp"

#include <fmt/format.h>

namespace core {

std::string lost_answer(std::string_view what, std::string_view why, std::string_view reporter) {
    if (what == "Order")
        return fmt::format("Order sent, but its answer was lost ({}): it may be working. It shows in Orders once "
                           "{} reports it; check there before sending it again.",
                           why, reporter);
    if (what == "Cancel")
        return fmt::format("Cancel sent, but its answer was lost ({}): the order may be cancelled or still working. "
                           "Orders shows which once {} reports it.",
                           why, reporter);
    return fmt::format("{} sent, but its answer was lost ({}): it may have been carried out. Positions and Orders "
                       "show it once {} reports it.",
                       what, why, reporter);
}

// Rewording that phrase in one format above without changing it here makes this return false for
// it.
bool is_lost_answer(std::string_view text) { return text.find(" sent, but its answer was lost (") != std::string_view::npos; }

}  // namespace core
