#pragma once

#include "api/Router.h"

namespace quorvel {

class Config;
class PairingCode;
class TLSIdentity;

// What a browser asks before it has the token, both answered without one: GET pairing, the certificate's
// fingerprint, for the pairing page to show beside the one in Settings; and POST pairing/code with the
// code the Mac shows ({"code": "123456"}), answered with the access token.
void addPairingEndpoints(Router& router, PairingCode& code, Config& config, TLSIdentity& identity);

} // namespace quorvel
