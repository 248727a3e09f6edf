#pragma once

#include "base/Result.h"

#include <string>
#include <string_view>

namespace quorvel {

// The PKCS#12 bundle of the server's key and certificate ("identity.p12"), written and read by the linked
// OpenSSL with its algorithms named, so that neither depends on what an openssl tool does by default:
// LibreSSL, macOS's /usr/bin/openssl, seals the certificate with RC2-40, which OpenSSL 3 cannot open
// without its legacy provider.
namespace IdentityBundle {

inline constexpr const char* friendlyName = "Quorvel";

// How a bundle reads with a password.
enum class Reading {
    readable,
    notABundle,
    wrongPassword,
    // The password is right (its MAC checks), but what it seals is encrypted with an algorithm this
    // library cannot decrypt.
    undecryptable,
    // It opens, but holds no key or no certificate.
    withoutIdentity,
};

// Writes the key and certificate of the two PEM files as a bundle with the friendly name: key and
// certificate each sealed with AES-256-CBC under PBKDF2 with HMAC-SHA256, and a SHA-256 MAC. The file is
// replaced atomically and is 0600. Fails storage when the PEM files cannot be read or do not belong
// together, or the file cannot be written.
Result<void> write(const std::string& bundlePath, const std::string& keyPath,
                   const std::string& certificatePath, const std::string& password);

Reading read(std::string_view bytes, const std::string& password);

} // namespace IdentityBundle

} // namespace quorvel
