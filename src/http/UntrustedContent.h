#pragma once

#include "http/HTTPResponse.h"

#include <string_view>

namespace quorvel::UntrustedContent {

// The policy of an answer whose bytes someone else wrote: no script, no plug-in, no form, and an origin of
// its own even when the browser shows it, so that nothing in it can read what the agent's pages hold;
// pictures, sound and video still show.
inline constexpr std::string_view contentSecurityPolicy =
    "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'";

// Whether a browser may show a type in place: pictures (but SVG, which can hold script), sound, video and
// plain text. Every other type is offered as a download.
bool showsInPlace(std::string_view contentType);

// Makes an answer that carries someone else's file safe to open in the agent's origin: the browser takes its
// type as given (nosniff), shows it under the sandbox above, and downloads every type it should not show.
void confine(HTTPResponse& response);

} // namespace quorvel::UntrustedContent
