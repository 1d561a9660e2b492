// The strict JSON parser, the record reader and the writers.
#include "support/json.h"

#include <algorithm>
#include <unordered_set>

#include "support/unicode.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

// Parses JSON text under strict rules, reads records out of the result, and writes values back to
// text. parse_strict runs its cheap checks on the raw text before the library parser, and finds
// repeated keys during the parse. A RecordReader wraps one value, and its getters go through find,
// which yields nothing once an error is recorded; a caller can therefore read all fields in a row
// and test the outcome once. Nested readers share the error slot of their parent, so the first
// failure in the whole tree is the one reported. After a failure getters return neutral values,
// and null_json supplies a lasting null for those that return a reference.
const Json& null_json() {
    static const Json kNull;
    return kNull;
}

std::string backticked(std::string_view key) {
    return "`" + std::string(key) + "`";
}

// The deepest nesting of arrays and objects in `text`, counting only brackets outside
// strings, and stopping as soon as it passes `limit`. A loop, not the parser: the depth of
// hostile input must never become the depth of our own stack. On malformed text the count
// is only an estimate, which is fine: the parser refuses such text anyway.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
    // For [{"a":"]"}] the depth goes 1, 2, 1, 0, as the bracket inside the string is skipped. A
    // limit of 2 accepts this text; a limit of 1 stops at the brace.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash as the very last byte moves i past the end, which the loop condition
            // then catches.
            if (c == '\\') {
                ++i;  // the escaped character, a quote included
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                // The count is unsigned, so stray closing brackets must not lower it below zero:
                // "]][" would wrap to a huge depth and be reported as too deep instead of as
                // malformed.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
    // The byte-order mark needs its own test: it is valid UTF-8, and the library parser would skip
    // it silently.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected("JSON text starts with a byte-order mark");
    }
    if (!is_valid_utf8(text)) return std::unexpected("JSON text is not valid UTF-8");
    // This has to run before Json::parse to be of use. Nesting of exactly kMaxJsonDepth levels is
    // accepted.
    if (nested_deeper_than(text, kMaxJsonDepth)) {
        return std::unexpected("JSON text is nested deeper than " + std::to_string(kMaxJsonDepth) +
                               " levels");
    }

    // The parser callback sees every key before its value; one set of keys per open
    // object finds a key given twice, which the library would otherwise overwrite.
    std::vector<std::unordered_set<std::string>> open_objects;
    // Only the first repeated key is kept, and parsing continues to the end. A syntax error
    // further on therefore wins: {"a":1,"a":2 without its closing brace reports the syntax error,
    // not the duplicate.
    std::optional<std::string> duplicate;
    const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                // A set per open object lets the same key appear at different levels:
                // {"a":{"a":1}} puts each "a" in its own set and passes, while in {"a":1,"a":2}
                // the second insert fails.
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get_ref<const std::string&>()).second &&
                    !duplicate) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        // Returning false would make the library drop the value; the callback only observes, and
        // the duplicate is reported after the parse.
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
        if (duplicate) return std::unexpected("duplicate key " + backticked(*duplicate));
        return value;
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The library throws when a string in the value is not valid UTF-8, which can happen with values
// built in code. The exception becomes an error result, as in parse_strict.
std::expected<std::string, std::string> dump_compact(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::string, std::string> dump_pretty(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// ---- RecordReader ----

RecordReader::RecordReader(const Json& value, std::initializer_list<std::string_view> fields)
    : RecordReader(value, std::vector<std::string_view>(fields)) {}

// A top-level reader records errors in its own slot. It keeps a pointer to the value and views of
// the field names, so both must outlive it.
RecordReader::RecordReader(const Json& value, std::vector<std::string_view> fields)
    : value_(&value), fields_(std::move(fields)), error_(&own_error_) {
    check_shape();
}

// Takes the parent's error_ pointer, not the address of its own_error_, so a reader at any depth
// writes to the top-level slot. That top-level reader must outlive this one. The context is put in
// front of messages raised here, to tell where in the tree they arose.
RecordReader::RecordReader(const Json& value, std::vector<std::string_view> fields,
                           RecordReader& parent, std::string context)
    : value_(&value),
      fields_(std::move(fields)),
      context_(std::move(context)),
      error_(parent.error_) {
    check_shape();
}

// A record may be an object or an array holding its fields in declared order. The array must have
// exactly one element per field: with three fields, two elements fail as "invalid length 2,
// expected 3 values". find relies on this when it indexes.
void RecordReader::check_shape() {
    if (value_->is_array()) {
        by_position_ = true;
        if (value_->size() != fields_.size()) {
            fail_with("invalid length " + std::to_string(value_->size()) + ", expected " +
                      std::to_string(fields_.size()) + " values");
        }
    } else if (!value_->is_object()) {
        fail_with("invalid type: expected a record (an object or an array)");
    }
}

// Returning a reference requires a string that outlives the call even when there is no error,
// hence the static empty one.
const std::string& RecordReader::error() const {
    static const std::string kNone;
    return error_->has_value() ? **error_ : kNone;
}

std::expected<void, std::string> RecordReader::status() const {
    if (error_->has_value()) return std::unexpected(**error_);
    return {};
}

// The first message wins. Later failures are often only consequences of it, and they may come from
// another reader sharing the slot.
void RecordReader::fail_with(std::string message) {
    if (!error_->has_value()) *error_ = context_ + message;
}

void RecordReader::refuse(std::string_view key, std::string_view detail) {
    fail_with("invalid value for " + backticked(key) + ": " + std::string(detail));
}

void RecordReader::wrong_type(std::string_view key, std::string_view expected) {
    fail_with("invalid type for " + backticked(key) + ": expected " + std::string(expected));
}

const Json* RecordReader::find(std::string_view key, bool required) {
    // More than a shortcut: after a length mismatch the array may be shorter than the field list,
    // and the indexing below would run past its end.
    if (!ok()) return nullptr;
    const auto field = std::find(fields_.begin(), fields_.end(), key);
    if (field == fields_.end()) {
        // A getter for a field the record did not declare: a mistake in the caller.
        fail_with("field " + backticked(key) + " is not declared for this record");
        return nullptr;
    }
    const Json* found = nullptr;
    if (by_position_) {
        // The position in fields_ is the position in the array: with fields "id" and "kind", the
        // key "kind" reads element 1.
        found = &(*value_)[static_cast<std::size_t>(field - fields_.begin())];
    } else {
        const auto it = value_->find(key);
        if (it != value_->end()) found = &*it;
    }
    // Only the object form can lack a field. In the array form each field has an element, so an
    // optional one is left out by writing null.
    if (found == nullptr && required) fail_with("missing field " + backticked(key));
    return found;
}

const Json* RecordReader::find_typed(std::string_view key, bool required, Json::value_t type,
                                     std::string_view expected) {
    const Json* v = find(key, required);
    // Null counts as absent for an optional field only. For a required one it goes on to the type
    // test and is reported as the wrong type.
    if (v == nullptr || (v->is_null() && !required)) return nullptr;
    if (v->type() != type) {
        wrong_type(key, expected);
        return nullptr;
    }
    return v;
}

std::optional<bool> RecordReader::read_bool(std::string_view key, bool required) {
    const Json* v = find_typed(key, required, Json::value_t::boolean, "a boolean");
    if (v == nullptr) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::string> RecordReader::read_string(std::string_view key, bool required) {
    const Json* v = find_typed(key, required, Json::value_t::string, "a string");
    if (v == nullptr) return std::nullopt;
    return v->get_ref<const std::string&>();
}

// Separate from find_typed because the library has two integer tags, signed and unsigned, and a
// comparison with a single tag would refuse one of them.
const Json* RecordReader::find_integer(std::string_view key, bool required) {
    const Json* v = find(key, required);
    if (v == nullptr || (v->is_null() && !required)) return nullptr;
    // number_float covers 1.0 and 1e2 as well as integers too large for 64 bits.
    if (!v->is_number_integer()) {
        wrong_type(key, "an integer");
        return nullptr;
    }
    return v;
}

std::optional<long long> RecordReader::read_signed(std::string_view key, bool required,
                                                   long long min, long long max) {
    const Json* v = find_integer(key, required);
    if (v == nullptr) return std::nullopt;
    // The parser tags non-negative integers as unsigned and negative ones as signed, so the tag
    // decides which stored member may be read.
    if (v->is_number_unsigned()) {
        const auto u = v->get_ref<const Json::number_unsigned_t&>();
        // A plain comparison would convert a negative max to a huge unsigned number: with max =
        // -1, the value 5 would pass. std::cmp_less_equal compares the mathematical values, and
        // passing it also means the cast cannot overflow.
        if (std::cmp_less_equal(u, max)) return static_cast<long long>(u);
        out_of_range(key, std::to_string(u), std::to_string(min), std::to_string(max));
        return std::nullopt;
    }
    const auto i = v->get_ref<const Json::number_integer_t&>();
    if (i >= min && i <= max) return i;
    out_of_range(key, std::to_string(i), std::to_string(min), std::to_string(max));
    return std::nullopt;
}

std::optional<unsigned long long> RecordReader::read_unsigned(std::string_view key, bool required,
                                                              unsigned long long max) {
    const Json* v = find_integer(key, required);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get_ref<const Json::number_unsigned_t&>();
        if (u <= max) return u;
        out_of_range(key, std::to_string(u), "0", std::to_string(max));
        return std::nullopt;
    }
    const auto i = v->get_ref<const Json::number_integer_t&>();
    // The sign is tested before the cast, since -1 would become 2^64 - 1. A non-negative value can
    // still arrive here when the JSON was built in code from a signed integer.
    if (i >= 0 && std::cmp_less_equal(i, max)) return static_cast<unsigned long long>(i);
    out_of_range(key, std::to_string(i), "0", std::to_string(max));
    return std::nullopt;
}

void RecordReader::out_of_range(std::string_view key, const std::string& value,
                                const std::string& min, const std::string& max) {
    refuse(key, value + " is out of range (" + min + " to " + max + ")");
}

// Returns the index of the matching text, so the order of texts is part of the contract with the
// caller. The match is exact, case included, and an unknown text is an error even for an optional
// field.
std::optional<std::size_t> RecordReader::read_variant(std::string_view key, bool required,
                                                      const std::string_view* texts,
                                                      std::size_t count) {
    auto text = read_string(key, required);
    if (!text) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        if (texts[i] == *text) return i;
    }
    fail_with("unknown variant " + backticked(*text) + " for " + backticked(key));
    return std::nullopt;
}

// The false returned after a failure looks like a real false, so the result means something only
// once the reader's status has been checked.
bool RecordReader::boolean(std::string_view key) {
    return read_bool(key, true).value_or(false);
}

std::optional<bool> RecordReader::optional_boolean(std::string_view key) {
    return read_bool(key, false);
}

std::string RecordReader::string(std::string_view key) {
    return read_string(key, true).value_or(std::string());
}

std::optional<std::string> RecordReader::optional_string(std::string_view key) {
    return read_string(key, false);
}

std::string RecordReader::one_of(std::string_view key,
                                 std::initializer_list<std::string_view> allowed) {
    auto i = read_variant(key, true, allowed.begin(), allowed.size());
    // std::initializer_list has no index operator, hence the indexing through begin(). The index
    // comes from a search over the same list, so it is in range.
    return i ? std::string(allowed.begin()[*i]) : std::string();
}

std::optional<std::string> RecordReader::optional_one_of(
    std::string_view key, std::initializer_list<std::string_view> allowed) {
    auto i = read_variant(key, false, allowed.begin(), allowed.size());
    if (!i) return std::nullopt;
    return std::string(allowed.begin()[*i]);
}

// The reference points into the parsed value and lives as long as it does. After a failure it is
// the shared null, over which a loop runs zero times.
const Json& RecordReader::object(std::string_view key) {
    const Json* v = find_typed(key, true, Json::value_t::object, "an object");
    return v != nullptr ? *v : null_json();
}

const Json& RecordReader::array(std::string_view key) {
    const Json* v = find_typed(key, true, Json::value_t::array, "an array");
    return v != nullptr ? *v : null_json();
}

// Accepts any type, null included, so a null result can be the field's real content; only the
// error state tells it from a failure.
const Json& RecordReader::value(std::string_view key) {
    const Json* v = find(key, true);
    return v != nullptr ? *v : null_json();
}

// A null pointer can mean an absent field, an explicit null or an error, so the caller has to
// check the reader's status to tell them apart.
const Json* RecordReader::optional_object(std::string_view key) {
    return find_typed(key, false, Json::value_t::object, "an object");
}

const Json* RecordReader::optional_array(std::string_view key) {
    return find_typed(key, false, Json::value_t::array, "an array");
}

std::vector<std::string> RecordReader::string_array(std::string_view key) {
    const Json& items = array(key);
    std::vector<std::string> result;
    // Also leaves when an earlier getter had failed, as array then returns the shared null.
    if (!ok()) return result;
    result.reserve(items.size());
    for (const auto& item : items) {
        if (!item.is_string()) {
            wrong_type(key, "an array of strings");
            // One wrong item discards the strings already collected, so no partial list gets out.
            // An empty array gives an empty list without an error.
            return {};
        }
        result.push_back(item.get_ref<const std::string&>());
    }
    return result;
}

// Lets both record forms through, because a nested RecordReader accepts either; whether the length
// fits is settled in that reader's check_shape.
const Json* RecordReader::nested_value(std::string_view key, bool required) {
    const Json* v = find(key, required);
    if (v == nullptr || (v->is_null() && !required)) return nullptr;
    if (!v->is_object() && !v->is_array()) {
        wrong_type(key, "a record (an object or an array)");
        return nullptr;
    }
    return v;
}

std::string_view json_type_name(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::null:
            return "null";
        case nlohmann::ordered_json::value_t::boolean:
            return "a boolean";
        case nlohmann::ordered_json::value_t::string:
            return "a string";
        case nlohmann::ordered_json::value_t::array:
            return "an array";
        case nlohmann::ordered_json::value_t::object:
            return "an object";
        // The three number tags share one name, so a message does not depend on how the library
        // happened to store the number.
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned:
        case nlohmann::ordered_json::value_t::number_float:
            return "a number";
        default:
            return "another value";
    }
}

}  // namespace tarvels
