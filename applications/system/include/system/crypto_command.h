// The `crypto` command: provisioning and inspection of the key store. Every sub-command ends its
// output with "RET: 0" or "RET: 1".
//
// Secret key material never leaves through `read`: it shows the data of public keys, CSRs and
// certificates only. `dump` copies the raw region, which is its purpose (as the backup channel).
#pragma once

struct PipeSide;
struct TekoString;

void crypto_command(PipeSide* pipe, TekoString* args, void* context);
