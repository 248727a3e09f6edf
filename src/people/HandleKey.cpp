#include "people/HandleKey.h"

#include "base/Text.h"
#include "base/UTF8.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <phonenumbers/phonenumberutil.h>
#include <span>
#include <unordered_map>
#include <utility>

namespace quorvel {

namespace {

// The code points of Unicode 14 whose general category is a number, as inclusive ranges.
constexpr std::pair<char32_t, char32_t> numericRanges[] = {
    {0x30, 0x39},       {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x660, 0x669},
    {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},     {0x9E6, 0x9EF},     {0x9F4, 0x9F9},
    {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xB72, 0xB77},     {0xBE6, 0xBF2},
    {0xC66, 0xC6F},     {0xC78, 0xC7E},     {0xCE6, 0xCEF},     {0xD58, 0xD5E},     {0xD66, 0xD78},
    {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF33},     {0x1040, 0x1049},
    {0x1090, 0x1099},   {0x1369, 0x137C},   {0x16EE, 0x16F0},   {0x17E0, 0x17E9},   {0x17F0, 0x17F9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19DA},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},
    {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2150, 0x2182},   {0x2185, 0x2189},   {0x2460, 0x249B},
    {0x24EA, 0x24FF},   {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3007, 0x3007},   {0x3021, 0x3029},
    {0x3038, 0x303A},   {0x3192, 0x3195},   {0x3220, 0x3229},   {0x3248, 0x324F},   {0x3251, 0x325F},
    {0x3280, 0x3289},   {0x32B1, 0x32BF},   {0xA620, 0xA629},   {0xA6E6, 0xA6EF},   {0xA830, 0xA835},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},
    {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x10107, 0x10133}, {0x10140, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x103D1, 0x103D5},
    {0x104A0, 0x104A9}, {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF},
    {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48},
    {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F},
    {0x111D0, 0x111D9}, {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x1173B}, {0x118E0, 0x118F2}, {0x11950, 0x11959},
    {0x11C50, 0x11C6C}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E},
    {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96},
    {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E8C7, 0x1E8CF}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9}};

// A view without a copy, so the text must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// The library's one instance; its operations are const and safe to call from any thread.
const PhoneNumberUtil& numbers() {
    return *PhoneNumberUtil::GetInstance();
}

std::string localKey(int countryCode, std::string_view digits) {
    return "l:" + std::to_string(countryCode) + ":" + std::string(digits);
}

} // namespace

struct HandleKey::Memory {
    std::mutex mutex;
    std::unordered_map<std::string, Reading> readings;
};

HandleKey::HandleKey(std::string_view region) : m_memory(std::make_shared<Memory>()) {
    std::string upper = Text::asciiUppercased(region);
    // A region the library does not know reads no national numbers.
    if (int code = numbers().GetCountryCodeForRegion(upper); code != 0) {
        m_region = std::move(upper);
        m_countryCode = code;
    }
}

std::vector<std::string> HandleKey::keys(std::string_view address) const {
    return keysOf(address, false);
}

std::vector<std::string> HandleKey::lookupKeys(std::string_view handle) const {
    return keysOf(handle, true);
}

std::vector<std::string> HandleKey::keysOf(std::string_view text, bool lookup) const {
    std::vector<std::string> found;
    Reading reading = read(text);
    if (!reading.key)
        return found;
    found.push_back(std::move(*reading.key));
    for (auto* form : {&reading.international, &reading.local})
        if (*form)
            found.push_back(std::move(**form));
    if (lookup && reading.withoutAreaCode)
        found.push_back(std::move(*reading.withoutAreaCode));
    return found;
}

HandleKey::Reading HandleKey::read(std::string_view text) const {
    const std::string number(text);
    {
        std::lock_guard lock(m_memory->mutex);
        if (auto known = m_memory->readings.find(number); known != m_memory->readings.end())
            return known->second;
    }
    Reading reading;
    reading.key = normalise(text);
    PhoneNumber parsed;
    // Only a number is read; "ZZ", the library's unknown region, reads only those that start with their
    // country code.
    if (reading.key && reading.key->starts_with("p:") &&
        numbers().Parse(std::string(Text::trimmedUnicodeBlanks(text)), m_region.empty() ? "ZZ" : m_region,
                        &parsed) == PhoneNumberUtil::NO_PARSING_ERROR) {
        std::string national;
        numbers().GetNationalSignificantNumber(parsed, &national);
        switch (numbers().IsPossibleNumberWithReason(parsed)) {
        case PhoneNumberUtil::IS_POSSIBLE: {
            std::string international;
            numbers().Format(parsed, PhoneNumberUtil::E164, &international);
            reading.international = "i:" + international;
            // A number of this country is also what an address book holds without its area code.
            if (m_countryCode != 0 && parsed.country_code() == m_countryCode) {
                const int areaCode = numbers().GetLengthOfGeographicalAreaCode(parsed);
                if (areaCode > 0 && static_cast<size_t>(areaCode) < national.size())
                    reading.withoutAreaCode =
                        localKey(m_countryCode, std::string_view(national).substr(areaCode));
            }
            break;
        }
        case PhoneNumberUtil::IS_POSSIBLE_LOCAL_ONLY:
            reading.local = localKey(parsed.country_code(), national);
            break;
        default:
            break;
        }
    }
    std::lock_guard lock(m_memory->mutex);
    if (m_memory->readings.size() >= rememberedAddresses)
        m_memory->readings.clear();
    m_memory->readings.emplace(number, reading);
    return reading;
}

bool HandleKey::isNumeric(char32_t codePoint) {
    auto it = std::upper_bound(std::begin(numericRanges), std::end(numericRanges), codePoint,
                               [](char32_t value, const auto& range) { return value < range.first; });
    return it != std::begin(numericRanges) && codePoint <= std::prev(it)->second;
}

bool HandleKey::allNumeric(std::string_view text) {
    auto bytes = bytesOf(text);
    for (size_t i = 0; i < bytes.size();) {
        auto point = UTF8::decodeAt(bytes, i);
        if (!point.valid || !isNumeric(point.value))
            return false;
        i += point.size;
    }
    return true;
}

std::optional<std::string> HandleKey::normalise(std::string_view handle) {
    std::string text(Text::trimmedUnicodeBlanks(handle));
    if (text.empty())
        return std::nullopt;
    if (text.find('@') != std::string::npos)
        return "e:" + Text::asciiLowercased(text);
    // Each numeric character as its bytes, so that the last ten characters (not bytes) are kept.
    std::vector<std::string_view> digits;
    auto bytes = bytesOf(text);
    for (size_t i = 0; i < bytes.size();) {
        auto point = UTF8::decodeAt(bytes, i);
        if (point.valid && isNumeric(point.value))
            digits.push_back(std::string_view(text).substr(i, point.size));
        i += point.size;
    }
    if (!digits.empty()) {
        std::string key = "p:";
        for (size_t i = digits.size() > 10 ? digits.size() - 10 : 0; i < digits.size(); ++i)
            key += digits[i];
        return key;
    }
    return "o:" + Text::asciiLowercased(text);
}

std::optional<std::string> HandleKey::normalise(const std::optional<std::string>& handle) {
    if (!handle)
        return std::nullopt;
    return normalise(std::string_view(*handle));
}

} // namespace quorvel
