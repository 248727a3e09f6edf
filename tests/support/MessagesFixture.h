#pragma once

#include "TempDirectory.h"
#include "messages/ChatDatabase.h"
#include "sample/MessagesDatabaseWriter.h"
#include "settings/Config.h"

#include <memory>
#include <optional>
#include <string>

namespace quorvel::test {

// A home directory with a Messages database at Library/Messages/chat.db, a support directory with its own
// settings, and the writer that fills the database.
class MessagesFixture {
public:
    using Writer = sample::MessagesDatabaseWriter;

    explicit MessagesFixture(Writer::Schema schema = Writer::Schema::current);

    const std::string& home() const { return m_home; }
    std::string databasePath() const { return m_home + "/Library/Messages/chat.db"; }
    const std::string& supportDirectory() const { return m_support; }
    Config& config() { return *m_config; }
    Writer& writer() { return *m_writer; }
    // Closes the writer (which folds the write-ahead log into the file); writer() opens it again.
    void closeWriter() { m_writer.reset(); }
    void reopenWriter() { m_writer = std::make_unique<Writer>(databasePath()); }

    // A reader of this home's database, as the service makes it.
    std::unique_ptr<ChatDatabase> openDatabase();

    // The Messages date (nanoseconds since 2001) of a Unix second.
    static int64_t at(int64_t unixSeconds);

    int64_t addHandle(const std::string& address);
    int64_t addChat(const std::string& guid, std::vector<int64_t> handles = {});
    int64_t addText(int64_t chatId, const std::string& text, int64_t unixSeconds, bool isFromMe = false);

private:
    TempDirectory m_dir;
    std::string m_home;
    std::string m_support;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<Writer> m_writer;
};

// ../shared/fixtures beside the source tree when it is there: data taken from real Macs.
std::optional<std::string> realFixturesDirectory();

} // namespace quorvel::test
