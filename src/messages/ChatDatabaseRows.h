#pragma once

// How the Messages database's queries read their rows: values as the records hold them, and rows
// gathered by id. Used only by ChatDatabase's own files.
#include "messages/ChatDatabase.h"
#include "messages/QueryFailure.h"
#include "sqlite/StatementBuilder.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::chatdb {

using Row = SQLiteDatabase::Row;
using Value = SQLiteDatabase::Value;

inline constexpr const char* defaultService = "iMessage";

inline std::optional<Date> dateFrom(std::optional<int64_t> unixSeconds) {
    // 0 is Messages' "never"; after the 2001 offset it is exactly the offset.
    if (!unixSeconds || *unixSeconds <= ChatDatabase::appleEpochOffset)
        return std::nullopt;
    return Date(std::chrono::seconds(*unixSeconds));
}

inline std::optional<bool> flag(std::optional<int64_t> value) {
    if (!value)
        return std::nullopt;
    return *value != 0;
}

inline std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (text && text->empty())
        return std::nullopt;
    return text;
}

inline std::span<const uint8_t> bytesOf(const std::optional<std::vector<uint8_t>>& data) {
    return data ? std::span<const uint8_t>(*data) : std::span<const uint8_t>();
}

inline bool hasSearchText(const std::optional<std::string>& search) {
    return search && search->find_first_not_of(" \t") != std::string::npos;
}

template <class Item, class Id> std::vector<int64_t> idsOf(const std::vector<Item>& items, Id id) {
    std::vector<int64_t> ids;
    ids.reserve(items.size());
    for (const auto& item : items)
        ids.push_back(std::invoke(id, item));
    return ids;
}

// The rows of "SELECT `columns` WHERE `idColumn` IN (ids) `tail`", grouped by the id `read` gives each (in
// the statement's order within a group).
template <class T, class Read>
Result<std::unordered_map<int64_t, std::vector<T>>>
rowsByIds(SQLiteDatabase& db, const std::string& columns, const std::string& idColumn,
          const std::vector<int64_t>& ids, Read read, const std::string& tail = "") {
    std::unordered_map<int64_t, std::vector<T>> grouped;
    if (ids.empty())
        return grouped;
    StatementBuilder statement;
    statement.requireIn(idColumn, ids);
    auto ran = db.each("SELECT " + columns + " " + statement.whereClause() + tail + ";", statement.params(),
                       [&](const Row& row) {
                           if (std::optional<std::pair<int64_t, T>> entry = read(row))
                               grouped[entry->first].push_back(std::move(entry->second));
                           return true;
                       });
    if (!ran)
        return ran.error();
    return grouped;
}

} // namespace quorvel::chatdb
