/*
 * Converts between JSON text and typed fields, with the key spelling and date format that both
 * directions share. Incoming text passes a nesting check and the parser in decode; JSONFields then
 * copies the members of the resulting object under field names, and its typed getters look them up
 * there. Bad input surfaces as a DecodingError from decode, the constructor or a getter, so a
 * caller has one exception type to catch. The optional getters test for presence and then hand
 * over to the required ones, which hold the type checks.
 */
#include "base/JSONCoding.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

namespace quorvel {
namespace JSONCoding {

std::string snakeCase(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool upper = std::isupper(static_cast<unsigned char>(c));
        // The first character never gets an underscore before it, so a leading capital is just
        // lowered. In "chatGuid" the G follows a lower-case letter and gives "chat_guid".
        if (upper && i > 0) {
            char prev = name[i - 1];
            bool prevLowerOrDigit = std::islower(static_cast<unsigned char>(prev)) ||
                                    std::isdigit(static_cast<unsigned char>(prev));
            // "URLValue": the capital that starts a new word after a run of capitals also splits.
            bool endsRun = std::isupper(static_cast<unsigned char>(prev)) && i + 1 < name.size() &&
                           std::islower(static_cast<unsigned char>(name[i + 1]));
            if (prevLowerOrDigit || endsRun)
                out.push_back('_');
        }
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

const std::string& snakeCaseKey(std::string_view name) {
    // One map per thread needs no lock. Map nodes stay put when others are added and nothing is
    // erased, so a returned reference lasts as long as its thread. Each distinct name stays in
    // memory, so pass field names from code, not text from input.
    thread_local std::map<std::string, std::string, std::less<>> keys;
    auto it = keys.find(name);
    if (it == keys.end())
        it = keys.emplace(std::string(name), snakeCase(name)).first;
    return it->second;
}

std::string camelCase(std::string_view key) {
    if (key.find('_') == std::string_view::npos)
        return std::string(key);
    // Leading and trailing underscores are kept, as the encoder keeps them.
    size_t first = key.find_first_not_of('_');
    // A key of underscores alone has no word to convert.
    if (first == std::string_view::npos)
        return std::string(key);
    size_t last = key.find_last_not_of('_');
    std::string out(key.substr(0, first));
    bool upperNext = false;
    // Covers just the part between the outer underscores: "_chat_guid_" has first = 1 and last = 9
    // and becomes "_chatGuid_". Several underscores in a row inside a key act as one.
    for (size_t i = first; i <= last; ++i) {
        char c = key[i];
        if (c == '_') {
            upperNext = true;
            continue;
        }
        out.push_back(upperNext ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upperNext = false;
    }
    out.append(key.substr(last + 1));
    return out;
}

std::string formatDate(Date date) {
    std::time_t t = date.time_since_epoch().count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::optional<Date> parseDate(std::string_view text) {
    // Exactly YYYY-MM-DDTHH:MM:SSZ.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    // Reads exactly `len` digits, so signs and blanks, which the library's number parsers would
    // accept, are refused.
    auto number = [&](size_t at, size_t len, int& out) {
        out = 0;
        for (size_t i = at; i < at + len; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i])))
                return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    if (!number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) || !number(11, 2, h) ||
        !number(14, 2, mi) || !number(17, 2, s))
        return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 passes. A leap
    // second is accepted and rolls over, so 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
}

std::string encode(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json decode(std::span<const uint8_t> bytes) {
    // Checked before anything is built: the decoded value is copied and destroyed recursively later.
    size_t depth = 0;
    // Brackets inside strings are text and must not count. The escape flag keeps \" from ending a
    // string: {"a":"\"["} reaches depth 1, not 2.
    bool inString = false, escaped = false;
    for (uint8_t c : bytes) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 64th open level passes and the 65th throws.
            if (++depth > maxDepth)
                throw DecodingError("the data is nested deeper than " + std::to_string(maxDepth) + " levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Without the guard above, a stray closing bracket would wrap the unsigned depth. Such
            // text goes on to the parser, which refuses it.
            --depth;
        }
    }
    try {
        // Read as chars: the JSON library's reader of unsigned bytes needs std::char_traits<unsigned char>,
        // which libc++ 19 no longer has.
        const auto* chars = reinterpret_cast<const char*>(bytes.data());
        // Empty input also ends up here and is reported as invalid JSON.
        return Json::parse(chars, chars + bytes.size());
    } catch (const Json::exception& e) {
        throw DecodingError(std::string("the data is not valid JSON (") + e.what() + ")");
    }
}

Json decode(std::string_view text) {
    return decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

} // namespace JSONCoding

JSONFields::JSONFields(const Json& object, Keys keys) : m_keys(keys) {
    if (!object.is_object())
        throw JSONCoding::DecodingError("expected a JSON object");
    // With snakeCase keys, "chat_guid" and "chatGuid" both land under chatGuid; stored() settles
    // which one counts.
    for (auto it = object.begin(); it != object.end(); ++it)
        m_fields.emplace_back(keys == Keys::asNamed ? it.key() : JSONCoding::camelCase(it.key()), it.value());
}

const Json* JSONFields::stored(std::string_view field) const {
    // The last of several keys that map to the same field wins, like a later key in the text.
    const Json* found = nullptr;
    for (const auto& [name, value] : m_fields)
        if (name == field)
            found = &value;
    return found;
}

// Treats null like a missing key, which is what makes has() false and the optional getters empty
// for it.
const Json* JSONFields::present(std::string_view field) const {
    const Json* found = stored(field);
    if (found && found->is_null())
        return nullptr;
    return found;
}

// Error texts name the key as the sender spells it: chatGuid is reported as "chat_guid" unless
// keys are read as named.
std::string JSONFields::keyName(std::string_view field) const {
    return m_keys == Keys::asNamed ? std::string(field) : JSONCoding::snakeCase(field);
}

void JSONFields::mistyped(std::string_view field, const char* expected) const {
    throw JSONCoding::DecodingError("the value of \"" + keyName(field) + "\" is not " + expected);
}

bool JSONFields::has(std::string_view field) const {
    return present(field) != nullptr;
}

const Json* JSONFields::value(std::string_view field) const {
    return present(field);
}

// The modes differ on null. Read as named, a null is returned and the typed getter then reports a
// wrong type; with snake_case keys it counts as missing.
const Json& JSONFields::requiredValue(std::string_view field) const {
    if (m_keys == Keys::asNamed) {
        const Json* v = stored(field);
        if (!v)
            throw JSONCoding::DecodingError("the required key \"" + keyName(field) + "\" is missing");
        return *v;
    }
    const Json* v = present(field);
    if (!v)
        throw JSONCoding::DecodingError("the key \"" + keyName(field) + "\" is missing");
    return *v;
}

std::string JSONFields::requiredString(std::string_view field) const {
    const Json& v = requiredValue(field);
    if (!v.is_string())
        mistyped(field, "a string");
    return v.get<std::string>();
}

// A missing or null value gives nullopt, but a present value of the wrong type still throws. The
// other optional getters work the same way.
std::optional<std::string> JSONFields::optionalString(std::string_view field) const {
    if (!has(field))
        return std::nullopt;
    return requiredString(field);
}

std::string JSONFields::requiredIdentifier(std::string_view field) const {
    std::string text = requiredString(field);
    // Stored and sent on as they come: a name cannot be allowed to grow without end.
    if (text.size() > maxIdentifierBytes)
        throw JSONCoding::DecodingError("the value of \"" + keyName(field) + "\" is longer than " +
                                        std::to_string(maxIdentifierBytes) + " bytes");
    return text;
}

std::optional<std::string> JSONFields::optionalIdentifier(std::string_view field) const {
    if (!has(field))
        return std::nullopt;
    return requiredIdentifier(field);
}

int64_t JSONFields::requiredInt(std::string_view field) const {
    const Json& v = requiredValue(field);
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // them too, so this case comes first. Otherwise 9223372036854775808, one above the maximum,
    // would turn negative in the conversion instead of being refused.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            mistyped(field, "a 64-bit integer");
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    // A number written with a fraction or exponent, even 3.0, is a float to the parser and fails
    // here.
    if (!v.is_number_integer())
        mistyped(field, "an integer");
    return v.get<int64_t>();
}

std::optional<int64_t> JSONFields::optionalInt(std::string_view field) const {
    if (!has(field))
        return std::nullopt;
    return requiredInt(field);
}

bool JSONFields::requiredBool(std::string_view field) const {
    const Json& v = requiredValue(field);
    // No conversion is made: 0, 1 and "true" are refused.
    if (!v.is_boolean())
        mistyped(field, "true or false");
    return v.get<bool>();
}

std::optional<bool> JSONFields::optionalBool(std::string_view field) const {
    if (!has(field))
        return std::nullopt;
    return requiredBool(field);
}

Date JSONFields::requiredDate(std::string_view field) const {
    auto date = JSONCoding::parseDate(requiredString(field));
    // A value that is no string has already thrown in requiredString. mistyped() does not return,
    // so the dereference below is reached just with a parsed date.
    if (!date)
        mistyped(field, "a date in the form 2024-03-05T14:07:09Z");
    return *date;
}

std::optional<Date> JSONFields::optionalDate(std::string_view field) const {
    if (!has(field))
        return std::nullopt;
    return requiredDate(field);
}

} // namespace quorvel
