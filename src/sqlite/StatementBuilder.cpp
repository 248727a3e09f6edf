#include "sqlite/StatementBuilder.h"

namespace quorvel {

std::string StatementBuilder::bind(Value value) {
    m_params.push_back(std::move(value));
    return "?" + std::to_string(m_params.size());
}

void StatementBuilder::require(std::string condition) {
    m_conditions.push_back(std::move(condition));
}

void StatementBuilder::requireIn(const std::string& column, const std::vector<int64_t>& ids) {
    // "IN ()" is not SQL; an empty list admits nothing.
    require(ids.empty() ? std::string("0") : column + " IN (" + idList(ids) + ")");
}

std::string StatementBuilder::whereClause() const {
    if (m_conditions.empty())
        return "";
    if (m_conditions.size() == 1)
        return "WHERE " + m_conditions.front();
    // Each in parentheses, so that a condition with OR in it stays whole.
    std::string out;
    for (const auto& condition : m_conditions)
        out += (out.empty() ? "WHERE (" : " AND (") + condition + ")";
    return out;
}

std::string StatementBuilder::idList(const std::vector<int64_t>& ids) {
    std::string list;
    for (int64_t id : ids) {
        if (!list.empty())
            list += ",";
        list += std::to_string(id);
    }
    return list;
}

} // namespace quorvel
