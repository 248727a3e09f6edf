#pragma once

#include "base/JSONCoding.h"
#include "base/Result.h"
#include "http/HTTPRequest.h"

#include <string>

namespace quorvel {

// The detail of a request body that does not decode begins with this; the decoder's description follows.
inline constexpr const char* unparsableBodyPrefix = "could not parse JSON body: ";

// The failure of a body the decoder refused: the client's mistake, in the decoder's words.
Error unparsableBody(const JSONCoding::DecodingError& error);

// A request's JSON body as the record `T` (through `T::fromJSON`), decoded with the shared decoder; a body
// that is not JSON or not the record fails as bad input, with the decoder's description.
template <class T> Result<T> decodeBody(const HTTPRequest& request) {
    try {
        return T::fromJSON(JSONCoding::decode(request.body));
    } catch (const JSONCoding::DecodingError& error) {
        return unparsableBody(error);
    }
}

} // namespace quorvel
