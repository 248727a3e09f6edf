#pragma once

#include "base/Result.h"

#include <string>

namespace quorvel {

// What an SQLite result code means for the caller, as the kind of an Error: a permission or a read-only
// file is a refusal; a full disk, an I/O error or a damaged file is storage; a lock held too long means
// it may work later; a file that cannot be opened is missing or refused as the system's `systemErrno`
// says. Both connections' errors say their Error this way, so that no caller decides it again.
Error sqliteFailure(int code, int systemErrno, std::string description);

} // namespace quorvel
