// Writes a Messages database under HOME with one message and one attachment row pointing at FILE, and
// prints the attachment's id: the fixture of the attachment and image benchmarks.
//   quorvel-bench-attachment-fixture HOME FILE MIME-TYPE
#include "sample/MessagesDatabaseWriter.h"

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: quorvel-bench-attachment-fixture HOME FILE MIME-TYPE\n";
        return 2;
    }
    namespace fs = std::filesystem;
    using quorvel::sample::MessagesDatabaseWriter;
    try {
        fs::path file = fs::absolute(argv[2]);
        fs::path messages = fs::path(argv[1]) / "Library" / "Messages";
        fs::create_directories(messages);
        MessagesDatabaseWriter writer((messages / "chat.db").string());
        int64_t handle = writer.addHandle({.address = "+15550100"});
        int64_t chat = writer.addChat({.chatIdentifier = "+15550100", .handles = {handle}});
        int64_t message = writer.addMessage({.handleId = handle, .date = 1, .chats = {chat}});
        int64_t attachment =
            writer.addAttachment(message, {.filename = file.string(),
                                           .transferName = file.filename().string(),
                                           .mimeType = std::string(argv[3]),
                                           .totalBytes = static_cast<int64_t>(fs::file_size(file))});
        std::cout << attachment << "\n";
    } catch (const std::exception& error) {
        std::cerr << "quorvel-bench-attachment-fixture: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
