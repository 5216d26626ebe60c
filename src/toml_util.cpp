/*
 * Reads typed values out of parsed TOML nodes and writes TOML text back. On the reading side, a
 * record reader hands out one node per field along with its path, and the typed readers turn that
 * node into a value: a null node gives an empty optional, a node of the wrong kind throws with the
 * path in the message. On the writing side, the typed writers format a value and pass it to one
 * raw line writer that appends to a shared buffer. The UTF-8 check and the string quoting share
 * one sequence decoder, so they accept the same texts.
 */
#include "toml_util.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace app::toml_util {

namespace {

const char* kind_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::none: break;
    }
    return "nothing";
}

[[noreturn]] void wrong_kind(const toml::node& n, const std::string& path, const char* expected) {
    throw TomlReadError(fmt::format("`{}`: expected {}, found {}", path, expected, kind_name(n)));
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // The lead byte's high bits give the length and its low bits start the code point; a stray
    // continuation byte matches no pattern.
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1Fu; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0Fu; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07u; }
    else return 0;
    // Keeps the loop below inside the view when the text ends in mid-sequence.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Smallest code point that needs each length, indexed by len. It rejects overlong forms: C0 80
    // decodes to 0, below 0x80. Surrogates and values above 0x10FFFF fail too.
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

// Exactly one of the two pointers is set. The node is borrowed, so it must outlive the reader.
RecordReader::RecordReader(const toml::node& node, std::string path) : path_(std::move(path)) {
    if (const auto* t = node.as_table()) table_ = t;
    else if (const auto* a = node.as_array()) array_ = a;
    else wrong_kind(node, path_, "a table or an array");
}

// For an array the key only names the field in messages, and every call uses up a slot, even for
// an absent field. Skipping a call would shift all later fields by one.
const toml::node* RecordReader::next(std::string_view key) {
    field_path_ = path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
    if (table_) return table_->get(key);
    const std::size_t i = index_++;
    return i < array_->size() ? array_->get(i) : nullptr;
}

std::optional<std::string> read_string(const toml::node* n, const std::string& path) {
    if (!n) return std::nullopt;
    if (const auto* v = n->as_string()) return v->get();
    wrong_kind(*n, path, "a string");
}

std::optional<bool> read_bool(const toml::node* n, const std::string& path) {
    if (!n) return std::nullopt;
    if (const auto* v = n->as_boolean()) return v->get();
    wrong_kind(*n, path, "a boolean");
}

std::optional<std::uint64_t> read_unsigned(const toml::node* n, const std::string& path) {
    if (!n) return std::nullopt;
    const auto* v = n->as_integer();
    if (!v) wrong_kind(*n, path, "a non-negative integer");
    // Checked before the cast, which would turn -1 into 18446744073709551615.
    if (v->get() < 0)
        throw TomlReadError(fmt::format("`{}`: expected a non-negative integer, found {}", path, v->get()));
    return static_cast<std::uint64_t>(v->get());
}

std::optional<double> read_float(const toml::node* n, const std::string& path) {
    if (!n) return std::nullopt;
    if (const auto* f = n->as_floating_point()) return f->get();
    // Integers beyond 2^53 in magnitude may be rounded here.
    if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
    wrong_kind(*n, path, "a float");
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_sequence(s, i);
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_sequence(s, i);
        // Throws before anything is returned, so a caller never gets a partly quoted text.
        if (len == 0) throw std::invalid_argument(fmt::format("text is not valid UTF-8 at byte {}", i));
        const char c = s[i];
        if (len > 1) {
            out.append(s.substr(i, len));
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
            out.push_back(c);
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

std::string float_text(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", v);
    // Without a point or exponent the text would read back as an integer: "5" becomes "5.0", while
    // "1e+30" stays.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

void TomlWriter::begin_section() {
    // A blank line separates sections, but none precedes the first.
    if (!out_.empty()) out_.push_back('\n');
}

void TomlWriter::table_header(std::string_view name) {
    begin_section();
    out_ += fmt::format("[{}]\n", name);
}

void TomlWriter::array_table_header(std::string_view name) {
    begin_section();
    out_ += fmt::format("[[{}]]\n", name);
}

void TomlWriter::key_raw(std::string_view key, std::string_view raw) {
    // Key and value go in verbatim, so the caller must pass both as valid TOML.
    out_ += fmt::format("{} = {}\n", key, raw);
}

void TomlWriter::key_string(std::string_view key, std::string_view value) { key_raw(key, quote(value)); }

void TomlWriter::key_bool(std::string_view key, bool value) { key_raw(key, value ? "true" : "false"); }

void TomlWriter::key_int(std::string_view key, std::int64_t value) { key_raw(key, fmt::format("{}", value)); }

void TomlWriter::key_unsigned(std::string_view key, std::uint64_t value) {
    // A value of 2^63 or more would turn negative in the cast below; throwing here leaves the
    // buffer unchanged.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::out_of_range(fmt::format("`{}` = {} does not fit a TOML integer", key, value));
    key_int(key, static_cast<std::int64_t>(value));
}

void TomlWriter::key_float(std::string_view key, double value) { key_raw(key, float_text(value)); }

}  // namespace app::toml_util
