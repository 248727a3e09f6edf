/*
 * Keeps uploaded files in one folder and maps each token to its file's path in memory. Bytes come
 * whole or through a Receiver, which writes them to a hidden file as they arrive; both ways end in
 * publish, which makes the token resolvable and schedules its expiry. A finished send and the
 * expiry both go through the static consume, so whichever comes first removes the token and
 * schedules the deletion, and the other finds nothing. The table's lock covers only the map, not
 * the work on files.
 */
#include "sending/Uploads.h"

#include "base/Encoding.h"
#include "base/Log.h"
#include "platform/Files.h"

#include <cerrno>
#include <filesystem>

namespace quorvel {

namespace {

// Plain ASCII ranges, so the answer depends on no locale and a byte of a multibyte character is
// refused.
bool isSafeExtensionCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

Uploads::Uploads(std::string directory, Options options)
    : m_directory(std::move(directory)), m_options(std::move(options)) {
    // Without the folder every store fails with its own reason.
    (void)platform::createDirectories(m_directory, 0700);
    // With an error code, a folder that cannot be opened gives an empty loop rather than an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_directory, error)) {
        std::error_code removal;
        // Takes the hidden ".part" files of interrupted uploads too. One entry that cannot be
        // removed is logged and the rest still go.
        std::filesystem::remove_all(entry.path(), removal);
        if (removal)
            Log::write("could not remove an earlier upload: %@", {removal.message()});
    }
}

std::optional<std::string> Uploads::safeExtension(std::string_view fileName) {
    // The directory part is cut first, so that a dot in it does not count: "a.d/file" has no
    // extension, "a/b.tar.gz" has "gz", and "name." has an empty one, which is refused.
    size_t slash = fileName.rfind('/');
    std::string_view last = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    std::string_view extension = last.substr(dot + 1);
    if (extension.empty() || extension.size() > maxExtensionLength)
        return std::nullopt;
    for (char c : extension)
        if (!isSafeExtensionCharacter(c))
            return std::nullopt;
    return std::string(extension);
}

std::string Uploads::makeToken(std::string_view fileName) {
    // The UUID keeps two uploads of the same file name apart, and no slash of the client's name
    // can get into the path.
    std::string token = Encoding::randomUUID();
    if (auto extension = safeExtension(fileName))
        token += "." + *extension;
    return token;
}

namespace {

Error notStored(const std::string& reason, std::error_code code) {
    return Error(Error::Kind::storage, "The upload could not be stored: " + reason + ".", code);
}
Error notStored(std::error_code code) {
    return notStored(code.message(), code);
}

} // namespace

Result<std::string> Uploads::store(std::string_view bytes, std::string_view fileName) {
    std::string token = makeToken(fileName);
    std::string path = m_directory + "/" + token;
    // Written before the token is published, so that a resolved token always names a complete file.
    if (auto written = platform::writeFileAtomically(path, bytes, 0600); !written)
        return notStored(written.error().code());
    publish(token, path);
    return token;
}

void Uploads::publish(const std::string& token, const std::string& path) {
    {
        std::lock_guard guard(m_table->lock);
        m_table->files[token] = path;
    }
    // Unsent uploads must not fill the disk until the next start.
    std::weak_ptr<Table> weak = m_table;
    // The task holds copies of the queue and the options and a weak table instead of `this`, since
    // it may run after the owner is gone; then it does nothing. By default an unused file goes
    // after an hour plus the 120 seconds of the deletion delay.
    m_deletions.after(m_options.unusedLifetime,
                      [weak, token, deletions = m_deletions, options = m_options]() mutable {
                          if (auto table = weak.lock())
                              consume(table, token, deletions, options);
                      });
}

namespace {

// The failure the stream just met, in the system's words (a full disk writes its buffer only at the next
// flush, so the failing call can be any write or the close); the stream itself keeps no reason.
Error systemFailure(const char* fallback) {
    // Read before any other call can change it. Zero means the system gave no reason, and the
    // fallback text is used.
    int number = errno;
    if (!number)
        return notStored(fallback, {});
    return notStored(std::error_code(number, std::generic_category()));
}

} // namespace

std::shared_ptr<Uploads::Receiver> Uploads::receive() {
    auto receiver = std::make_shared<Receiver>();
    // A dot first: never a token's name.
    receiver->m_path = m_directory + "/." + Encoding::randomUUID() + ".part";
    // A failure here is not returned but kept in the receiver, and store() reports it once the
    // body has arrived. The permissions are set before the receiver is handed out, so no byte is
    // written under wider ones.
    receiver->m_file.open(receiver->m_path, std::ios::binary | std::ios::trunc);
    if (!receiver->m_file)
        receiver->m_error = systemFailure("the file could not be created");
    else if (auto mode = platform::setPermissions(receiver->m_path, 0600); !mode)
        receiver->m_error = notStored(mode.error().code());
    return receiver;
}

Uploads::Receiver::~Receiver() {
    if (m_file.is_open())
        m_file.close();
    // Covers every upload that got no token: an aborted one, an empty one and one whose store
    // failed.
    if (!m_stored)
        (void)platform::removeFile(m_path);
}

void Uploads::Receiver::write(std::string_view bytes) {
    // Counted even after a failure, so size() tells what arrived, not what reached the disk.
    m_size += bytes.size();
    if (m_error)
        return;
    // Cleared so that a value left by an earlier call is not taken for this write's reason. The
    // first failure is kept and later bytes are dropped.
    errno = 0;
    if (!m_file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        m_error = systemFailure("the file could not be written");
}

Result<std::string> Uploads::store(Receiver& receiver, std::string_view fileName) {
    if (!receiver.m_error) {
        errno = 0;
        // Closing writes out what is still buffered, so it comes before the check and the rename;
        // otherwise a token could name a cut-off file.
        receiver.m_file.close();
        if (receiver.m_file.fail())
            receiver.m_error = systemFailure("the file could not be written");
    }
    if (receiver.m_error)
        return *receiver.m_error;
    std::string token = makeToken(fileName);
    std::string path = m_directory + "/" + token;
    std::error_code error;
    // Source and target lie in the same folder, so the file changes its name without being copied.
    // On failure m_stored stays false and the receiver removes its file.
    std::filesystem::rename(receiver.m_path, path, error);
    if (error)
        return notStored(error);
    receiver.m_stored = true;
    publish(token, path);
    return token;
}

std::optional<std::string> Uploads::resolve(const std::string& token) const {
    std::lock_guard guard(m_table->lock);
    // Looked up, never joined to the folder's path, so a made-up token such as "../x" finds
    // nothing.
    auto it = m_table->files.find(token);
    if (it == m_table->files.end())
        return std::nullopt;
    return it->second;
}

void Uploads::consume(const std::string& token) {
    consume(m_table, token, m_deletions, m_options);
}

void Uploads::consume(const std::shared_ptr<Table>& table, const std::string& token, SerialQueue& deletions,
                      const Options& options) {
    std::string path;
    {
        std::lock_guard guard(table->lock);
        auto it = table->files.find(token);
        // A token consumed twice, or expired before its send ended, schedules no second deletion.
        if (it == table->files.end())
            return;
        path = std::move(it->second);
        table->files.erase(it);
    }
    // Holds just the path and the handler, so it needs neither the table nor its owner when it
    // runs.
    deletions.after(options.deletionDelay, [path, onDelete = options.onDelete] {
        // Gone already or not, the token is no longer served; a leftover goes at the next start.
        (void)platform::removeFile(path);
        if (onDelete)
            onDelete(path);
    });
}

} // namespace quorvel
