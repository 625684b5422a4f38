// `ostrel keys` (the CryptoBackup channel) and `ostrel tls` (the TlsCrypto channel).
#pragma once

#include "command_context.h"

namespace ostrel::tool {

// backup FILE, restore FILE, wipe, verify FILE.
void add_keys_commands(CLI::App& app, CommandContext& context);
// cert, sign.
void add_tls_commands(CLI::App& app, CommandContext& context);

}  // namespace ostrel::tool
