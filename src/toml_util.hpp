#pragma once
// Strict TOML record reading and an ordered TOML writer for the application's configuration file.
// Reading throws TomlReadError internally; the callers turn it into an error value.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace app::toml_util {

struct TomlReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Walks the fields of one record in declaration order. The record may be a table (standard or
// inline) or an array of its values in declaration order; a short array leaves the trailing
// fields absent.
class RecordReader {
public:
    RecordReader(const toml::node& node, std::string path);

    // The value of the next field, or null when absent. Call once per field, in declaration order.
    const toml::node* next(std::string_view key);
    // The path of the field last returned by next(), for error messages.
    const std::string& field_path() const noexcept { return field_path_; }

private:
    const toml::table* table_ = nullptr;
    const toml::array* array_ = nullptr;
    std::size_t index_ = 0;
    std::string path_;
    std::string field_path_;
};

std::optional<std::string> read_string(const toml::node* n, const std::string& path);
std::optional<bool> read_bool(const toml::node* n, const std::string& path);
// A non-negative integer.
std::optional<std::uint64_t> read_unsigned(const toml::node* n, const std::string& path);
// A float; an integer is taken as a float.
std::optional<double> read_float(const toml::node* n, const std::string& path);

// Builds TOML text in the order its callers give. Values are checked so that the text always reads
// back: texts must be valid UTF-8 and integers must fit TOML's signed 64-bit range.
class TomlWriter {
public:
    void table_header(std::string_view name);
    void array_table_header(std::string_view name);
    void key_string(std::string_view key, std::string_view value);
    void key_bool(std::string_view key, bool value);
    void key_int(std::string_view key, std::int64_t value);
    void key_unsigned(std::string_view key, std::uint64_t value);
    void key_float(std::string_view key, double value);
    void key_raw(std::string_view key, std::string_view raw);
    // Lines already in TOML form, "key = value\n" each.
    void append(std::string_view lines) { out_ += lines; }

    std::string take() { return std::move(out_); }

private:
    void begin_section();
    std::string out_;
};

// The offset of the first byte that is not part of a valid UTF-8 sequence; none when all is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

// A TOML basic string, quoted and escaped; throws std::invalid_argument on invalid UTF-8.
std::string quote(std::string_view s);
// A TOML float that reads back to the same value (1.0, not 1).
std::string float_text(double v);

}  // namespace app::toml_util
