#pragma once

#include "base/Result.h"

#include <string>
#include <system_error>

namespace quorvel {

// The category of SQLite's (extended) result codes, as a failure of this layer carries them in its
// `code()`: callers that must know what SQLite said (a damaged file, a full disk) read it from there. Its
// message is SQLite's own words for the code.
const std::error_category& sqliteCategory();

// SQLite's extended result code of `error`, when it is a failure of this layer; 0 otherwise.
int sqliteCodeOf(const Error& error);

// Whether SQLite found the file damaged or not a database at all, as a file rewritten under an open
// connection reads.
bool isDamagedFileFailure(const Error& error);

// What an SQLite result code means for the caller, as the kind of an Error: a permission or a read-only
// file is a refusal; a full disk, an I/O error or a damaged file is storage; a lock held too long means
// it may work later; a file that cannot be opened is missing or refused as the system's `systemErrno`
// says. Both connections fail this way, so that no caller decides it again. The Error carries `code` in
// sqliteCategory().
Error sqliteFailure(int code, int systemErrno, std::string description);

} // namespace quorvel
