// Adds a conversation with one person at ADDRESS to the Messages database under HOME (made when there is
// none), with one message per FILE carrying it as an attachment of MIME-TYPE, and prints the attachments'
// ids, one a line: the fixture of the media benchmark, run again while the agent runs for messages that
// arrive.
//   quorvel-bench-media-fixture HOME ADDRESS FILE MIME-TYPE [FILE MIME-TYPE]...
#include "sample/MessagesDatabaseWriter.h"

#include <chrono>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 3) % 2 != 0) {
        std::cerr << "usage: quorvel-bench-media-fixture HOME ADDRESS FILE MIME-TYPE [FILE MIME-TYPE]...\n";
        return 2;
    }
    namespace fs = std::filesystem;
    using quorvel::sample::MessagesDatabaseWriter;
    try {
        fs::path messages = fs::path(argv[1]) / "Library" / "Messages";
        fs::create_directories(messages);
        MessagesDatabaseWriter writer((messages / "chat.db").string());
        int64_t handle = writer.addHandle({.address = argv[2]});
        int64_t chat = writer.addChat({.chatIdentifier = argv[2], .handles = {handle}});
        // Apple's nanoseconds since 2001: now, so that the conversation is the newest.
        int64_t now = (std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       978307200) *
                      1'000'000'000;
        for (int i = 3; i + 1 < argc; i += 2) {
            fs::path file = fs::absolute(argv[i]);
            int64_t message = writer.addMessage({.handleId = handle, .date = now + i, .chats = {chat}});
            std::cout << writer.addAttachment(message,
                                              {.filename = file.string(),
                                               .transferName = file.filename().string(),
                                               .mimeType = std::string(argv[i + 1]),
                                               .totalBytes = static_cast<int64_t>(fs::file_size(file))})
                      << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "quorvel-bench-media-fixture: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
