#include "platform/BonjourAdvertiser.h"

namespace quorvel::platform {

namespace {
// Advertising through DNS-SD (the same API on both systems) arrives with local-network discovery;
// until then nothing is sent.
class SilentAdvertiser : public BonjourAdvertiser {};
} // namespace

std::unique_ptr<BonjourAdvertiser> BonjourAdvertiser::advertise(const Service&) {
    return std::make_unique<SilentAdvertiser>();
}

} // namespace quorvel::platform
