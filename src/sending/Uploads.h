#pragma once

#include "base/Result.h"
#include "base/SerialQueue.h"
#include "http/HTTPRequest.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Files that clients uploaded to attach to a send, in the "uploads" directory of the support directory, each
// named by its token. The table lives in memory only: a token lasts until a send consumes it, it has gone
// unused for the unused lifetime, or the process ends.
class Uploads {
public:
    struct Options {
        // How long a consumed upload's file stays, so that Messages has read it before it goes.
        std::chrono::milliseconds deletionDelay = std::chrono::seconds(120);
        // Called with the file's path when it is deleted.
        std::function<void(const std::string&)> onDelete;
        // How long an upload that no send used is kept; then it goes as if it had been sent.
        std::chrono::milliseconds unusedLifetime = std::chrono::hours(1);
    };

    static constexpr const char* directoryName = "uploads";
    static constexpr size_t maxExtensionLength = 16;

    // Empties the directory first: tokens of an earlier run died with it, so its files can never be used.
    explicit Uploads(std::string directory, Options options);
    explicit Uploads(std::string directory) : Uploads(std::move(directory), Options{}) {}
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;

    const std::string& directory() const { return m_directory; }

    // Writes the bytes (0600, atomically) and returns the new token; a storage error when that fails.
    Result<std::string> store(std::string_view bytes, std::string_view fileName);

    // Writes an upload's body to a private file of the folder as it arrives; the file goes with it unless
    // it was stored.
    class Receiver : public HTTPBodySink {
    public:
        ~Receiver() override;
        void write(std::string_view bytes) override;
        uint64_t size() const { return m_size; }

    private:
        friend class Uploads;
        std::string m_path;
        std::ofstream m_file;
        // The system's words and code for the first failure.
        std::optional<Error> m_error;
        uint64_t m_size = 0;
        bool m_stored = false;
    };
    std::shared_ptr<Receiver> receive();
    // Gives the received file its token; a storage error when it could not be written whole.
    Result<std::string> store(Receiver& receiver, std::string_view fileName);
    std::optional<std::string> resolve(const std::string& token) const;
    // Forgets the token and deletes its file after the deletion delay.
    void consume(const std::string& token);

    // A random UUID in upper case, with "." and the file name's extension when it is a safe one.
    static std::string makeToken(std::string_view fileName);
    // The text after the last "." of the last path component, when it is 1 to 16 ASCII letters, digits, "-"
    // or "_": the token names a file of ours, so nothing else of the client's name may reach it.
    static std::optional<std::string> safeExtension(std::string_view fileName);

private:
    std::string m_directory;
    Options m_options;
    // Shared with the deletions still to come, which may outlive the table's owner.
    struct Table {
        std::mutex lock;
        std::map<std::string, std::string> files;
    };
    void publish(const std::string& token, const std::string& path);
    static void consume(const std::shared_ptr<Table>& table, const std::string& token, SerialQueue& deletions,
                        const Options& options);
    SerialQueue m_deletions{"relay.uploads"};
    std::shared_ptr<Table> m_table = std::make_shared<Table>();
};

} // namespace quorvel
