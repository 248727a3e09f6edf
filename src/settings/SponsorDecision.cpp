/*
 * Turns the sponsorship answer into its stored JSON form and back. Reading is strict: a missing
 * key, a wrong type or an unknown choice throws. `Config::Settings::decode` catches that and
 * refuses the settings file as a whole.
 */
#include "settings/SponsorDecision.h"

namespace quorvel {

Json SponsorDecision::toStoredJSON() const {
    Json json = Json::object();
    json["at"] = JSONCoding::formatDate(at);
    json["choice"] = choice;
    json["timesAsked"] = timesAsked;
    return json;
}

SponsorDecision SponsorDecision::fromStoredJSON(const Json& json) {
    using JSONCoding::DecodingError;
    if (!json.is_object())
        throw DecodingError("\"sponsorDecision\" is not an object");
    SponsorDecision decision;
    auto choice = json.find("choice");
    if (choice == json.end() || !choice->is_string())
        throw DecodingError("\"sponsorDecision\" has no text \"choice\"");
    decision.choice = choice->get<std::string>();
    // A closed set: a new choice must be added here as well, or a file that holds it will no
    // longer load.
    if (decision.choice != "sponsor" && decision.choice != "later" && decision.choice != "declined")
        throw DecodingError("\"sponsorDecision\" has an unknown choice \"" + decision.choice + "\"");
    auto at = json.find("at");
    // A missing "at", one that is not text and one that does not parse all leave this empty and
    // share the error below.
    std::optional<Date> date;
    if (at != json.end() && at->is_string())
        date = JSONCoding::parseDate(at->get<std::string>());
    if (!date)
        throw DecodingError("\"sponsorDecision\" has no date \"at\" in the form 2024-03-05T14:07:09Z");
    decision.at = *date;
    auto times = json.find("timesAsked");
    // 2 is accepted, but 2.0 is not: the JSON library counts it as a floating-point number.
    if (times == json.end() || !times->is_number_integer())
        throw DecodingError("\"sponsorDecision\" has no integer \"timesAsked\"");
    decision.timesAsked = times->get<int64_t>();
    return decision;
}

} // namespace quorvel
