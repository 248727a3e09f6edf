/*
 * Checks an AppleScript text against a small fixed grammar and extracts its target and sends,
 * throwing SyntaxError at the first mismatch. Reader hands out lines in order after checking their
 * indentation, and Line consumes one of them from left to right. The parser peeks one line ahead
 * to choose between a chat, a participant with a fallback, and a single participant, and never
 * goes back. A line must be closed with end, or text left over on it would go unnoticed.
 */
#include "SimulatorScript.h"

namespace quorvel::sim {

namespace {

using SyntaxError = SimulatorScript::SyntaxError;

// One line of the script, read from left to right.
class Line {
public:
    explicit Line(std::string_view text) : m_text(text) {}

    bool startsWith(std::string_view prefix) const { return m_text.substr(m_at).starts_with(prefix); }
    // Consumes the word or throws, quoting everything left on the line.
    void expect(std::string_view word) {
        if (!startsWith(word))
            throw SyntaxError("Expected \u201c" + std::string(word) + "\u201d but found \u201c" +
                              std::string(m_text.substr(m_at)) + "\u201d.");
        m_at += word.size();
    }
    // On a mismatch the position stays where it was, so the caller can try another word.
    bool accept(std::string_view word) {
        if (!startsWith(word))
            return false;
        m_at += word.size();
        return true;
    }
    // A string literal: backslash sequences for tab, line feed, carriage return, quote and backslash.
    std::string literal() {
        // Reading stops just after the closing quote, so the caller can go on with the rest of the
        // line. The input "a\"b" of yields a"b and leaves " of".
        expect("\"");
        std::string out;
        while (m_at < m_text.size()) {
            char c = m_text[m_at++];
            if (c == '"')
                return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash at the very end has nothing to escape; it leaves the loop and is
            // reported as a missing closing quote.
            if (m_at >= m_text.size())
                break;
            switch (char escaped = m_text[m_at++]) {
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '"':
            case '\\':
                out.push_back(escaped);
                break;
            default:
                throw SyntaxError(std::string("Unknown escape \u201c\\") + escaped + "\u201d in a string.");
            }
        }
        throw SyntaxError("Expected \u201c\"\u201d but found end of line.");
    }
    void end() {
        if (m_at != m_text.size())
            throw SyntaxError("Expected end of line but found \u201c" + std::string(m_text.substr(m_at)) +
                              "\u201d.");
    }

private:
    // A view into the script, which must outlive the line; literal returns copies, so its results
    // may be kept.
    std::string_view m_text;
    // Never moves past the end of the text, so taking the rest of the line can't throw and is
    // empty at the end.
    size_t m_at = 0;
};

// The script's lines with their indentation; a literal never holds a raw line feed.
std::vector<std::string_view> linesOf(std::string_view script) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        size_t end = script.find('\n', start);
        // Text after the last line feed counts as a line even when empty: "a\nb\n" gives "a", "b"
        // and "". A script that ends in a line feed therefore has one more line after "end tell",
        // which parse rejects.
        lines.push_back(script.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return lines;
        start = end + 1;
    }
}

class Reader {
public:
    explicit Reader(std::string_view script) : m_lines(linesOf(script)) {}

    // The next line, which must be indented by exactly `depth` levels of four spaces.
    Line next(int depth) {
        if (m_at >= m_lines.size())
            throw SyntaxError("Expected \u201cend tell\u201d but found end of script.");
        // Moving on first makes m_at the one-based number of this line, as the error below reports
        // it.
        std::string_view text = m_lines[m_at++];
        std::string indent(static_cast<size_t>(depth) * 4, ' ');
        // The second test rejects deeper indentation: at depth 1, three spaces fail the first test
        // and five fail the second. At depth 0 any leading space fails.
        if (!text.starts_with(indent) || (text.size() > indent.size() && text[indent.size()] == ' '))
            throw SyntaxError("Unexpected indentation in line " + std::to_string(m_at) + ".");
        Line line(text.substr(indent.size()));
        return line;
    }
    // Looks at the next line without consuming it, and gives false at the end of the script.
    // Because the prefix must follow the indent directly, a line at another depth doesn't match.
    bool peek(int depth, std::string_view prefix) const {
        return m_at < m_lines.size() &&
               m_lines[m_at].starts_with(std::string(depth * 4, ' ') + std::string(prefix));
    }
    bool done() const { return m_at == m_lines.size(); }

private:
    std::vector<std::string_view> m_lines;
    size_t m_at = 0;
};

// "participant ADDRESS of (first account whose service type = SERVICE)"; the address and the service.
std::pair<std::string, std::string> participant(Line& line) {
    line.expect("set targetBuddy to participant ");
    std::string address = line.literal();
    line.expect(" of (first account whose service type = ");
    // The last branch below expects a word already known to be absent, so it throws; whenever this
    // function returns, the service is iMessage or SMS.
    std::string service;
    if (line.accept("iMessage"))
        service = "iMessage";
    else if (line.accept("SMS"))
        service = "SMS";
    else
        line.expect("iMessage");
    line.expect(")");
    line.end();
    return {address, service};
}

} // namespace

SimulatorScript SimulatorScript::parse(std::string_view text) {
    SimulatorScript script;
    Reader reader(text);
    Line tell = reader.next(0);
    tell.expect("tell application \"Messages\"");
    tell.end();

    // The peeks test only enough of the line to tell the forms apart, and the expect calls then
    // check it in full. The "missing value" form has to be tried before the final branch, since
    // both begin by setting targetBuddy.
    if (reader.peek(1, "set targetChat")) {
        Line line = reader.next(1);
        line.expect("set targetChat to a reference to chat id ");
        script.toChat = true;
        script.target = line.literal();
        line.end();
    } else if (reader.peek(1, "set targetBuddy to missing value")) {
        Line unset = reader.next(1);
        unset.expect("set targetBuddy to missing value");
        unset.end();
        Line open = reader.next(1);
        open.expect("try");
        open.end();
        Line first = reader.next(2);
        auto [address, service] = participant(first);
        Line close = reader.next(1);
        close.expect("end try");
        close.end();
        Line check = reader.next(1);
        check.expect("if targetBuddy is missing value then");
        check.end();
        Line second = reader.next(2);
        auto [again, fallback] = participant(second);
        Line endIf = reader.next(1);
        endIf.expect("end if");
        endIf.end();
        // Line by line, the form would also allow SMS first or two different addresses. This check
        // narrows it to the one order that services then records.
        if (service != "iMessage" || fallback != "SMS" || again != address)
            throw SyntaxError(
                "The fallback must try the iMessage account, then the SMS account, for one address.");
        script.target = address;
        script.services = {"iMessage", "SMS"};
    } else {
        Line line = reader.next(1);
        auto [address, service] = participant(line);
        script.target = address;
        script.services = {service};
    }

    // Sends must name the variable that the chosen form has set, so a chat script with "to
    // targetBuddy" is rejected.
    const std::string target = script.toChat ? " to targetChat" : " to targetBuddy";
    // Stops at the first line that isn't a send at this depth; that line must then be "end tell".
    while (reader.peek(1, "send ")) {
        Line line = reader.next(1);
        line.expect("send ");
        Send send;
        // A text send has its opening quote here instead, so this one test separates the two
        // kinds.
        if (line.accept("(POSIX file ")) {
            send.isFile = true;
            send.value = line.literal();
            line.expect(")");
        } else {
            send.value = line.literal();
        }
        line.expect(target);
        line.end();
        script.sends.push_back(std::move(send));
    }
    if (script.sends.empty())
        throw SyntaxError("Expected \u201csend\u201d but found none.");
    Line endTell = reader.next(0);
    endTell.expect("end tell");
    endTell.end();
    // Even an empty line after "end tell" is an error.
    if (!reader.done())
        throw SyntaxError("Expected end of script but found more lines after \u201cend tell\u201d.");
    return script;
}

// Writes either chatGuid or address with services, never both. A single SMS participant with one
// text gives an address, services holding "SMS", and sends holding one object with the key text.
Json SimulatorScript::toJSON() const {
    Json sendList = Json::array();
    for (const Send& send : sends)
        sendList.push_back(JSONObject().set(send.isFile ? "file" : "text", send.value).json());
    JSONObject object;
    if (toChat)
        object.set("chatGuid", target);
    else
        object.set("address", target).set("services", services);
    return std::move(object.setJSON("sends", std::move(sendList))).json();
}

} // namespace quorvel::sim
