#pragma once
// Test-side access to the Secret Service that the test command starts: raw items, and a second
// collection that can be locked and unlocked without a prompt.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kxtest {

struct StoredItem {
    std::map<std::string, std::string> attributes;
    std::string label;
    std::string collection;  // object path
    bool locked = false;
};

// Every item whose attributes include these.
std::vector<StoredItem> find_items(const std::map<std::string, std::string>& attributes);
// Stores an item in the collection behind the "default" alias, with exactly these attributes.
void store_item(const std::map<std::string, std::string>& attributes, const std::string& secret,
                const std::string& label = "test item");
// Deletes every unlocked item whose attributes include these.
void clear_items(const std::map<std::string, std::string>& attributes);
std::string default_collection();

// A collection of its own, made the default while it lives; the previous default is restored and
// the collection deleted at the end.
class ScratchCollection {
public:
    ScratchCollection();
    ~ScratchCollection();
    ScratchCollection(const ScratchCollection&) = delete;
    ScratchCollection& operator=(const ScratchCollection&) = delete;

    void lock();
    void unlock();
    const std::string& path() const { return path_; }

private:
    std::string password_;
    std::string session_;
    std::string path_;
    std::string previous_default_;
};

// No collection behind the "default" alias while it lives, as on a desktop whose keyring was never
// set up; the alias is restored at the end.
class NoDefaultCollection {
public:
    NoDefaultCollection();
    ~NoDefaultCollection();
    NoDefaultCollection(const NoDefaultCollection&) = delete;
    NoDefaultCollection& operator=(const NoDefaultCollection&) = delete;

private:
    std::string previous_default_;
};

}  // namespace kxtest
