// JSON at the program's edges: one strict parser, one record reader used by every record
// the program reads (files, rows, command arguments), and the two writers.
//
// A record is read like this:
//
//     RecordReader r(value, {"setupComplete", "fivemExecutable", "language"});
//     settings.setup_complete = r.boolean("setupComplete");
//     settings.fivem_executable = r.optional_string("fivemExecutable");
//     settings.language = r.one_of("language", {"fr", "en"});
//     if (!r.ok()) return fail(AppError::serialization(r.error()));
//
// The first error is kept and every later getter returns a default value, so a record's
// fields are read straight through and checked once at the end.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvels {

// Deepest nesting of arrays and objects that parse_strict accepts; the top-level value
// counts as level 1. Every record the program reads is a few levels deep.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses one JSON document. Refused, with an English text for the log: a leading UTF-8
// byte-order mark, invalid UTF-8, nesting deeper than kMaxJsonDepth (checked before the
// library builds anything, since its values copy and free themselves recursively), a key
// given twice in one object (at any depth), trailing text after the document (white space
// around it is allowed), and any syntax error.
std::expected<nlohmann::ordered_json, std::string> parse_strict(std::string_view text);

// "a boolean", "a string", "a number", "an array", "an object" or "null": how a reading
// error names the type it found.
std::string_view json_type_name(const nlohmann::ordered_json& value);

// dump() and dump(2) (two-space indent, no final line break). A string that is not valid
// UTF-8 makes writing fail with the library's text.
std::expected<std::string, std::string> dump_compact(const nlohmann::ordered_json& value);
std::expected<std::string, std::string> dump_pretty(const nlohmann::ordered_json& value);

// Reads one record: a JSON object by key (keys in any order, unknown keys skipped), or a
// JSON array of exactly as many values as the record has fields, by position. Anything
// else is an error. "Optional" getters read nullable fields: absent and null both give
// nullopt (or nullptr).
//
// The reader refers to `value`, which must outlive it. Field names are copied as views:
// pass literals or texts that outlive the reader. Readers of nested records share their
// parent's error, so a reader can be neither copied nor moved.
class RecordReader {
  public:
    RecordReader(const nlohmann::ordered_json& value,
                 std::initializer_list<std::string_view> fields);
    template <std::size_t N>
    RecordReader(const nlohmann::ordered_json& value, const std::array<std::string_view, N>& fields)
        : RecordReader(value, std::vector<std::string_view>(fields.begin(), fields.end())) {}
    RecordReader(const nlohmann::ordered_json& value, std::vector<std::string_view> fields);

    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // True until the first error of this record or of any record nested in it.
    bool ok() const { return !error_->has_value(); }
    // The first error ("missing field `language`"), empty while ok().
    const std::string& error() const;
    std::expected<void, std::string> status() const;

    // Records an error for a check the caller makes itself:
    // "invalid value for `key`: " + detail. The first error wins.
    void refuse(std::string_view key, std::string_view detail);

    bool boolean(std::string_view key);
    std::string string(std::string_view key);
    // An integer that fits T; a number written with a fraction or exponent (1.0, 1e2) and a
    // value outside T's range are refused.
    template <std::integral T>
    T integer(std::string_view key);
    // A string from `allowed`.
    std::string one_of(std::string_view key, std::initializer_list<std::string_view> allowed);
    // A string mapped to E by `variants` (text, value).
    template <class E>
    E enumeration(std::string_view key,
                  std::initializer_list<std::pair<std::string_view, E>> variants);
    template <class E, std::size_t N>
    E enumeration(std::string_view key,
                  const std::array<std::pair<std::string_view, E>, N>& variants);
    // The raw value of a nested JSON object / array (a null one is a type error) / any value
    // (null included). On error, a null value.
    const nlohmann::ordered_json& object(std::string_view key);
    const nlohmann::ordered_json& array(std::string_view key);
    const nlohmann::ordered_json& value(std::string_view key);
    // An array of strings.
    std::vector<std::string> string_array(std::string_view key);
    // A nested record: `read` receives a reader of `fields` over the key's value and returns
    // the record. Its errors are prefixed with the key: "`target`: missing field `kind`".
    template <class T, class F>
    T record(std::string_view key, std::initializer_list<std::string_view> fields, F&& read);
    // An array of records; errors are prefixed "`operations`[2]: ".
    template <class T, class F>
    std::vector<T> records(std::string_view key, std::initializer_list<std::string_view> fields,
                           F&& read);

    std::optional<bool> optional_boolean(std::string_view key);
    std::optional<std::string> optional_string(std::string_view key);
    template <std::integral T>
    std::optional<T> optional_integer(std::string_view key);
    std::optional<std::string> optional_one_of(std::string_view key,
                                               std::initializer_list<std::string_view> allowed);
    template <class E>
    std::optional<E> optional_enumeration(
        std::string_view key, std::initializer_list<std::pair<std::string_view, E>> variants);
    template <class E, std::size_t N>
    std::optional<E> optional_enumeration(
        std::string_view key, const std::array<std::pair<std::string_view, E>, N>& variants);
    // nullptr when absent or null.
    const nlohmann::ordered_json* optional_object(std::string_view key);
    const nlohmann::ordered_json* optional_array(std::string_view key);
    template <class T, class F>
    std::optional<T> optional_record(std::string_view key,
                                     std::initializer_list<std::string_view> fields, F&& read);

  private:
    // A nested reader: shares `parent`'s error and prefixes its own with `context`.
    RecordReader(const nlohmann::ordered_json& value, std::vector<std::string_view> fields,
                 RecordReader& parent, std::string context);

    void check_shape();
    // The key's value; nullptr when absent (object form), after recording a missing-field
    // error when `required`.
    const nlohmann::ordered_json* find(std::string_view key, bool required);
    // The key's value when it has `type`; nullptr when absent or null (and not required) or
    // on error. A null required value is a type error.
    const nlohmann::ordered_json* find_typed(std::string_view key, bool required,
                                             nlohmann::ordered_json::value_t type,
                                             std::string_view expected);
    const nlohmann::ordered_json* find_integer(std::string_view key, bool required);
    // An object or an array, the two forms of a record.
    const nlohmann::ordered_json* nested_value(std::string_view key, bool required);
    void fail_with(std::string message);
    void wrong_type(std::string_view key, std::string_view expected);
    void out_of_range(std::string_view key, const std::string& value, const std::string& min,
                      const std::string& max);
    std::optional<bool> read_bool(std::string_view key, bool required);
    std::optional<std::string> read_string(std::string_view key, bool required);
    std::optional<long long> read_signed(std::string_view key, bool required, long long min,
                                         long long max);
    std::optional<unsigned long long> read_unsigned(std::string_view key, bool required,
                                                    unsigned long long max);
    // Index of the key's text in `texts`.
    std::optional<std::size_t> read_variant(std::string_view key, bool required,
                                            const std::string_view* texts, std::size_t count);
    template <class E>
    std::optional<E> read_enumeration(std::string_view key, bool required,
                                      const std::pair<std::string_view, E>* variants,
                                      std::size_t count);
    template <class T, class F>
    T read_nested(const nlohmann::ordered_json& v, std::initializer_list<std::string_view> fields,
                  std::string context, F& read);

    const nlohmann::ordered_json* value_;
    std::vector<std::string_view> fields_;
    bool by_position_ = false;
    std::string context_;
    std::optional<std::string> own_error_;
    std::optional<std::string>* error_;
};

// ---- template definitions ----

template <std::integral T>
std::optional<T> RecordReader::optional_integer(std::string_view key) {
    static_assert(!std::same_as<T, bool>, "use boolean()");
    if constexpr (std::is_signed_v<T>) {
        auto v =
            read_signed(key, false, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        if (!v) return std::nullopt;
        return static_cast<T>(*v);
    } else {
        auto v = read_unsigned(key, false, std::numeric_limits<T>::max());
        if (!v) return std::nullopt;
        return static_cast<T>(*v);
    }
}

template <std::integral T>
T RecordReader::integer(std::string_view key) {
    static_assert(!std::same_as<T, bool>, "use boolean()");
    if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(
            read_signed(key, true, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())
                .value_or(0));
    } else {
        return static_cast<T>(read_unsigned(key, true, std::numeric_limits<T>::max()).value_or(0));
    }
}

template <class E>
std::optional<E> RecordReader::read_enumeration(std::string_view key, bool required,
                                                const std::pair<std::string_view, E>* variants,
                                                std::size_t count) {
    std::vector<std::string_view> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) texts.push_back(variants[i].first);
    auto index = read_variant(key, required, texts.data(), count);
    if (!index) return std::nullopt;
    return variants[*index].second;
}

template <class E>
E RecordReader::enumeration(std::string_view key,
                            std::initializer_list<std::pair<std::string_view, E>> variants) {
    return read_enumeration(key, true, variants.begin(), variants.size()).value_or(E{});
}

template <class E, std::size_t N>
E RecordReader::enumeration(std::string_view key,
                            const std::array<std::pair<std::string_view, E>, N>& variants) {
    return read_enumeration(key, true, variants.data(), N).value_or(E{});
}

template <class E>
std::optional<E> RecordReader::optional_enumeration(
    std::string_view key, std::initializer_list<std::pair<std::string_view, E>> variants) {
    return read_enumeration(key, false, variants.begin(), variants.size());
}

template <class E, std::size_t N>
std::optional<E> RecordReader::optional_enumeration(
    std::string_view key, const std::array<std::pair<std::string_view, E>, N>& variants) {
    return read_enumeration(key, false, variants.data(), N);
}

template <class T, class F>
T RecordReader::read_nested(const nlohmann::ordered_json& v,
                            std::initializer_list<std::string_view> fields, std::string context,
                            F& read) {
    RecordReader nested(v, std::vector<std::string_view>(fields), *this, std::move(context));
    if (!ok()) return T{};
    T result = read(nested);
    if (!ok()) return T{};
    return result;
}

template <class T, class F>
T RecordReader::record(std::string_view key, std::initializer_list<std::string_view> fields,
                       F&& read) {
    const nlohmann::ordered_json* v = nested_value(key, true);
    if (v == nullptr) return T{};
    return read_nested<T>(*v, fields, context_ + "`" + std::string(key) + "`: ", read);
}

template <class T, class F>
std::optional<T> RecordReader::optional_record(std::string_view key,
                                               std::initializer_list<std::string_view> fields,
                                               F&& read) {
    const nlohmann::ordered_json* v = nested_value(key, false);
    if (v == nullptr) return std::nullopt;
    T result = read_nested<T>(*v, fields, context_ + "`" + std::string(key) + "`: ", read);
    if (!ok()) return std::nullopt;
    return result;
}

template <class T, class F>
std::vector<T> RecordReader::records(std::string_view key,
                                     std::initializer_list<std::string_view> fields, F&& read) {
    const nlohmann::ordered_json& items = array(key);
    std::vector<T> result;
    if (!ok()) return result;
    result.reserve(items.size());
    std::size_t index = 0;
    for (const auto& item : items) {
        std::string context =
            context_ + "`" + std::string(key) + "`[" + std::to_string(index++) + "]: ";
        result.push_back(read_nested<T>(item, fields, std::move(context), read));
        if (!ok()) return {};
    }
    return result;
}

}  // namespace tarvels
