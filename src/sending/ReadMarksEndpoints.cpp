/*
 * Serves the read marks over HTTP: GET answers with the full list, POST decodes a batch, records
 * it and answers with the marks that changed. The handlers keep references to marks and events, so
 * both must outlive them.
 */
#include "sending/ReadMarksEndpoints.h"

#include "api/RequestBody.h"

namespace quorvel {

namespace {
constexpr const char* readMarkEvent = "read-mark";
} // namespace

void addReadMarksEndpoints(Router& router, ReadMarks& marks, EventBus& events, std::function<Date()> now) {
    router.add("GET", "read-marks", [&marks](const HTTPRequest&, const Router::Captures&) {
        return HTTPResponse::json(listResponse(marks.all()));
    });
    router.add(
        "POST", "read-marks",
        [&marks, &events, now](const HTTPRequest& request, const Router::Captures&) -> Result<HTTPResponse> {
            auto batch = decodeBody<ReadMarkBatch>(request);
            if (!batch)
                return batch.error();
            auto changed = marks.record(*batch, now());
            if (!changed)
                return changed.error();
            // Reached only once the marks are stored; a report that advanced nothing sends no
            // event.
            for (const auto& mark : *changed)
                events.send(readMarkEvent, mark.toJSON());
            return HTTPResponse::json(listResponse(*changed));
        });
}

} // namespace quorvel
