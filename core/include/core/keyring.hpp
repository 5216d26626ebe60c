#pragma once
// A small client of the desktop secret store (Secret Service over the session bus): one
// password per service and user name. Calls talk to the store one at a time, so that a slow store
// is not asked several things at once and each call's limit measures its own conversation only;
// reads of the same entry that overlap share one conversation. A caller blocks until its call has
// answered or run past its limit: a bus that accepts and never answers would otherwise hold the
// caller for good.
#include <chrono>
#include <expected>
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
// gives up after this limit too, without having said anything to the store.
void set_answer_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds answer_limit();

// How long the store's unlock prompt may stay open (5 min unless set): a person types the keyring
// password there.
void set_prompt_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds prompt_limit();

// The value of the "application" attribute that names this client.
inline constexpr std::string_view kClientName = "kestrix2-keyring";
inline constexpr std::string_view kClientVersion = "1.0";

}  // namespace core::keyring
