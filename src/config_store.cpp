// Where "config.toml" lives, the three-stage load, the owner-only save and the API-key lookup.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/config.hpp"
#include "core/keyring.hpp"
#include "file_util.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> passwd_home() {
    const long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(reported > 0 ? static_cast<std::size_t>(reported) : 512);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

// The file's text, or why it cannot be had. A directory opens and reads as empty, which would
// pass for a file without the broker settings.
std::expected<std::string, std::string> read_text(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) return std::unexpected(ec.message());
    if (fs::is_directory(status)) return std::unexpected(std::string("it is a directory"));
    if (!fs::is_regular_file(status)) return std::unexpected(std::string("it is not a regular file"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("it cannot be opened"));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("it cannot be read"));
    return std::move(ss).str();
}

// Stage 2: the older core file. Its broker login never reaches the result; when both parts are
// non-empty they move to the keyring, and only then is the file rewritten without them.
std::optional<Kestrix2Config> load_older(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    auto parsed = core::config::read_config_file(path);
    if (!parsed) return std::nullopt;
    core::config::Config older = std::move(*parsed);

    const std::optional<std::string> username = std::exchange(older.broker.username, std::nullopt);
    const std::optional<std::string> password = std::exchange(older.broker.password, std::nullopt);
    if (username && password && !username->empty() && !password->empty() &&
        core::config::save_credentials(*username, *password)) {
        (void)core::config::write_config_file(path, older);
    }

    Kestrix2Config c = Kestrix2Config::defaults();
    c.broker = std::move(older.broker);
    c.account = std::move(older.account);
    c.hotkeys = std::move(older.hotkeys);
    c.theme = std::move(older.theme);
    return c;
}

// Configuration files that were found unreadable at load, and the name each one's copy will get
// before the first save replaces it.
std::mutex g_unreadable_mutex;
std::map<fs::path, fs::path> g_unreadable;

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

void note_unreadable(const fs::path& file, std::string_view reason) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        // Nothing to keep: a save cannot replace it either and says so.
        spdlog::warn("{} is unreadable ({}); using the defaults", file.string(), reason);
        return;
    }
    fs::path copy = file;
    copy += ".unreadable-" + utc_stamp();
    spdlog::warn("{} is unreadable ({}); using the defaults. It will be kept as {} before settings are next saved",
                 file.string(), reason, copy.string());
    std::lock_guard lk(g_unreadable_mutex);
    g_unreadable.insert_or_assign(file, std::move(copy));
}

// Before a save replaces an unreadable file, its copy is made; a save that cannot keep it fails.
// Only a regular file is copied: whatever else stands there the write itself cannot replace.
std::expected<void, std::string> keep_unreadable(const fs::path& file) {
    std::lock_guard lk(g_unreadable_mutex);
    auto it = g_unreadable.find(file);
    if (it == g_unreadable.end()) return {};
    std::error_code ec;
    if (fs::exists(file, ec) && !fs::is_regular_file(file, ec)) return {};
    if (fs::exists(file, ec)) {
        auto kept = file_util::keep_copy(file, it->second);
        if (!kept) return std::unexpected(fmt::format("Failed to keep the unreadable config as {}: {}",
                                                      it->second.string(), kept.error()));
        spdlog::info("Kept the unreadable {} as {}", file.string(), kept->string());
    }
    g_unreadable.erase(it);
    return {};
}

// The key of one entry. Strict: none only when no entry is stored. Otherwise none when there is
// none to be had, an error only when the keyring did not answer (trying on would only wait again).
ApiKey key_of(const core::keyring::Outcome<std::string>& read, bool strict) {
    using Kind = core::keyring::KeyringError::Kind;
    if (read) return std::optional(*read);
    const Kind kind = read.error().kind;
    if (kind == Kind::NoAnswer || (strict && kind != Kind::NoEntry)) return std::unexpected(read.error().to_string());
    return std::nullopt;
}

core::keyring::Outcome<std::string> read_entry(core::keyring::Conversation& c, std::string_view service) {
    auto entry = core::keyring::Entry::create(service, L2_KEYRING_USER);
    if (!entry) return std::unexpected(entry.error());
    return c.get_password(*entry);
}

}  // namespace

std::optional<fs::path> resolve_config_dir(const std::optional<std::string>& home,
                                           const std::optional<std::string>& xdg_config_home,
                                           const std::optional<std::string>& pw_home) {
    std::optional<fs::path> home_dir;
    if (home && !home->empty()) home_dir = *home;
    else if (pw_home && !pw_home->empty()) home_dir = *pw_home;
    if (!home_dir) return std::nullopt;
    const fs::path base = (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/')
                              ? fs::path(*xdg_config_home)
                              : *home_dir / ".config";
    return base / "kestrix2";
}

std::optional<fs::path> config_dir() {
    const auto home = env_var("HOME");
    // The password database is consulted only when HOME gives nothing.
    const auto pw = (home && !home->empty()) ? std::nullopt : passwd_home();
    return resolve_config_dir(home, env_var("XDG_CONFIG_HOME"), pw);
}

std::optional<fs::path> config_path() {
    auto dir = config_dir();
    if (!dir) return std::nullopt;
    return *dir / "config.toml";
}

Kestrix2Config Kestrix2Config::load() {
    std::optional<fs::path> older;
    if (auto p = core::config::default_config_path()) older = std::move(*p);
    return load_from(config_path(), older);
}

Kestrix2Config Kestrix2Config::load_from(const std::optional<fs::path>& config_file,
                                         const std::optional<fs::path>& older_file) {
    if (config_file) {
        std::error_code ec;
        if (fs::exists(*config_file, ec)) {
            const auto text = read_text(*config_file);
            if (!text) {
                note_unreadable(*config_file, text.error());
            } else if (auto c = from_toml(*text)) {
                return std::move(*c);
            } else {
                note_unreadable(*config_file, c.error());
            }
        }
    }
    if (older_file) {
        if (auto c = load_older(*older_file)) return std::move(*c);
    }
    return defaults();
}

std::expected<void, std::string> Kestrix2Config::save() const { return save_to(config_path()); }

std::expected<void, std::string> Kestrix2Config::save_to(const std::optional<fs::path>& config_file) const {
    if (!config_file) return std::unexpected(std::string("Could not determine config directory"));
    if (config_file->has_parent_path()) {
        if (auto made = file_util::create_private_dirs(config_file->parent_path()); !made)
            return std::unexpected(fmt::format("Failed to create config dir: {}", made.error()));
    }
    if (auto kept = keep_unreadable(*config_file); !kept) return std::unexpected(kept.error());
    auto text = to_toml();
    if (!text) return std::unexpected(fmt::format("Failed to serialize config: {}", text.error()));
    // A temporary file beside the target, renamed over it: a crash or a full disk never leaves a
    // truncated file that the next start would pass over for the defaults.
    if (auto w = file_util::write_atomically(*config_file, *text, 0600); !w)
        return std::unexpected(fmt::format("Failed to write config: {}", w.error()));
    return {};
}

core::keyring::Outcome<ApiKeyEntries> read_api_key_entries(core::keyring::Conversation& c) {
    ApiKeyEntries out{read_entry(c, L2_KEYRING_SERVICE), std::nullopt};
    if (!out.primary && out.primary.error().kind != core::keyring::KeyringError::Kind::NoAnswer)
        out.fallback = read_entry(c, L2_KEYRING_FALLBACK_SERVICE);
    return out;
}

core::keyring::CallOptions api_key_read() {
    core::keyring::CallOptions o;
    o.shared_read = "l2-api-key";
    return o;
}

ApiKey api_key_of(const core::keyring::Outcome<ApiKeyEntries>& read, bool strict) {
    if (!read) return std::unexpected(read.error().to_string());
    auto key = key_of(read->primary, strict);
    if (!key || *key || !read->fallback) return key;
    return key_of(*read->fallback, strict);
}

ApiKey l2_keyring_get() { return api_key_of(core::keyring::call<ApiKeyEntries>(api_key_read(), read_api_key_entries), false); }

ApiKey l2_keyring_lookup() { return api_key_of(core::keyring::call<ApiKeyEntries>(api_key_read(), read_api_key_entries), true); }

}  // namespace app
