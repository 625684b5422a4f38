// `ostrel tls connect HOST:PORT`: a TLS client with the device's certificate whose signature the
// co-processor makes.
#pragma once

#include "command_context.h"

namespace ostrel::tool {

void add_tls_connect_command(CLI::App& tls_group, CommandContext& context);

}  // namespace ostrel::tool
