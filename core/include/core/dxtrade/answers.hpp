#pragma once
// What the platform's REST answers mean, apart from the requests that fetch them: each reader takes
// the status and body as received and never fails on what the platform sends, only reports it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"

namespace core::dxtrade::answers {

// The login's answer: success only when "loginInfoTO"."successful" is true.
std::expected<void, Error> login(std::string_view body);

// The order pre-check's answer as its line on standard error.
std::string precheck_line(std::uint16_t status, std::string_view body);

// The text of a request that left but whose answer never came: its fate is unknown.
std::string lost_answer(std::string_view what, std::string_view why);
// An order, cancel or close answer: its text, or the rejection an error status means, in the
// platform's own words where it gives them ("Order rejected: ..."), else with the status
// ("Order rejected: HTTP 409").
std::expected<std::string, Error> reply_or_rejection(std::uint16_t status, std::string body, std::string_view what);

// The symbol search's answer: the suggestions under "root", none without it.
std::expected<std::vector<core::types::SymbolSuggest>, Error> suggestions(std::string_view body);

// The instrument information answer.
std::expected<core::types::Instrument, Error> instrument(std::string_view body);

// A short-locate answer with an error status: the refusal text when the body gives a reason.
std::optional<std::string> locate_refusal(std::string_view body, std::string_view label);

// A short-locate answer with a success status whose body says "FAILED" or "ERROR": the reason
// ("unknown error" when it gives none); none for an accepted step.
std::optional<std::string> locate_rejection(std::string_view body);

}  // namespace core::dxtrade::answers
