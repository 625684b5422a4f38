// WriteRequest to WriteResponse: each attribute is written through attribute access and answered
// with its own status.
#pragma once

#include "app/im_protocol.h"

namespace matter_net::interaction_model {

struct WriteOutcome {
    Status status = Status::Success;  // not Success: answer a StatusResponse with it
    bool moreChunks = false;          // the client sends further WriteRequests on the exchange
    bool suppressed = false;          // the client wants no WriteResponse
};

// `timed` says a TimedRequest came first; `response` receives the WriteResponse.
WriteOutcome HandleWriteRequest(chip::ByteSpan request, bool timed,
                                chip::MutableByteSpan& response);

}  // namespace matter_net::interaction_model
