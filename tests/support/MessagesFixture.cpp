/*
 * Builds a throwaway home with a Messages database and short helpers that fill it through the
 * writer. Rows go in through the writer, and the code under test reads the same file through
 * openDatabase.
 */
#include "MessagesFixture.h"

#include <filesystem>

namespace quorvel::test {

// Both paths derive from m_dir, which is declared first and so is removed last, after the writer
// and settings are gone.
MessagesFixture::MessagesFixture(Writer::Schema schema)
    : m_home(m_dir.file("home")), m_support(m_dir.file("support")) {
    // The folders must exist before the settings and the writer use them.
    std::filesystem::create_directories(m_home + "/Library/Messages");
    std::filesystem::create_directories(m_support);
    m_config = std::make_unique<Config>(m_support);
    m_writer = std::make_unique<Writer>(databasePath(), schema);
}

std::unique_ptr<ChatDatabase> MessagesFixture::openDatabase() {
    return std::make_unique<ChatDatabase>(databasePath(), m_home, *m_config, m_support);
}

int64_t MessagesFixture::at(int64_t unixSeconds) {
    return sample::appleNanoseconds(sample::Date(std::chrono::seconds(unixSeconds)));
}

int64_t MessagesFixture::addHandle(const std::string& address) {
    return writer().addHandle({.address = address});
}

int64_t MessagesFixture::addChat(const std::string& guid, std::vector<int64_t> handles) {
    return writer().addChat({.guid = guid, .chatIdentifier = guid, .handles = std::move(handles)});
}

int64_t MessagesFixture::addText(int64_t chatId, const std::string& text, int64_t unixSeconds,
                                 bool isFromMe) {
    return writer().addMessage(
        {.text = text, .isFromMe = isFromMe, .isRead = true, .date = at(unixSeconds), .chats = {chatId}});
}

std::optional<std::string> realFixturesDirectory() {
    std::string path = QUORVEL_SOURCE_DIR "/../shared/fixtures";
    // The check is for the "real" subfolder, but the caller gets its parent.
    if (!std::filesystem::is_directory(path + "/real"))
        return std::nullopt;
    return path;
}

} // namespace quorvel::test
