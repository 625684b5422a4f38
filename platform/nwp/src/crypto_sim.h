// Host-side control of the simulated NWP's crypto engines: the device-unique secret behind key
// wrapping, whether wrapping is offered, and the TRNG's behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace nwp {

struct CryptoOptions {
    // What makes this NWP's wrapped keys its own. Every device of the default world shares it.
    std::array<uint8_t, 32> device_secret = {0x4f, 0x73, 0x74, 0x72, 0x65, 0x6c, 0x20, 0x73,
                                             0x69, 0x6d, 0x20, 0x4e, 0x57, 0x50, 0x20, 0x31,
                                             0x9d, 0x21, 0x5a, 0xc4, 0x7e, 0x03, 0xb8, 0x66,
                                             0xf1, 0x2a, 0x90, 0x4b, 0x3c, 0xe7, 0x58, 0x0d};
    bool wrapping_available = true;
    // Every n-th draw reports a repetition once (0: never).
    uint32_t trng_repeat_every = 0;
    // The TRNG's entropy self-check fails (a broken noise source).
    bool trng_entropy_fails = false;
};

// Starts a device's crypto engines (the TRNG key is unprogrammed again).
void crypto_reset(const CryptoOptions& options = {});
// The next `count` draws report a repetition.
void crypto_trng_force_repeats(uint32_t count);
// The device's boot number, from its state directory: no two boots of a device draw the same
// random stream, while a run stays reproducible from the world and the state it starts from. Not
// changed by crypto_reset.
void crypto_set_boot_number(uint64_t boot);
uint64_t crypto_boot_number();
uint32_t crypto_trng_draw_count();
// What the NWP would unwrap `blob` to under `iv` (for tests of the wrapping itself).
std::vector<uint8_t> crypto_unwrap(std::span<const uint8_t> blob, std::span<const uint8_t, 16> iv);

}  // namespace nwp
