/*
 * Turns settings into TOML text and back, and keeps the broker login in the system keyring. When
 * reading, the parsed root is opened as a Record, which hands each section to its own reader; the
 * first error ends the whole read and carries its path and position. When writing, the complete
 * text is built in memory, put in a temporary file and renamed over the old one. Login reads and
 * changes run as callbacks inside a keyring call, and a change that fails partway is undone from a
 * list of earlier values.
 */
#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <sstream>

#include <fmt/format.h>
#include "core/config_toml.hpp"
#include "core/json_write.hpp"
#include "logtext/logtext.hpp"

namespace core::config {

// ---------------------------------------------------------------------------------------------
// Records

std::string_view to_string(BrokerType t) noexcept {
    // These two words are also the ones as_broker_type accepts, so a new broker type must be added
    // in both places; until then it would be written as "dxtrade".
    return t == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

void to_json(nlohmann::ordered_json& j, const HotkeyBinding& h) {
    j = json_write::Object(4)
            .put("key", h.key)
            .put("action", h.action)
            .put("quantity", h.quantity)
            .put("price_offset", h.price_offset)
            .take();
}

json_read::Result<HotkeyBinding> read_record(const nlohmann::json& v, const json_read::Ctx& c,
                                             std::type_identity<HotkeyBinding>) {
    namespace k = json_read::kind;
    using R = HotkeyBinding;
    // The fields flagged true, key and action, are the same two that read_hotkey requires in TOML.
    static constexpr auto table =
        json_read::fields(json_read::field<&R::key, k::Text>("key", true),
                          json_read::field<&R::action, k::Text>("action", true),
                          json_read::field<&R::quantity, k::Number>("quantity"),
                          json_read::field<&R::price_offset, k::Number>("price_offset"));
    return json_read::read_object(v, c, "HotkeyBinding", table);
}

// ---------------------------------------------------------------------------------------------
// TOML reading

std::string TomlError::to_string() const {
    std::string out = "TOML error";
    if (line) out += fmt::format(" at line {}, column {}", *line, column.value_or(0));
    out += ": ";
    if (!path.empty()) out += path + ": ";
    out += cause;
    return out;
}

namespace {

// The position is set only when the node came from parsed text; the message then simply lacks its
// line and column.
TomlError error_at(const toml::node& n, std::string path, std::string cause) {
    TomlError e{std::move(path), std::nullopt, std::nullopt, std::move(cause)};
    const auto& src = n.source();
    if (src.begin) {
        e.line = src.begin.line;
        e.column = src.begin.column;
    }
    return e;
}

// An empty path stands for the root: "" and "broker" give "broker", then "broker" and "base_url"
// give "broker.base_url".
std::string join(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string_view kind_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        case toml::node_type::none: break;
    }
    return "nothing";
}

TomlError wrong_type(const toml::node& n, const std::string& path, std::string_view expected) {
    return error_at(n, path, fmt::format("invalid type: {}, expected {}", kind_name(n), expected));
}

std::expected<std::string, TomlError> as_string(const toml::node& n, const std::string& path) {
    if (const auto* v = n.as_string()) return v->get();
    return std::unexpected(wrong_type(n, path, "a string"));
}

std::expected<bool, TomlError> as_bool(const toml::node& n, const std::string& path) {
    if (const auto* v = n.as_boolean()) return v->get();
    return std::unexpected(wrong_type(n, path, "a boolean"));
}

// TOML keeps integers and floats apart, so quantity = 1 arrives as an integer and must be accepted
// as well as 1.0. Integers beyond 2^53 may be rounded by the conversion.
std::expected<double, TomlError> as_number(const toml::node& n, const std::string& path) {
    if (const auto* v = n.as_floating_point()) return v->get();
    if (const auto* v = n.as_integer()) return static_cast<double>(v->get());
    return std::unexpected(wrong_type(n, path, "a number"));
}

// Only a TOML integer will do: 7.0 is a wrong type. The range is checked before narrowing, so
// 2147483648 is an error instead of wrapping to a negative number.
std::expected<std::int32_t, TomlError> as_i32(const toml::node& n, const std::string& path) {
    const auto* v = n.as_integer();
    if (!v) return std::unexpected(wrong_type(n, path, "an integer"));
    const std::int64_t x = v->get();
    if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(error_at(n, path, fmt::format("invalid value: {}, expected a 32-bit signed integer", x)));
    return static_cast<std::int32_t>(x);
}

// TOML integers are signed, so a negative one has to be refused before the cast; -1 would
// otherwise become 18446744073709551615.
std::expected<std::uint64_t, TomlError> as_u64(const toml::node& n, const std::string& path) {
    const auto* v = n.as_integer();
    if (!v) return std::unexpected(wrong_type(n, path, "an integer"));
    const std::int64_t x = v->get();
    if (x < 0)
        return std::unexpected(error_at(n, path, fmt::format("invalid value: {}, expected an integer of 0 or more", x)));
    return static_cast<std::uint64_t>(x);
}

// The match is exact, including case: "IBKR" is an unknown variant.
std::expected<BrokerType, TomlError> as_broker_type(const toml::node& n, const std::string& path) {
    auto s = as_string(n, path);
    if (!s) return std::unexpected(s.error());
    if (*s == "dxtrade") return BrokerType::DxTrade;
    if (*s == "ibkr") return BrokerType::Ibkr;
    return std::unexpected(
        error_at(n, path, fmt::format("unknown variant \"{}\", expected \"dxtrade\" or \"ibkr\"", *s)));
}

// One record, given either as a table (values by key) or as an array (values in field order).
class Record {
public:
    // Checks the shape once, so that get() can assume a table or an array. An array with too many
    // values fails, while unknown keys in a table are ignored. The record keeps a pointer to the
    // node and a view of the field names, so both must outlive it.
    static std::expected<Record, TomlError> open(const toml::node& n, std::string_view path,
                                                 std::span<const std::string_view> fields) {
        if (const auto* arr = n.as_array(); arr && arr->size() > fields.size())
            return std::unexpected(error_at(
                n, std::string(path),
                fmt::format("invalid length {}, expected at most {} values", arr->size(), fields.size())));
        if (!n.is_table() && !n.is_array()) return std::unexpected(wrong_type(n, std::string(path), "a table"));
        return Record(n, path, fields);
    }

    // Gives null for an absent key and for an index past the end of a short array. With broker =
    // ["ibkr", "host"], fields 0 and 1 are found and gateway_address onwards count as absent.
    const toml::node* get(std::size_t i) const {
        if (const auto* t = node_->as_table()) return t->get(fields_[i]);
        return node_->as_array()->get(i);
    }
    // The field name is used for the array form too: a bad second value in a broker array is
    // reported as broker.base_url.
    std::string path(std::size_t i) const { return join(path_, fields_[i]); }
    // An absent field has no node of its own, so the error points at the record that should have
    // held it.
    TomlError missing(std::size_t i) const {
        return error_at(*node_, path_, fmt::format("missing field \"{}\"", fields_[i]));
    }

    // Reads field i into `out` when present; an absent required field fails.
    template <class T, class Read>
    std::optional<TomlError> field(std::size_t i, T& out, Read read, bool required = false) const {
        // When the field is absent or unreadable, `out` keeps the value it had. That is how the
        // defaults in the config structs survive a file that does not mention them.
        const toml::node* n = get(i);
        if (!n) return required ? std::optional(missing(i)) : std::nullopt;
        auto v = read(*n, path(i));
        if (!v) return v.error();
        out = std::move(*v);
        return std::nullopt;
    }

private:
    Record(const toml::node& n, std::string_view path, std::span<const std::string_view> fields)
        : node_(&n), path_(path), fields_(fields) {}
    const toml::node* node_;
    std::string path_;
    std::span<const std::string_view> fields_;
};

// Position matters in these lists: the readers below refer to fields by index, and the array form
// assigns values in this order. Moving a name means changing the reader's indices and alters the
// meaning of files that use arrays.
constexpr std::array<std::string_view, 6> kBrokerFields = {"broker_type", "base_url", "gateway_address",
                                                           "client_id", "username", "password"};
constexpr std::array<std::string_view, 2> kAccountFields = {"id", "allow_live"};
constexpr std::array<std::string_view, 2> kTuiFields = {"refresh_ms", "debug_log"};
constexpr std::array<std::string_view, 4> kHotkeyFields = {"key", "action", "quantity", "price_offset"};
constexpr std::array<std::string_view, 5> kConfigFields = {"broker", "account", "tui", "hotkeys", "theme"};

}  // namespace

// base_url is the only field a broker section must have.
std::expected<BrokerConfig, TomlError> read_broker(const toml::node& node, std::string_view path) {
    auto rec = Record::open(node, path, kBrokerFields);
    if (!rec) return std::unexpected(rec.error());
    BrokerConfig b;
    std::optional<TomlError> e;
    // Each step stores its result in e and tests it, so the chain stops at the first error and the
    // later fields are not read. The other section readers work the same way.
    if ((e = rec->field(0, b.broker_type, as_broker_type)) || (e = rec->field(1, b.base_url, as_string, true)) ||
        (e = rec->field(2, b.gateway_address, as_string)) || (e = rec->field(3, b.client_id, as_i32)) ||
        (e = rec->field(4, b.username, as_string)) || (e = rec->field(5, b.password, as_string)))
        return std::unexpected(std::move(*e));
    return b;
}

// Neither field is required, so an empty section is valid and leaves the defaults of
// AccountConfig.
std::expected<AccountConfig, TomlError> read_account(const toml::node& node, std::string_view path) {
    auto rec = Record::open(node, path, kAccountFields);
    if (!rec) return std::unexpected(rec.error());
    AccountConfig a;
    std::optional<TomlError> e;
    if ((e = rec->field(0, a.id, as_string)) || (e = rec->field(1, a.allow_live, as_bool)))
        return std::unexpected(std::move(*e));
    return a;
}

std::expected<TuiConfig, TomlError> read_tui(const toml::node& node, std::string_view path) {
    auto rec = Record::open(node, path, kTuiFields);
    if (!rec) return std::unexpected(rec.error());
    TuiConfig t;
    std::optional<TomlError> e;
    if ((e = rec->field(0, t.refresh_ms, as_u64)) || (e = rec->field(1, t.debug_log, as_string)))
        return std::unexpected(std::move(*e));
    return t;
}

std::expected<HotkeyBinding, TomlError> read_hotkey(const toml::node& node, std::string_view path) {
    auto rec = Record::open(node, path, kHotkeyFields);
    if (!rec) return std::unexpected(rec.error());
    HotkeyBinding h;
    std::optional<TomlError> e;
    if ((e = rec->field(0, h.key, as_string, true)) || (e = rec->field(1, h.action, as_string, true)) ||
        (e = rec->field(2, h.quantity, as_number)) || (e = rec->field(3, h.price_offset, as_number)))
        return std::unexpected(std::move(*e));
    return h;
}

// An empty array is valid and gives an empty list, which is different from leaving the key out.
std::expected<std::vector<HotkeyBinding>, TomlError> read_hotkeys(const toml::node& node, std::string_view path) {
    const auto* arr = node.as_array();
    if (!arr) return std::unexpected(wrong_type(node, std::string(path), "an array"));
    std::vector<HotkeyBinding> out;
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
        // Indices in error paths start at 0, so a fault in the third binding is reported under
        // "hotkeys[2]". One bad binding fails the whole list.
        auto h = read_hotkey(*arr->get(i), fmt::format("{}[{}]", path, i));
        if (!h) return std::unexpected(h.error());
        out.push_back(std::move(*h));
    }
    return out;
}

std::expected<Config, TomlError> read_config(std::string_view toml_text) {
    toml::table root;
    try {
        // The parser reports syntax errors by throwing; they are turned into a TomlError here so
        // that callers deal with one kind of failure.
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& err) {
        TomlError e{{}, std::nullopt, std::nullopt, std::string(err.description())};
        if (err.source().begin) {
            e.line = err.source().begin.line;
            e.column = err.source().begin.column;
        }
        return std::unexpected(std::move(e));
    }
    // The empty path makes the names of the top-level sections start without a dot.
    auto rec = Record::open(root, "", kConfigFields);
    if (!rec) return std::unexpected(rec.error());
    Config c;
    const auto broker = [](const toml::node& n, const std::string& p) { return read_broker(n, p); };
    const auto account = [](const toml::node& n, const std::string& p) { return read_account(n, p); };
    const auto tui = [](const toml::node& n, const std::string& p) { return read_tui(n, p); };
    const auto hotkeys = [](const toml::node& n, const std::string& p) { return read_hotkeys(n, p); };
    std::optional<TomlError> e;
    // Only broker is required. An empty text therefore parses but fails here with: missing field
    // "broker".
    if ((e = rec->field(0, c.broker, broker, true)) || (e = rec->field(1, c.account, account)) ||
        (e = rec->field(2, c.tui, tui)) || (e = rec->field(3, c.hotkeys, hotkeys)) ||
        (e = rec->field(4, c.theme, as_string)))
        return std::unexpected(std::move(*e));
    return c;
}

// ---------------------------------------------------------------------------------------------
// TOML writing: our own, since the order of the keys is fixed and root keys must come before
// the first table header (a root key written after one would land inside that table).

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Plain char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and pass
        // the test for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

std::string toml_float(double value) {
    std::string s = fmt::format("{}", value);
    // Text with none of these characters looks like an integer, so 2 becomes 2.0 and stays a float
    // in TOML. 0.05 and 1e+30 are already floats, and the letters n and i let nan and inf through
    // unchanged.
    if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
    return s;
}

namespace {

// The value goes in as it stands, so text must have been through toml_string first.
void line(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

}  // namespace

// username and password are accepted by read_broker but not written here, so a login found in a
// file is gone from it after the next write.
void write_broker(std::string& out, const BrokerConfig& b) {
    line(out, "broker_type", toml_string(to_string(b.broker_type)));
    line(out, "base_url", toml_string(b.base_url));
    // TOML has no null, so an empty optional is expressed by leaving the key out.
    if (b.gateway_address) line(out, "gateway_address", toml_string(*b.gateway_address));
    if (b.client_id) line(out, "client_id", std::to_string(*b.client_id));
}

void write_account(std::string& out, const AccountConfig& a) {
    if (a.id) line(out, "id", toml_string(*a.id));
    line(out, "allow_live", a.allow_live ? "true" : "false");
}

void write_tui(std::string& out, const TuiConfig& t) {
    line(out, "refresh_ms", std::to_string(t.refresh_ms));
    if (t.debug_log) line(out, "debug_log", toml_string(*t.debug_log));
}

void write_hotkey(std::string& out, const HotkeyBinding& h) {
    line(out, "key", toml_string(h.key));
    line(out, "action", toml_string(h.action));
    if (h.quantity) line(out, "quantity", toml_float(*h.quantity));
    if (h.price_offset) line(out, "price_offset", toml_float(*h.price_offset));
}

std::string write_config(const Config& c) {
    std::string out;
    // An empty list must still be written, or reading it back would give the six defaults.
    if (c.hotkeys.empty()) line(out, "hotkeys", "[]");
    if (c.theme) line(out, "theme", toml_string(*c.theme));
    // The blank line only separates root keys from the first table; without root keys the text
    // starts with [broker].
    if (!out.empty()) out += '\n';
    out += "[broker]\n";
    write_broker(out, c.broker);
    out += "\n[account]\n";
    write_account(out, c.account);
    out += "\n[tui]\n";
    write_tui(out, c.tui);
    // Every [[hotkeys]] header appends one element to the array, which preserves the order of the
    // bindings. With an empty list the loop writes nothing, so the header never meets the "hotkeys
    // = []" line above, a combination TOML rejects.
    for (const auto& h : c.hotkeys) {
        out += "\n[[hotkeys]]\n";
        write_hotkey(out, h);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Files

std::expected<std::filesystem::path, Error> default_config_path() {
    const char* home = std::getenv("HOME");
    // The path later goes into error messages as text, and a home directory that is not UTF-8 is
    // refused here along with an unset one.
    if (!home || !logtext::is_utf8(home)) return std::unexpected(Error::config("Cannot determine home directory"));
    return std::filesystem::path(home) / ".config" / "kestrix" / "config.toml";
}

std::expected<Config, Error> read_config_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that does not exist is an error like any other that cannot be opened; no default
    // configuration is made up here.
    if (!in) return std::unexpected(Error::config(fmt::format("Failed to read {}: {}", path.string(), std::strerror(errno))));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::unexpected(Error::config(fmt::format("Failed to read {}", path.string())));
    // An empty file gets this far and is then refused by read_config for its missing broker
    // section.
    auto c = read_config(buf.str());
    if (!c) return std::unexpected(Error::config(fmt::format("Failed to parse {}: {}", path.string(), c.error().to_string())));
    return std::move(*c);
}

namespace {

// Sole owner of a file descriptor, closed at the end of its scope on every return path. Copying is
// disabled because two owners would close the same number twice, and it could belong to another
// file by then.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor over and leaves -1 behind, so the destructor does nothing. This lets
    // the caller close it itself and check the result.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take only part of the data: if 4096 of 5000 bytes are accepted, the loop goes
        // round again with the remaining 904. An interrupted call is simply repeated. On failure
        // errno is left for the caller's message.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// The new text is completed and flushed under a temporary name before it takes the place of the
// target. A failure before the rename leaves the old file as it was, and a reader sees either the
// whole old text or the whole new one.
std::expected<void, Error> write_config_file(const std::filesystem::path& path, const Config& config) {
    // The message reads errno, so this has to be called straight after the system call that
    // failed.
    const auto fail = [&](std::string_view what) {
        return std::unexpected(Error::config(fmt::format("Failed to write {}: {}: {}", path.string(), what,
                                                         std::strerror(errno))));
    };
    std::error_code ec;
    // A symbolic link stays a link: the file it points to is the one replaced.
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(path, ec)) {
        // The whole chain of links is resolved. A link whose target does not exist makes this
        // fail, and nothing is written.
        target = std::filesystem::canonical(path, ec);
        if (ec) return std::unexpected(Error::config(fmt::format("Failed to write {}: {}", path.string(), ec.message())));
    }
    std::filesystem::path dir = target.parent_path();
    // A bare file name has an empty parent path, which could not be opened or used to build the
    // temporary name.
    if (dir.empty()) dir = ".";
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::config(fmt::format("Failed to write {}: {}", path.string(), ec.message())));

    // A new file is readable and writable by its owner alone; an existing one keeps its
    // permissions, so 0644 stays 0644.
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

    // The temporary file sits in the target's own directory because rename cannot move a file
    // across file systems. mkstemp replaces the six X characters in tmp itself, so tmp holds the
    // real name from then on.
    std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkstemp(tmp.data()));
    if (fd.get() < 0) return fail("cannot create a temporary file");
    const auto fail_tmp = [&](std::string_view what) {
        // unlink may overwrite errno, which would make the message give the wrong reason.
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return fail(what);
    };
    if (!write_all(fd.get(), write_config(config))) return fail_tmp("write");
    // mkstemp creates the file with owner-only access. The final mode is set before the rename, so
    // the target never appears with the wrong permissions.
    if (::fchmod(fd.get(), mode) != 0) return fail_tmp("chmod");
    // Without this flush, a crash soon after the rename could leave the new name pointing at
    // incomplete data.
    if (::fsync(fd.get()) != 0) return fail_tmp("fsync");
    // close can still report a write error, so its result counts. The descriptor is released
    // first, or the destructor would close it a second time.
    if (::close(fd.release()) != 0) return fail_tmp("close");
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail_tmp("rename");
    // The rename itself is durable only once the directory is flushed.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the new file is already in place by now; reporting failure
    // would suggest that the old settings were still there.
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Broker login in the keyring

namespace {

// Both login entries are stored under this service name; with a different one, logins saved
// earlier would not be found.
constexpr std::string_view kService = "kestrix";

std::string_view hint(const keyring::KeyringError& e) {
    switch (e.kind) {
        case keyring::KeyringError::Kind::NoEntry:
            return "No credentials saved. Open Settings and enter your broker username/password.";
        case keyring::KeyringError::Kind::NoStorageAccess:
            return "No keyring backend available. Ensure gnome-keyring-daemon is running and that kestrix2 "
                   "is built with its Secret Service back end enabled.";
        default: return "Check that your OS keyring service is running.";
    }
}

Error load_error(const keyring::KeyringError& e) {
    return Error::config(fmt::format("Failed to load credentials: {} — {}", e.to_string(), hint(e)));
}

using Made = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Gives each entry changed back what it held before, the last changed first; the first failure.
keyring::Outcome<void> put_back(keyring::Conversation& c, const Made& made) {
    std::optional<keyring::KeyringError> first;
    // Going backwards matters when one entry was changed twice. If it went from A to B to C, the
    // list holds A then B, and undoing sets B first and A last.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        auto entry = get_entry(it->first);
        // An empty earlier value means the entry did not exist, so undoing the change is a
        // deletion.
        keyring::Outcome<void> done = !entry ? std::unexpected(entry.error())
                                   : it->second ? c.set_password(*entry, *it->second)
                                                : c.delete_credential(*entry);
        // The entry is already gone, which is the state wanted.
        if (!done && done.error().kind == keyring::KeyringError::Kind::NoEntry && !it->second) continue;
        if (done) continue;
        // Cut off: the whole of it is tried again once the keyring answers.
        if (done.error().kind == keyring::KeyringError::Kind::NoAnswer) return done;
        // Other failures do not stop the loop, so that the remaining entries still get their old
        // values back.
        if (!first) first = done.error();
    }
    if (first) return std::unexpected(*first);
    return {};
}

// Reads as "Failed to save username to keyring: ..." or, for a change without text, "Failed to
// delete username from keyring: ...".
std::string change_text(const LoginChange& change, const keyring::KeyringError& e) {
    return fmt::format("Failed to {} {} {} keyring: {}", change.text ? "save" : "delete", change.user,
                       change.text ? "to" : "from", e.to_string());
}

constexpr std::string_view kKept = "the login stored before is kept";

}  // namespace

std::expected<keyring::Entry, keyring::KeyringError> get_entry(std::string_view user) {
    return keyring::Entry::create(kService, user);
}

// The two results are kept apart, so a missing password does not hide a user name that was found.
// The function itself returns success even when both reads failed; login_of sorts that out.
keyring::Outcome<LoginEntries> read_login(keyring::Conversation& c) {
    auto read = [&](std::string_view user) -> keyring::Outcome<std::string> {
        auto entry = get_entry(user);
        if (!entry) return std::unexpected(entry.error());
        return c.get_password(*entry);
    };
    auto username = read("username");
    // A keyring that did not answer is not asked a second time; the same error stands for both
    // entries.
    if (!username && username.error().kind == keyring::KeyringError::Kind::NoAnswer)
        return LoginEntries{username, username};
    auto password = read("password");
    return LoginEntries{std::move(username), std::move(password)};
}

keyring::CallOptions login_read() {
    keyring::CallOptions read;
    read.shared_read = "login";
    return read;
}

std::expected<std::pair<std::string, std::string>, Error> login_of(const keyring::Outcome<LoginEntries>& read) {
    // A call that ran out of time is reported against the user name, the step it starts with.
    if (!read) return std::unexpected(load_error(read.error()));
    // The user name is checked first, so when nothing is saved the user gets the one message with
    // the hint to enter a login.
    if (!read->username) return std::unexpected(load_error(read->username.error()));
    if (!read->password)
        return std::unexpected(Error::config(
            fmt::format("Failed to load password from keyring: {}", read->password.error().to_string())));
    return std::pair{*read->username, *read->password};
}

// There are three outcomes. An error means the keyring did not answer or the call was cut off. A
// text describes a change that failed, including how putting back the earlier values went. An
// empty optional means that every change is done, counting the deletion of an absent entry as
// done.
keyring::Outcome<std::optional<std::string>> change_login(keyring::Conversation& c,
                                                          const std::vector<LoginChange>& changes,
                                                          std::atomic<std::size_t>& at) {
    // What each entry held before this call changed it (or may have: a change cut off may still be
    // carried out), for putting it back.
    auto made = std::make_shared<Made>();
    // Registered before the first change so that no change can be cut off without it. It shares
    // ownership of the list because it may run after this function has returned, and it sees
    // whatever was recorded up to then.
    c.on_cut_off([made](keyring::Conversation& again) {
        if (auto back = put_back(again, *made); !back && back.error().kind != keyring::KeyringError::Kind::NoAnswer)
            logtext::stderr_line(fmt::format("[keyring] a login change cut short could not be put back: {}",
                                             back.error().to_string()));
    });
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Tells the caller which change was under way if the call as a whole fails;
        // save_credentials uses it to name the entry in its message.
        at.store(i);
        const LoginChange& change = changes[i];
        auto entry = get_entry(change.user);
        // Two levels of optional: outer empty means the earlier value is not known, inner empty
        // means it is known that there was no entry. Only a known state can be put back.
        std::optional<std::optional<std::string>> before;
        const std::optional<std::string_view> text =
            change.text ? std::optional<std::string_view>(*change.text) : std::nullopt;
        keyring::Outcome<void> done = entry ? c.change(*entry, text, before) : std::unexpected(entry.error());
        // Deleting an entry that is not there counts as done and leaves nothing to undo.
        if (!done && !change.text && done.error().kind == keyring::KeyringError::Kind::NoEntry) continue;
        const bool sent = done || done.error().kind == keyring::KeyringError::Kind::NoAnswer;
        // A change cut off is recorded like a finished one, since it may yet take effect. A change
        // that was plainly refused is not recorded.
        if (before && sent) made->emplace_back(change.user, *before);
        if (done) continue;
        // Cut off: the keyring puts back what was sent before it is asked anything else.
        if (done.error().kind == keyring::KeyringError::Kind::NoAnswer) return std::unexpected(done.error());
        const std::string failed = change_text(change, done.error());
        // No earlier change has to be undone, so the failure is reported by itself.
        if (made->empty()) return std::optional(failed);
        // For example, if the user name was saved and the password then refused, the old user name
        // is restored here and the message ends by saying that the earlier login is kept.
        auto back = put_back(c, *made);
        // The list stays filled on this path, so the cut-off handler can repeat the whole undo.
        if (!back && back.error().kind == keyring::KeyringError::Kind::NoAnswer) return std::unexpected(back.error());
        // Emptied so that a later run of the cut-off handler does not undo the same changes again.
        made->clear();
        if (!back)
            return std::optional(
                fmt::format("{}; putting back what was saved before it failed: {}", failed, back.error().to_string()));
        return std::optional(fmt::format("{}; {}", failed, kKept));
    }
    return std::optional<std::string>();
}

keyring::CallOptions change_login_options() {
    keyring::CallOptions o;
    o.changes = true;
    return o;
}

std::string login_change_failure(const LoginChange& change, const keyring::KeyringError& e) {
    // Only when there was no answer and the change cannot have been carried out does the message
    // promise that the old login is kept. In other cases it makes no statement about what is
    // stored.
    if (e.kind == keyring::KeyringError::Kind::NoAnswer && !e.may_be_done)
        return fmt::format("{}; {}", change_text(change, e), kKept);
    return change_text(change, e);
}

std::expected<std::pair<std::string, std::string>, Error> load_credentials() {
    return login_of(keyring::call<LoginEntries>(login_read(), read_login));
}

std::expected<void, Error> save_credentials(std::string_view username, std::string_view password) {
    // The order matters: the index that change_login stores in `at` is looked up in this same list
    // when a failure is reported.
    const std::vector<LoginChange> changes{{"username", std::string(username)}, {"password", std::string(password)}};
    // The counter is shared and the list copied into the callback, so the callback does not depend
    // on this function's locals if it is still running when the call gives up.
    auto at = std::make_shared<std::atomic<std::size_t>>(0);
    auto done = keyring::call<std::optional<std::string>>(
        change_login_options(),
        [changes, at](keyring::Conversation& c) { return change_login(c, changes, *at); });
    // Failure comes in two layers: the call itself did not complete, so the message is built here
    // from the last index, or change_login finished and returned its own text.
    if (!done) return std::unexpected(Error::config(login_change_failure(changes[at->load()], done.error())));
    if (*done) return std::unexpected(Error::config(**done));
    return {};
}

}  // namespace core::config
