#pragma once

#include <chrono>
#include <string>

namespace quorvel::sample::DemoHome {

constexpr const char* folderName = "demo-home";

// The sample home inside the support directory, built the first time: Library/Messages/chat.db with
// one-to-one and group conversations over several months, texts that live only in attributed bodies,
// reactions, replies, unread messages, and attachments whose image files exist. Returns its path.
std::string ensure(const std::string& supportDirectory);

// Builds a sample home at `home` (which must not exist yet) with messages up to `now`.
void build(const std::string& home, std::chrono::sys_seconds now);

} // namespace quorvel::sample::DemoHome
