// A fresh device for key-store and crypto tests: erased NWP flash, an empty object store, the
// storage service started.
#pragma once

#include <functional>

#include "crypto_sim.h"
#include "flash_sim.h"
#include "nvm/nvm.h"
#include "nvm3_sim.h"
#include "teko/core/record.h"
#include "teko/testing/harness.h"

namespace keys_test {

inline teko::testing::FirmwareRun run_on_fresh_device(const std::function<void()>& body,
                                                      const nwp::CryptoOptions& crypto = {}) {
    nwp::flash_reset("");
    nwp::nvm3_reset("");
    nwp::crypto_reset(crypto);
    return teko::testing::run_in_thread([&body] {
        static int nwp_up = 0;
        teko_record_create("wifi", &nwp_up);
        nvm_on_system_start();
        body();
    });
}

}  // namespace keys_test
