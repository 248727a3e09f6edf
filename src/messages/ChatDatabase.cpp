#include "messages/ChatDatabase.h"

#include "base/Paths.h"
#include "settings/Config.h"

namespace quorvel {

std::string ChatDatabase::resolveStoredPath(const std::string& storedPath) const {
    return Paths::expandTilde(storedPath, homeDirectory());
}

ChatDatabase::ChatDatabase(std::string sourcePath, std::string homeDirectory, Config& config,
                           std::string supportDirectory)
    : m_config(config), m_homeDirectory(std::move(homeDirectory)),
      m_connection(std::move(sourcePath), config, std::move(supportDirectory), [this] { m_unread.clear(); }) {
}

// The connection and its snapshot go on the queue, after whatever still runs there.
ChatDatabase::~ChatDatabase() {
    m_queue.sync([] {});
}

std::string ChatDatabase::unixDate(const std::string& x) {
    return "(CASE WHEN " + x + " > " + std::to_string(largestSecondsDate) + " THEN " + x +
           " / 1000000000 ELSE " + x + " END + " + std::to_string(appleEpochOffset) + ")";
}

ScreeningSupport ChatDatabase::screeningSupport() {
    return m_queue.sync([&] {
        try {
            m_connection.connected();
        } catch (const std::exception&) {
            // The flags stay as the last successful connect left them.
        }
        const auto& schema = m_connection.schema();
        return ScreeningSupport{schema.hasChatFiltered, schema.hasChatBlackholed, schema.hasMessageSpam};
    });
}

void ChatDatabase::refreshSnapshot() {
    if (!m_config.settings().useSnapshot)
        return;
    m_queue.sync([&] { m_connection.refreshSnapshot(); });
}

uint64_t ChatDatabase::sourceGeneration() {
    return withConnection([&](SQLiteDatabase&) { return m_connection.sourceGeneration(); });
}

std::optional<std::pair<uint64_t, int64_t>> ChatDatabase::changeStamp() {
    if (m_config.settings().useSnapshot)
        return std::nullopt;
    try {
        return withConnection([&](SQLiteDatabase& db) -> std::optional<std::pair<uint64_t, int64_t>> {
            auto version = db.query<int64_t>("PRAGMA data_version;", {}, [](const SQLiteDatabase::Row& row) {
                return row.integer("data_version");
            });
            if (version.empty())
                return std::nullopt;
            return std::make_pair(m_connection.connections(), version.front());
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quorvel
