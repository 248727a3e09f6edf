/*
 * Keeps the simulator's settings as a single JSON object, with load and encode agreeing on the
 * keys. Loading never reports bad content: it falls back to the defaults.
 */
#include "SimulatorState.h"

#include "base/JSONCoding.h"
#include "platform/Files.h"

namespace quorvel::sim {

SimulatorState SimulatorState::load(const std::string& path) {
    SimulatorState state;
    auto bytes = platform::readFile(path);
    if (!bytes)
        return state;
    try {
        JSONFields fields(JSONCoding::decode(*bytes));
        state.running = fields.optionalBool("running").value_or(false);
        state.launchFails = fields.optionalBool("launchFails").value_or(false);
        state.automation = fields.optionalString("automation").value_or("granted");
        // The number is required: a failure without one throws, and the whole file then counts as
        // unreadable, including its other settings.
        if (const Json* failure = fields.value("failure")) {
            JSONFields f(*failure);
            state.failure = Failure{f.requiredInt("number"), f.optionalString("message").value_or("")};
        }
    } catch (const std::exception&) {
        // A new object is returned because state may already hold fields read before the
        // exception.
        return SimulatorState{};
    }
    return state;
}

std::string SimulatorState::encode() const {
    JSONObject object;
    object.set("running", running).set("launchFails", launchFails).set("automation", automation);
    // The key is left out when no failure is set, which load reads back as none.
    if (failure)
        object.setJSON("failure",
                       JSONObject().set("number", failure->number).set("message", failure->message).json());
    return JSONCoding::encode(object.json()) + "\n";
}

bool SimulatorState::save(const std::string& path) const {
    // Mode 0600 limits the file to its owner.
    return platform::writeFileAtomically(path, encode(), 0600).ok();
}

} // namespace quorvel::sim
