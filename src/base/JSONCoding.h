#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

using Json = nlohmann::ordered_json;
using Date = std::chrono::sys_seconds;

// The one JSON convention of the API, its events and the read-marks file: snake_case keys made from
// field names, ISO 8601 UTC dates with whole seconds and "Z", absent optionals left out, "/" not escaped.
namespace JSONCoding {

class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// chatGuid -> chat_guid; a run of capitals counts as one word.
std::string snakeCase(std::string_view fieldName);
// The same, remembered per thread: records name the same few fields over and over.
const std::string& snakeCaseKey(std::string_view fieldName);
// chat_guid -> chatGuid; a key without underscores is unchanged.
std::string camelCase(std::string_view key);

std::string formatDate(Date date);
std::optional<Date> parseDate(std::string_view text);

// Compact encoding; invalid UTF-8 inside strings is replaced rather than failing the whole answer.
std::string encode(const Json& value);
// Parses a body; fails with a DecodingError whose text describes what was wrong.
// Arrays and objects nested deeper than this are refused before anything is decoded.
inline constexpr size_t maxDepth = 64;
Json decode(std::span<const uint8_t> bytes);
Json decode(std::string_view text);

} // namespace JSONCoding

// Builds one encoded record: field names in, snake_case keys out, absent optionals skipped.
class JSONObject {
public:
    // Room for `fields` keys: growing copies every key, since a map's keys cannot be moved.
    explicit JSONObject(size_t fields = 8) { m_json.get_ref<Json::object_t&>().reserve(fields); }
    template <class T> JSONObject& set(std::string_view field, const T& value) {
        put(field, Json(value));
        return *this;
    }
    template <class T> JSONObject& set(std::string_view field, const std::optional<T>& value) {
        if (value)
            set(field, *value);
        return *this;
    }
    JSONObject& set(std::string_view field, const Date& date) {
        return set(field, JSONCoding::formatDate(date));
    }
    JSONObject& set(std::string_view field, const char* text) { return set(field, std::string(text)); }
    JSONObject& setJSON(std::string_view field, Json value) {
        put(field, std::move(value));
        return *this;
    }
    template <class T> JSONObject& setList(std::string_view field, const std::vector<T>& items) {
        Json list = Json::array();
        for (const auto& item : items)
            list.push_back(toJSONValue(item));
        put(field, std::move(list));
        return *this;
    }

    const Json& json() const& { return m_json; }
    Json json() && { return std::move(m_json); }

private:
    // A record names each field once, so the key is appended without the map's search for a twin,
    // which made building a record quadratic in its number of fields.
    void put(std::string_view field, Json value) {
        m_json.get_ref<Json::object_t&>().emplace_back(JSONCoding::snakeCaseKey(field), std::move(value));
    }
    template <class T> static Json toJSONValue(const T& item) {
        if constexpr (requires { item.toJSON(); })
            return item.toJSON();
        else
            return Json(item);
    }
    Json m_json = Json::object();
};

// Reads one decoded record by field name; keys are matched after their camelCase conversion, or as they
// are spelled for files that name their keys after the fields (config.json).
class JSONFields {
public:
    enum class Keys {
        snakeCase,
        // Keys spelled exactly as the fields; a required key holding null has the wrong type.
        asNamed,
    };
    explicit JSONFields(const Json& object, Keys keys = Keys::snakeCase);

    bool has(std::string_view field) const;
    std::string requiredString(std::string_view field) const;
    std::optional<std::string> optionalString(std::string_view field) const;
    // A guid, handle, token or other name: a string of at most maxIdentifierBytes.
    static constexpr size_t maxIdentifierBytes = 1024;
    std::string requiredIdentifier(std::string_view field) const;
    std::optional<std::string> optionalIdentifier(std::string_view field) const;
    int64_t requiredInt(std::string_view field) const;
    std::optional<int64_t> optionalInt(std::string_view field) const;
    bool requiredBool(std::string_view field) const;
    std::optional<bool> optionalBool(std::string_view field) const;
    Date requiredDate(std::string_view field) const;
    std::optional<Date> optionalDate(std::string_view field) const;
    // Present and not null, or absent; the caller decodes it further.
    const Json* value(std::string_view field) const;
    const Json& requiredValue(std::string_view field) const;

private:
    const Json* present(std::string_view field) const;
    const Json* stored(std::string_view field) const;
    std::string keyName(std::string_view field) const;
    [[noreturn]] void mistyped(std::string_view field, const char* expected) const;
    Keys m_keys;
    // Owns its values: the fields stay valid whatever happens to the decoded document.
    std::vector<std::pair<std::string, Json>> m_fields;
};

} // namespace quorvel
