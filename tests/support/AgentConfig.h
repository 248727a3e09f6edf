#pragma once

#include <cstdint>
#include <string>

namespace quorvel::test {

// A complete config.json for an agent process under test: loopback only, no Bonjour, server id "ID".
void writeAgentConfig(const std::string& supportDirectory, uint16_t port,
                      const std::string& token = "secret-token");

} // namespace quorvel::test
