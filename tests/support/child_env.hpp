#pragma once
// The environment of a program a test starts, made whole before the fork. Between fork and exec the
// child of a threaded process may only make async-signal-safe calls: setting a variable there
// allocates, and an allocation can wait forever on a lock another thread of the test held at the
// fork (seen with the sanitizers' allocator, where a started back end never ran and never wrote).
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace kxtest {

class ChildEnv {
public:
    // This process's environment with `set` put over it, name by name.
    explicit ChildEnv(const std::map<std::string, std::string>& set) {
        std::map<std::string, std::string> all;
        for (char** e = environ; e && *e; ++e) {
            const std::string line(*e);
            const auto eq = line.find('=');
            if (eq != std::string::npos) all.try_emplace(line.substr(0, eq), line.substr(eq + 1));  // first one wins
        }
        for (const auto& [name, value] : set) all[name] = value;
        for (const auto& [name, value] : all) lines_.push_back(name + "=" + value);
        for (auto& l : lines_) pointers_.push_back(l.data());
        pointers_.push_back(nullptr);
    }
    ChildEnv(const ChildEnv&) = delete;
    ChildEnv& operator=(const ChildEnv&) = delete;

    // For execve; lives as long as this object.
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> lines_;
    std::vector<char*> pointers_;
};

}  // namespace kxtest
