#pragma once

#include "api/EventBus.h"
#include "api/Router.h"
#include "sending/ReadMarks.h"

#include <functional>

namespace quorvel {

// GET read-marks lists the marks; POST read-marks records a report and announces each advanced mark as a
// "read-mark" event. `now` is the agent's clock.
void addReadMarksEndpoints(Router& router, ReadMarks& marks, EventBus& events, std::function<Date()> now);

} // namespace quorvel
