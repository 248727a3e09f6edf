/*
 * Exercises the JSON layer in both directions: field names map between camelCase and snake_case,
 * dates go to and from one fixed text form, values built through JSONObject are encoded, and
 * decoded text is read through JSONFields by camelCase name. The tests share no state. Input that
 * cannot be decoded shows up as a thrown DecodingError, while a date that cannot be parsed is only
 * an empty optional.
 */
#include "base/JSONCoding.h"

#include "http/APIError.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(JSONCoding, FieldNamesBecomeSnakeCaseAndBack) {
    struct Case {
        const char* field;
        const char* key;
    };
    for (auto c : std::vector<Case>{{"chatGuid", "chat_guid"},
                                    {"isFromMe", "is_from_me"},
                                    {"uncanonicalizedId", "uncanonicalized_id"},
                                    {"ok", "ok"},
                                    {"retryAfter", "retry_after"},
                                    {"item2Name", "item2_name"}}) {
        EXPECT_EQ(JSONCoding::snakeCase(c.field), c.key);
        EXPECT_EQ(JSONCoding::camelCase(c.key), c.field);
    }
    // A run of capitals counts as one word: the splits fall before "URL" and before the V that
    // begins "Value". The way back would give "myUrlValue", so this name cannot join the
    // round-trip table above.
    EXPECT_EQ(JSONCoding::snakeCase("myURLValue"), "my_url_value");
    // Underscores at either end are kept; only the inner one is folded into a capital.
    EXPECT_EQ(JSONCoding::camelCase("_private_key_"), "_privateKey_");
    EXPECT_EQ(JSONCoding::camelCase("chatGuid"), "chatGuid");
}

TEST(JSONCoding, DatesAreWholeSecondsInUTCWithZ) {
    auto date = JSONCoding::parseDate("2024-03-05T14:07:09Z");
    ASSERT_TRUE(date);
    // The count is in whole seconds: midnight of that day is 1709596800, and 14:07:09 adds 50829.
    EXPECT_EQ(date->time_since_epoch().count(), 1709647629);
    EXPECT_EQ(JSONCoding::formatDate(*date), "2024-03-05T14:07:09Z");
    // A fraction, a numeric offset (even a zero one), a day the calendar lacks, a blank in place
    // of the T and an empty text are each refused.
    for (const char* bad : {"2024-03-05T14:07:09.5Z", "2024-03-05T14:07:09+00:00", "2024-02-30T00:00:00Z",
                            "2024-03-05 14:07:09Z", ""})
        EXPECT_FALSE(JSONCoding::parseDate(bad)) << bad;
}

TEST(JSONCoding, EncodingLeavesOutAbsentOptionalsAndKeepsSlashes) {
    Json value = JSONObject()
                     .set("chatGuid", "iMessage;-;a/b")
                     .set("detail", std::optional<std::string>())
                     .set("when", Date(std::chrono::seconds(0)))
                     .set("items", Json::array())
                     .json();
    // The comparison is on exact text, so it also fixes the key order, which is the order of the
    // set() calls. An empty array is a value and stays, unlike the absent "detail".
    EXPECT_EQ(JSONCoding::encode(value),
              R"({"chat_guid":"iMessage;-;a/b","when":"1970-01-01T00:00:00Z","items":[]})");
    EXPECT_EQ(JSONCoding::encode(APIError("not_found", 404).toJSON()), R"({"error":"not_found","code":404})");
    // Text from the database may hold broken UTF-8; the answer still encodes.
    EXPECT_NO_THROW(JSONCoding::encode(Json(std::string("bad \xff byte"))));
}

TEST(JSONCoding, DecodingAcceptsSnakeAndCamelKeysAndRejectsWrongTypes) {
    for (const char* body : {R"({"chat_guid":"g","limit":5})", R"({"chatGuid":"g","limit":5})"}) {
        JSONFields fields(JSONCoding::decode(std::string_view(body)));
        EXPECT_EQ(fields.requiredString("chatGuid"), "g");
        EXPECT_EQ(fields.requiredInt("limit"), 5);
        EXPECT_FALSE(fields.optionalString("text"));
    }
    JSONFields wrong(JSONCoding::decode(std::string_view(R"({"chat_guid":5})")));
    EXPECT_THROW(wrong.requiredString("chatGuid"), JSONCoding::DecodingError);
    JSONFields missing(JSONCoding::decode(std::string_view("{}")));
    EXPECT_THROW(missing.requiredString("chatGuid"), JSONCoding::DecodingError);
    EXPECT_THROW(JSONCoding::decode(std::string_view("{")), JSONCoding::DecodingError);
    EXPECT_THROW(JSONFields{Json::array()}, JSONCoding::DecodingError);
}

TEST(JSONCoding, DecodingRefusesDeepNestingBeforeBuildingAnything) {
    auto nested = [](size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // 64 levels are the deepest accepted; one more is refused although the brackets balance.
    EXPECT_NO_THROW(JSONCoding::decode(nested(64, '[', ']')));
    EXPECT_THROW(JSONCoding::decode(nested(65, '[', ']')), JSONCoding::DecodingError);
    // Each piece opens one more object, 300,000 in all. Code that recursed once per level, in
    // parsing or in freeing the tree, could run out of stack here.
    std::string deepObject;
    for (int i = 0; i < 300000; ++i)
        deepObject += "{\"a\":";
    EXPECT_THROW(JSONCoding::decode(deepObject + "1" + std::string(300000, '}')), JSONCoding::DecodingError);
    // Brackets inside strings, escaped quotes included, are no nesting.
    EXPECT_NO_THROW(
        JSONCoding::decode("[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]"));
}
