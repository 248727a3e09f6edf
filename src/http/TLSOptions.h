#pragma once

#include <memory>
#include <openssl/ssl.h>

namespace quorvel {

// What the listener presents: a server context holding the identity, TLS 1.2 or later.
struct TLSOptions {
    std::shared_ptr<SSL_CTX> context;
};

} // namespace quorvel
