/*
 * Checks how changelog text is turned into notes and how single lines are styled for display.
 * Second-level headings open a version, third-level headings a section, and bullets or plain
 * paragraphs become the items inside. Heading splitting and inline styling are tested by direct
 * calls, and one test ties the bundled changelog to the version the program is built as.
 */
#include "shell/ReleaseNotes.h"

#include <gtest/gtest.h>

using namespace quorvel::shell;
using Paragraphs = std::vector<std::vector<std::string>>;

namespace {

// Each item's paragraphs, over every section of the only note.
Paragraphs items(const std::string& text) {
    // Expects a single version in the text and drops the section titles, so the cases below
    // compare items alone.
    auto notes = ReleaseNotes::parse(text);
    EXPECT_EQ(notes.size(), 1u) << text;
    Paragraphs list;
    for (const auto& note : notes)
        for (const auto& section : note.sections)
            for (const auto& item : section.items)
                list.push_back(item.paragraphs);
    return list;
}

} // namespace

TEST(ReleaseNotes, HeadingsSplitIntoVersionAndDate) {
    struct Case {
        std::string text, version;
        std::optional<std::string> date;
    };
    // A dash separates when it has space before it, so 1.0-beta stays whole. Several dashes in a
    // row count as one separator: the tabbed case gives 2.0 and soon. A dash with nothing after it
    // gives no date rather than an empty one.
    for (const auto& c : {Case{"1.0.4 — 2025-03-01", "1.0.4", "2025-03-01"},
                          Case{"1.0.3 - 2024-12-20", "1.0.3", "2024-12-20"}, Case{"1.0.2", "1.0.2", {}},
                          Case{"1.0.1 —", "1.0.1", {}}, Case{"\t2.0 —  - soon ", "2.0", "soon"},
                          Case{"1.0-beta", "1.0-beta", {}}}) {
        auto [version, date] = ReleaseNotes::splitHeading(c.text);
        EXPECT_EQ(version, c.version) << c.text;
        EXPECT_EQ(date, c.date) << c.text;
    }
    EXPECT_EQ((ReleaseNote{"1.0.4", "2025-03-01", {}}.heading()), "Version 1.0.4 — 2025-03-01");
    EXPECT_EQ((ReleaseNote{"1.0.2", {}, {}}.heading()), "Version 1.0.2");
}

TEST(ReleaseNotes, ItemsParagraphsAndContinuations) {
    // After a blank line the indent decides: indented text is a further paragraph of the same
    // item, unindented text a new item. Without a blank line, text joins the item with a space,
    // indented or not. Nested bullets become items of their own.
    EXPECT_EQ(items("## 1\n- a\n\n  more\n"), (Paragraphs{{"a", "more"}}));
    EXPECT_EQ(items("## 1\n- a\n\nmore\n"), (Paragraphs{{"a"}, {"more"}}));
    EXPECT_EQ(items("## 1\n- one\ntwo\n  three\n"), (Paragraphs{{"one two three"}}));
    EXPECT_EQ(items("## 1\n- a\n  - nested\n* star\n"), (Paragraphs{{"a"}, {"nested"}, {"star"}}));
    EXPECT_EQ(items("## 1\r\n- a\r\n\r\n  b  \r\n"), items("## 1\n- a\n\n  b\n"));
}

TEST(ReleaseNotes, TextWithoutBulletsBecomesItemsOfAnUntitledSection) {
    auto notes = ReleaseNotes::parse("# Changelog\n- stray\n\n## 1.0.4 — 2025-03-01\nFirst line.\n\nSecond.\n"
                                     "### Fixed\n- x\n## 1.0.3\n### Empty\n\n## 1.0.2\n- y\n");
    // The bullet before the first version is dropped, and so is 1.0.3, whose one section is empty.
    // That leaves 1.0.4 and 1.0.2.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].version, "1.0.4");
    ASSERT_EQ(notes[0].sections.size(), 2u);
    EXPECT_EQ(notes[0].sections[0].title, "");
    EXPECT_EQ(notes[0].sections[0].items, (std::vector<ReleaseItem>{{{"First line."}}, {{"Second."}}}));
    EXPECT_EQ(notes[0].sections[1].title, "Fixed");
    EXPECT_EQ(notes[1].version, "1.0.2") << "a version without items is dropped";
}

TEST(ReleaseNotes, TextWithoutUsableVersionsGivesNoNotes) {
    // Among these are a heading without a version, a section outside any version and a version
    // whose section is empty.
    for (const std::string text : {"", " \n\t\r\n", "# Changelog\n- a stray item\nsome text\n", "## \n- a\n",
                                   "### Section\n- item\n", "## 1.0\n\n### Empty\n"})
        EXPECT_TRUE(ReleaseNotes::parse(text).empty()) << text;
}

TEST(ReleaseNotes, TheBundledChangelogStartsWithTheRunningVersion) {
    const auto& notes = ReleaseNotes::bundled();
    ASSERT_FALSE(notes.empty());
    // Fails when the version is raised without a new entry at the top of the changelog.
    EXPECT_EQ(notes.front().version, QUORVEL_VERSION);
    EXPECT_TRUE(notes.front().date);
}

TEST(ReleaseNotes, StylingIsInlineOnly) {
    EXPECT_EQ(ReleaseNotes::styled("plain & simple").toStdString().find("&amp;") != std::string::npos, true);
    const QString code = ReleaseNotes::styled("the `quorvel` program");
    EXPECT_TRUE(code.contains("quorvel")) << code.toStdString();
    EXPECT_FALSE(code.contains('`')) << code.toStdString();
    const QString link = ReleaseNotes::styled("see [the site](https://quorvel.app)");
    EXPECT_TRUE(link.contains("href=\"https://quorvel.app\"")) << link.toStdString();
    // Block syntax is not interpreted: the text stays.
    for (const std::string text : {"# not a heading", "1. not a list", "> not a quote", "- not a bullet"}) {
        // Leaves out the first two characters, which belong to the block marker, and looks for the
        // rest: "# not a heading" is searched for as "not a heading". The text is escaped first
        // because the styled result is HTML.
        const QString styled = ReleaseNotes::styled(text);
        EXPECT_TRUE(styled.contains(QString::fromStdString(text).mid(2).toHtmlEscaped()))
            << styled.toStdString();
        EXPECT_FALSE(styled.contains("<h1") || styled.contains("<li") || styled.contains("<ol"))
            << styled.toStdString();
    }
}
