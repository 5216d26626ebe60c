#pragma once
// A small client of the desktop secret store (Secret Service over the session bus): one
// password per service and user name. Calls talk to the store one at a time, so that a slow store
// is not asked several things at once and each call's limit measures its own conversation only;
// reads of the same entry that overlap share one conversation. A caller blocks until its call has
// answered or run past its limit: a bus that accepts and never answers would otherwise hold the
// caller for good.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace core::keyring {

struct KeyringError {
    enum class Kind {
        NoEntry,          // no stored item matches
        NoStorageAccess,  // the store may not or cannot be reached (no bus, no service, locked)
        PlatformFailure,  // the store failed while answering
        BadEncoding,      // the stored secret is not UTF-8 text
        Ambiguous,        // more than one stored item matches
        Invalid,          // an attribute the store cannot carry
        NoAnswer,         // the store did not answer within the answer limit
    };
    Kind kind;
    std::string cause;

    std::string to_string() const;
    bool operator==(const KeyringError&) const = default;
};

// Items carry the attributes "service", "username", "target" and "application" (this client);
// look-ups match the first three only, so items written by other clients are found too.
class Entry {
public:
    static std::expected<Entry, KeyringError> create(std::string_view service, std::string_view user,
                                                     std::string_view target = "default");

    std::expected<std::string, KeyringError> get_password() const;
    // Replaces the secret of the matching item, or stores a new item in the default collection.
    std::expected<void, KeyringError> set_password(std::string_view password) const;
    std::expected<void, KeyringError> delete_credential() const;

    const std::string& service() const noexcept { return service_; }
    const std::string& user() const noexcept { return user_; }
    const std::string& target() const noexcept { return target_; }
    // "user@service:target (client vX)".
    std::string label() const;

private:
    Entry(std::string s, std::string u, std::string t)
        : service_(std::move(s)), user_(std::move(u)), target_(std::move(t)) {}
    std::string service_;
    std::string user_;
    std::string target_;
};

// How long one call's conversation may take (5 s unless set). A call that runs out fails with
// NoAnswer; its conversation is cancelled. A write or delete that ran out may still be carried out
// by the store, and its error says so. A call still waiting for its turn behind an unlock prompt
// gives up after this limit too (after the prompt limit under a `PersonWait`), without having said
// anything to the store.
void set_answer_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds answer_limit();

// How long the store's unlock prompt may stay open (5 min unless set): a person types the keyring
// password there.
void set_prompt_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds prompt_limit();

// A caller that is ready to wait for a person at the store's unlock prompt, and to stop waiting.
// Calls made on a thread while a `Scope` of it is alive wait on an open prompt (their own, one
// they share, or one ahead of them) for the prompt limit rather than the answer limit, and report
// through `on_person` (called on another thread, no keyring lock held) whether they wait on a
// person now. After `give_up()` such a call ends at once with NoAnswer; the prompt stays open for
// whoever shares it, and stays bounded by its limit.
class PersonWait {
public:
    explicit PersonWait(std::function<void(bool waiting)> on_person) : on_person_(std::move(on_person)) {}
    void give_up();

    class Scope {
    public:
        explicit Scope(std::shared_ptr<PersonWait> wait);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<PersonWait> previous_;
    };

private:
    friend struct PersonWaitAccess;
    std::function<void(bool)> on_person_;
    bool given_up_ = false;  // guarded by the keyring's own lock
};

// What the calls to the store are doing now (for diagnostics).
struct LaneState {
    std::size_t calls = 0;    // queued or running, whether or not a caller still waits for them
    std::size_t callers = 0;  // callers waiting for one, those that gave up not counted
    bool prompt_open = false;
};
LaneState lane_state();

// The value of the "application" attribute that names this client.
inline constexpr std::string_view kClientName = "kestrix2-keyring";
inline constexpr std::string_view kClientVersion = "1.0";

}  // namespace core::keyring
