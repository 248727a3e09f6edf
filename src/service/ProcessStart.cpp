#include "service/ProcessStart.h"

#include "base/Log.h"
#include "platform/ResourceLimits.h"
#include "settings/SettingsRefusal.h"
#include "settings/SupportDirectoryMigration.h"

namespace quorvel {

std::unique_ptr<Config> startServingProcess(const RefusalAlert& refuse) {
    if (auto limit = platform::raiseDescriptorLimit(); !limit)
        Log::write("%@", {limit.error().description()});
    // A move that failed is logged there; the old folder stays for the next start to try again.
    (void)SupportDirectoryMigration::run();
    auto config = std::make_unique<Config>(Config::resolveSupportDirectory());
    if (const auto& failure = config->loadFailure()) {
        SettingsRefusal::report(*failure);
        if (refuse)
            refuse(*failure);
        return nullptr;
    }
    return config;
}

} // namespace quorvel
