#pragma once

namespace quorvel::shell {

// The icons and the changelog live in a static library; the program registers them once at start.
void initialiseResources();

} // namespace quorvel::shell
