#pragma once

#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::shell {

struct ReleaseItem {
    std::vector<std::string> paragraphs;
    bool operator==(const ReleaseItem&) const = default;
};

struct ReleaseSection {
    std::string title; // empty for items written directly under a version
    std::vector<ReleaseItem> items;
    bool operator==(const ReleaseSection&) const = default;
};

struct ReleaseNote {
    std::string version;
    std::optional<std::string> date;
    std::vector<ReleaseSection> sections;
    // "Version 1.0.4 — 2025-03-01", or without the date part when there is none.
    std::string heading() const;
    bool operator==(const ReleaseNote&) const = default;
};

// The changelog bundled as a resource, and the small line parser for what it uses: "## version — date",
// "### section", bullets, paragraphs and inline formatting.
namespace ReleaseNotes {

// The resource CHANGELOG.md as UTF-8; empty when it is missing.
std::string loadChangelog();
// Loaded and parsed once for the process.
const std::vector<ReleaseNote>& bundled();
std::vector<ReleaseNote> parse(const std::string& text);
std::pair<std::string, std::optional<std::string>> splitHeading(const std::string& text);
// A paragraph's inline Markdown as rich text; block syntax stays literal text.
QString styled(const std::string& paragraph);

} // namespace ReleaseNotes

} // namespace quorvel::shell
