/*
 * Turns the bundled changelog into a list of versions with sections, items and paragraphs, and
 * turns single paragraphs into rich text. The text is cut into lines and fed in order to a parser
 * that keeps one open note, section, item and paragraph. Closing a level moves it into the one
 * above, or drops it when it holds nothing. The bundled list is built on first use, so the
 * resources have to be registered before that, or an empty list is kept for the life of the
 * process.
 */
#include "shell/ReleaseNotes.h"

#include "base/Text.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextDocument>

namespace quorvel::shell {

std::string ReleaseNote::heading() const {
    std::string text = "Version " + version;
    if (date)
        text += " — " + *date;
    return text;
}

namespace ReleaseNotes {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string trimBlanks(std::string_view text) {
    return std::string(Text::trimmed(text, " \t"));
}

// What std::regex "\s" matches.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool startsWith(const std::string& text, std::string_view prefix) {
    // compare() limits the length to what the text has, so a text shorter than the prefix simply
    // does not match.
    return text.compare(0, prefix.size(), prefix) == 0;
}

class Parser {
public:
    // Takes one line without its newline. After "## 2.0", the lines "- one", "  two", an empty
    // line and "  three" make one item with the paragraphs "one two" and "three". An unindented
    // "three" would start a second item instead.
    void line(std::string raw) {
        while (!raw.empty() && isSpace(raw.back()))
            raw.pop_back();
        size_t lead = 0;
        while (lead < raw.size() && isBlank(raw[lead]))
            ++lead;
        const std::string content = raw.substr(lead);
        const bool indented = content.size() < raw.size();

        if (content.empty()) {
            endParagraph();
            m_blank = true;
        } else if (startsWith(content, "## ")) {
            // Levels close from the innermost outwards, because each moves its content into the
            // parent that is still open. Closing the note first would lose its last section.
            endItem();
            endSection();
            endNote();
            auto [version, date] = splitHeading(content.substr(3));
            m_note = ReleaseNote{version, date, {}};
            m_blank = true;
        } else if (startsWith(content, "### ")) {
            endItem();
            endSection();
            m_section = ReleaseSection{trimBlanks(content.substr(4)), {}};
            m_blank = true;
        } else if (!m_note) {
            // Text before the first version, such as the file's title.
        } else if (startsWith(content, "- ") || startsWith(content, "* ")) {
            startItem(trimBlanks(content.substr(2)));
        } else if (!m_item || (!indented && m_blank)) {
            startItem(content);
        } else {
            if (!m_paragraph)
                m_paragraph = content;
            else if (m_paragraph->empty())
                *m_paragraph = content;
            else
                *m_paragraph += " " + content;
            m_blank = false;
        }
    }

    // Closes what the last line left open, then gives the list away, so the parser is not to be
    // used again.
    std::vector<ReleaseNote> finish() {
        endItem();
        endSection();
        endNote();
        return std::move(m_notes);
    }

private:
    void startItem(std::string paragraph) {
        endItem();
        // Items directly under a version get a section with an empty title.
        if (!m_section)
            m_section = ReleaseSection{};
        m_item = ReleaseItem{};
        m_paragraph = std::move(paragraph);
        m_blank = false;
    }
    void endParagraph() {
        if (m_paragraph && !m_paragraph->empty() && m_item)
            m_item->paragraphs.push_back(*m_paragraph);
        m_paragraph.reset();
    }
    void endItem() {
        endParagraph();
        if (m_item && !m_item->paragraphs.empty() && m_section)
            m_section->items.push_back(std::move(*m_item));
        m_item.reset();
    }
    void endSection() {
        // A section heading ahead of the first version opens a section too, but no item can join
        // it, so it is dropped here.
        if (m_section && !m_section->items.empty() && m_note)
            m_note->sections.push_back(std::move(*m_section));
        m_section.reset();
    }
    void endNote() {
        // A version heading with no items under it does not appear in the result.
        if (m_note && !m_note->sections.empty() && !m_note->version.empty())
            m_notes.push_back(std::move(*m_note));
        m_note.reset();
    }

    std::vector<ReleaseNote> m_notes;
    std::optional<ReleaseNote> m_note;
    std::optional<ReleaseSection> m_section;
    std::optional<ReleaseItem> m_item;
    std::optional<std::string> m_paragraph;
    bool m_blank = false;
};

} // namespace

// Splits at the first em dash, or at the first " - " when there is none. "2.0 - beta — May" gives
// "2.0 - beta" and "May", while "2.0-beta" is all version, as its hyphen has no spaces around it.
std::pair<std::string, std::optional<std::string>> splitHeading(const std::string& text) {
    const std::string trimmed = trimBlanks(text);
    size_t at = trimmed.find("—");
    // The dash takes several bytes in UTF-8, so the length to skip is measured in bytes.
    size_t length = std::string_view("—").size();
    if (at == std::string::npos) {
        at = trimmed.find(" - ");
        length = 3;
    }
    if (at == std::string::npos)
        return {trimmed, std::nullopt};
    std::string version = trimBlanks(std::string_view(trimmed).substr(0, at));
    std::string_view rest = std::string_view(trimmed).substr(at + length);
    while (!rest.empty() && (rest.front() == '-' || rest.front() == ' '))
        rest.remove_prefix(1);
    std::string date = trimBlanks(rest);
    if (date.empty())
        return {version, std::nullopt};
    return {version, date};
}

std::vector<ReleaseNote> parse(const std::string& text) {
    bool onlySpace = true;
    for (char c : text)
        onlySpace = onlySpace && isSpace(c);
    if (onlySpace)
        return {};
    std::string unified;
    unified.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a carriage return directly before a newline is removed; one standing alone is kept
        // and does not end a line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        unified += text[i];
    }
    Parser parser;
    size_t start = 0;
    while (true) {
        const size_t end = unified.find('\n', start);
        parser.line(unified.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // The last piece is parsed before the loop ends, so a final line without a newline still
        // counts.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parser.finish();
}

std::string loadChangelog() {
    QFile file(":/CHANGELOG.md");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

const std::vector<ReleaseNote>& bundled() {
    static const std::vector<ReleaseNote> notes = parse(loadChangelog());
    return notes;
}

QString styled(const std::string& paragraph) {
    QString text = QString::fromStdString(paragraph);
    // Only inline syntax counts: a paragraph that happens to start like a heading, a quote, a list or a
    // rule stays the text it is.
    static const QRegularExpression blockStart(R"(^(#{1,6}(\s|$)|>|[-+*](\s|$)|\d+[.)](\s|$)|=+$|_{3,}$))");
    // Escaped this way, "# one" reaches the Markdown reader as "\# one" and is shown with its hash
    // sign.
    if (blockStart.match(text).hasMatch())
        text.prepend('\\');
    QTextDocument document;
    document.setMarkdown(text, QTextDocument::MarkdownNoHTML);
    // Text that Markdown reduces to nothing is shown as written, escaped, so the entry does not
    // turn out blank.
    if (document.isEmpty())
        return QString(paragraph.c_str()).toHtmlEscaped();
    QString html = document.toHtml();
    // Just the paragraph's inner markup, so that a label lays it out like any other text.
    const qsizetype open = html.indexOf("<p");
    const qsizetype start = open < 0 ? -1 : html.indexOf('>', open);
    const qsizetype end = html.lastIndexOf("</p>");
    if (start < 0 || end < start)
        return QString::fromStdString(paragraph).toHtmlEscaped();
    // For "<p>Hi</p>" start is 2 and end is 5, so two characters from index 3 are taken: "Hi".
    return html.mid(start + 1, end - start - 1);
}

} // namespace ReleaseNotes

} // namespace quorvel::shell
