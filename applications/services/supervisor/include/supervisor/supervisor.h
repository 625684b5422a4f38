// The supervisor: checks once a second that subsystems inside the NWP still work (the device's
// TLS key still signs) and stops the system when the checks keep failing.
#pragma once

#include <cstddef>
#include <cstdint>

struct SupervisorPolledHealthCheck {
    const char* name;
    bool (*handler)();  // true when healthy
};

extern const SupervisorPolledHealthCheck supervisor_polled_health_checks[];
extern const size_t supervisor_polled_health_checks_count;

// Service entry: runs the supervisor's event loop for ever.
int32_t supervisor_srv(void* arg);

// The "TlsCrypto" check: the TLS device key (EcdsaPriv256, id 0x11, partition Main) signs; no key
// provisioned yet counts as healthy.
bool supervisor_tls_crypto_check();
