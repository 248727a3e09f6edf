#pragma once

#include "api/Router.h"
#include "identity/TLSIdentity.h"

#include <functional>

namespace quorvel {

// GET certificate and POST certificate/rotate; `restart` runs one second after a rotation was answered.
void addCertificateEndpoints(Router& router, TLSIdentity& identity, std::function<void()> restart);

} // namespace quorvel
