// The Matter service ("MatterSrv"): runs the Matter stack of the on/off device and talks to the
// main processor on the Intercom channel Matter (8) with the frames of matter_protocol.h.
#pragma once

#include <cstdint>

#include "matter/matter_protocol.h"

struct MatterSrv;

// The service thread's entry; runs the Matter event loop and never returns.
int32_t matter_srv(void* arg);

// The Intercom receive callback of channel 8 (`context` is the service).
void matter_handle_frame(const void* data, size_t size, void* context);
// Sends one 538-byte frame, waiting for the link as long as it takes.
void matter_send_frame(MatterSrv* matter, const MatterIntercomFrame* frame);
// Asks the stack to restart DNS-SD advertising; a failed post stops the system.
void matter_restart_dnssd();
