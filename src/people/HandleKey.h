#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// How the handles of Messages and the addresses of the address book are matched. Every address has the
// key of `normalise`; a phone number that libphonenumber reads in the Mac's region also has its
// international form, so that "070-123 45 67" in a Swedish address book is the handle +46701234567, and a
// number written without its area code ("555-0142") names the handles of this country that carry one in
// front of it. Two handles are the same person's when they share a key.
class HandleKey {
public:
    // `region` is the two-letter region whose national numbers the address book holds (the Mac's, such
    // as "SE"). Without one (empty or unknown), only numbers written with their country code have an
    // international form.
    explicit HandleKey(std::string_view region = {});

    // The region numbers are read in, in upper case; empty when there is none.
    const std::string& region() const { return m_region; }

    // The keys an address is known by: its `normalise` key first, then, for a number libphonenumber can
    // read, its international form ("i:+46701234567"), or its local form ("l:1:5550142") when it is
    // written without its area code.
    std::vector<std::string> keys(std::string_view address) const;
    // The keys to look a handle up by among addresses known by `keys`, best first: the handle's own, then
    // for a number of the region's country the local form it has without its area code.
    std::vector<std::string> lookupKeys(std::string_view handle) const;

    // The match key of a phone number or e-mail address: "e:" + the address in lower case, "p:" + the
    // last ten numeric characters of a number, "o:" + anything else in lower case; none for a blank text.
    static std::optional<std::string> normalise(const std::optional<std::string>& handle);
    static std::optional<std::string> normalise(std::string_view handle);
    static std::optional<std::string> normalise(const std::string& handle) {
        return normalise(std::string_view(handle));
    }
    static std::optional<std::string> normalise(const char* handle) {
        return normalise(std::string_view(handle));
    }

    // Whether the code point is one Unicode classes as a number (Nd, Nl or No).
    static bool isNumeric(char32_t codePoint);
    // Whether every character of the text is numeric (true for an empty text).
    static bool allNumeric(std::string_view text);

    // Addresses remembered with their keys, whatever copy of this key read them (all are forgotten when
    // there are more): reading a number takes the library about 15 µs, and the same address book is read
    // on every request.
    static constexpr size_t rememberedAddresses = 65536;

private:
    // The keys of one text: its `normalise` key and what the library makes of it as a number.
    struct Reading {
        std::optional<std::string> key;
        std::optional<std::string> international;
        std::optional<std::string> local;
        std::optional<std::string> withoutAreaCode;
    };
    struct Memory;

    std::vector<std::string> keysOf(std::string_view text, bool lookup) const;
    Reading read(std::string_view text) const;

    std::string m_region;
    int m_countryCode = 0;
    std::shared_ptr<Memory> m_memory;
};

} // namespace quorvel
