#pragma once
// Sets the keyring's answer limit for one test and puts the earlier one back at the end.
#include "core/keyring.hpp"

#include <chrono>

namespace kxtest {

class AnswerLimit {
public:
    explicit AnswerLimit(std::chrono::milliseconds limit) : before_(core::keyring::answer_limit()) {
        core::keyring::set_answer_limit(limit);
    }
    ~AnswerLimit() { core::keyring::set_answer_limit(before_); }
    AnswerLimit(const AnswerLimit&) = delete;
    AnswerLimit& operator=(const AnswerLimit&) = delete;

private:
    std::chrono::milliseconds before_;
};

}  // namespace kxtest
