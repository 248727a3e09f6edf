/*
 * Registers two routes that need no access token, through which a browser gets that token. One
 * reports the certificate's fingerprint. The other turns the posted text into bare digits with
 * typedCode, lets PairingCode judge them, and answers with the token and the computer's name or
 * with a named error. Text that cannot be a code is turned away before redeem sees it.
 */
#include "identity/PairingEndpoints.h"

#include "api/RequestBody.h"
#include "identity/PairingCode.h"
#include "identity/TLSIdentity.h"
#include "platform/SystemInfo.h"
#include "settings/Config.h"

namespace quorvel {

namespace {

// The body of POST pairing/code.
struct PairingCodeRequest {
    std::string code;
    static PairingCodeRequest fromJSON(const Json& json) {
        return PairingCodeRequest{JSONFields(json).requiredString("code")};
    }
};

// A body holds a code and little else.
constexpr size_t maxCodeBodyBytes = 256;

// The code as typed, without the spaces and dashes people group digits with; none when it is no code.
std::optional<std::string> typedCode(std::string_view text) {
    std::string code;
    for (char c : text) {
        if (c == ' ' || c == '-')
            continue;
        if (c < '0' || c > '9')
            return std::nullopt;
        code.push_back(c);
    }
    if (code.size() != PairingCode::digits)
        return std::nullopt;
    return code;
}

} // namespace

// The handlers keep references to code, config and identity, so these must outlive the router's
// use of the routes.
void addPairingEndpoints(Router& router, PairingCode& code, Config& config, TLSIdentity& identity) {
    router.addWithoutToken(
        "GET", "pairing",
        [&identity](const HTTPRequest&, const Router::Captures&) {
            // With no identity on disk yet, this call generates one, so the first answer can wait
            // for the openssl tool. If that fails, the fingerprint is absent but the request
            // itself is not refused.
            return HTTPResponse::json(JSONObject().set("fingerprint", identity.fingerprint()).json());
        },
        0);
    router.addWithoutToken(
        "POST", "pairing/code",
        [&code, &config](const HTTPRequest& request, const Router::Captures&) -> Result<HTTPResponse> {
            auto body = decodeBody<PairingCodeRequest>(request);
            if (!body)
                return body.error();
            // A text that cannot be a code costs the code no try.
            auto typed = typedCode(body->code);
            if (!typed)
                return Error::badInput("A pairing code is the six digits the Mac shows.").named("bad_code");
            const PairingCode::Answer answer = code.redeem(*typed);
            switch (answer.outcome) {
            case PairingCode::Outcome::accepted:
                return HTTPResponse::json(JSONObject()
                                              .set("token", config.settings().token)
                                              .set("name", platform::computerName().value_or("Mac"))
                                              .json());
            case PairingCode::Outcome::wrong:
                // Tested first so that no answer offers "0 more tries". Both refusals carry the
                // name wrong_code, so a client tells them apart by the sentence.
                if (answer.missesLeft == 0)
                    return Error::refused(
                               "That was the fifth wrong code, so the Mac no longer takes this one. "
                               "Show a new code on the Mac to try again.")
                        .named("wrong_code");
                return Error::refused("That is not the code the Mac shows. " +
                                      std::to_string(answer.missesLeft) +
                                      (answer.missesLeft == 1 ? " more try" : " more tries") +
                                      " before it stops working.")
                    .named("wrong_code");
            // Leaves the switch for the not-found answer below it.
            case PairingCode::Outcome::none:
                break;
            }
            return Error::notFound("No pairing code is shown on the Mac now. Choose Pair a Browser in the "
                                   "Quorvel menu on the Mac, then enter the code it shows.")
                .named("no_pairing_code");
        },
        maxCodeBodyBytes);
}

} // namespace quorvel
