#pragma once

#include "sqlite/SQLiteDatabase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// Collects a statement's conditions and the values they bind, so that outside text only ever reaches
// SQLite as a bound parameter. Conditions are joined with AND.
class StatementBuilder {
public:
    using Value = SQLiteDatabase::Value;

    // Binds `value` and returns its placeholder ("?3"), to be written into a condition or a clause.
    std::string bind(Value value);
    // Adds a condition the rows must meet.
    void require(std::string condition);
    // Requires `column` to be one of `ids`, written in place ("column IN (1,2,3)"): they are numbers, so
    // nothing outside can change the SQL, and a long list costs no parameters. No ids admit no row.
    void requireIn(const std::string& column, const std::vector<int64_t>& ids);

    // "WHERE (a) AND (b)", or nothing without conditions.
    std::string whereClause() const;
    const std::vector<Value>& params() const { return m_params; }

    // "1,2,3".
    static std::string idList(const std::vector<int64_t>& ids);

private:
    std::vector<std::string> m_conditions;
    std::vector<Value> m_params;
};

} // namespace quorvel
