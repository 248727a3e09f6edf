/*
 * Joins the fixed prefix and the decoder's text into one bad-input error.
 */
#include "api/RequestBody.h"

namespace quorvel {

Error unparsableBody(const JSONCoding::DecodingError& error) {
    return Error::badInput(unparsableBodyPrefix + std::string(error.what()));
}

} // namespace quorvel
