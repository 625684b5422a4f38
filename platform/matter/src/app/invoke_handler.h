// InvokeRequest to InvokeResponse: the command goes through the firmware's command dispatch as
// an in-process invoke does; its status or response fields travel back.
#pragma once

#include "app/im_protocol.h"
#include "transport/session.h"

namespace matter_net::interaction_model {

// Commands that only a timed invoke may carry.
bool CommandNeedsTimedInvoke(const chip::app::ConcreteCommandPath& path);

// Success: `response` holds the InvokeResponse (empty when the client suppressed it). Any other
// status is the one to send in a StatusResponse. `timed` says a TimedRequest came first.
// `session` is the secure session the request came on.
Status HandleInvokeRequest(chip::ByteSpan request, bool timed, const SecureSession& session,
                           chip::MutableByteSpan& response);

}  // namespace matter_net::interaction_model
