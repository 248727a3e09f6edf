/*
 * Follows a failure from the internal Error to the APIError a client sees and on to the HTTP
 * response. The kind gives a general status and code; a name replaces the code and, for some
 * names, the status as well. The last test covers the step before, where an errno value selects
 * the kind.
 */
#include "http/APIError.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(APIError, AFailureGetsItsStatusFromItsKindAndItsCodeFromItsName) {
    struct Case {
        Error failure;
        int status;
        const char* error;
    };
    // A name can move the status: "rate_limited" turns the 403 of a refusal into 429, and
    // "image_too_large" turns 400 into 422, while "full_disk_access_required" stays at 403.
    // Unavailable and storage failures look alike to the client except for the detail.
    const Case cases[] = {
        {Error::badInput("nothing to send"), 400, "bad_request"},
        {Error::notFound("chat x"), 404, "not_found"},
        {Error::refused("sending is off"), 403, "forbidden"},
        {Error::unavailable("Messages is not running"), 500, "internal_error"},
        {Error::storage("disk full"), 500, "internal_error"},
        {Error::refused("no access").named("full_disk_access_required"), 403, "full_disk_access_required"},
        {Error::refused("slow down").named("rate_limited").retryingAfter(30), 429, "rate_limited"},
        {Error::badInput("too big").named("image_too_large"), 422, "image_too_large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.description());
        APIError api = APIError::from(c.failure);
        EXPECT_EQ(api.code(), c.status);
        EXPECT_EQ(api.error(), c.error);
        EXPECT_EQ(api.detail(), c.failure.description());
        EXPECT_EQ(api.retryAfter(), c.failure.retryAfter());
    }
    HTTPResponse limited =
        errorResponse(APIError::from(Error::refused("x").named("rate_limited").retryingAfter(7)));
    EXPECT_EQ(limited.headers["Retry-After"], "7");
}

TEST(APIError, TheSystemsCodeGivesTheKindOfAnUnnamedFailure) {
    EXPECT_EQ(Error::fromErrno(ENOENT, "Could not read a").kind(), Error::Kind::notFound);
    EXPECT_EQ(Error::fromErrno(EACCES, "Could not read a").kind(), Error::Kind::refused);
    EXPECT_EQ(Error::fromErrno(ENOSPC, "Could not write a").kind(), Error::Kind::storage);
    EXPECT_EQ(Error::fromErrno(EAGAIN, "Could not start b").kind(), Error::Kind::unavailable);
    // Without an errno value or a chosen kind, a failure counts as unavailable.
    EXPECT_EQ(Error("no code").kind(), Error::Kind::unavailable);
}

} // namespace
} // namespace quorvel
