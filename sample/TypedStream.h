#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::sample::TypedStream {

// The typedstream archive of an attributed string holding `text` as one run, as Messages stores it in
// message.attributedBody: the run carries the message-part attribute (part 0). `mutableClasses` archives
// NSMutableAttributedString and NSMutableString instead of their immutable forms.
std::vector<uint8_t> attributedString(std::string_view text, bool mutableClasses = false);

} // namespace quorvel::sample::TypedStream
