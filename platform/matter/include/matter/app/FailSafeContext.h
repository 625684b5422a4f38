// The commissioning fail-safe: armed by a commissioner, it rolls a commissioning attempt back
// unless commissioning completes before it expires.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/system/SystemClock.h"
#include "matter/system/SystemLayer.h"

namespace chip::app {

class FailSafeContext {
  public:
    // Arms (or re-arms) the fail-safe for `expiry`; persists the armed flag.
    CHIP_ERROR ArmFailSafe(FabricIndex accessingFabricIndex, System::Clock::Seconds16 expiry);
    // Ends it without rollback (commissioning completed).
    void DisarmFailSafe();
    // Expires it at once (as if its timer had run out).
    void ForceFailSafeTimerExpiry();
    bool IsFailSafeArmed() const { return mFailSafeArmed; }
    bool IsFailSafeArmed(FabricIndex accessingFabricIndex) const {
        return mFailSafeArmed && mFabricIndex == accessingFabricIndex;
    }
    FabricIndex GetFabricIndex() const { return mFabricIndex; }
    void SetAddNocCommandInvoked(FabricIndex fabricIndex) {
        mAddNocCommandHasBeenInvoked = true;
        mFabricIndex = fabricIndex;
    }
    bool AddNocCommandHasBeenInvoked() const { return mAddNocCommandHasBeenInvoked; }

  private:
    static void HandleArmFailSafeTimer(System::Layer* layer, void* appState);
    void FailSafeTimerExpired();

    bool mFailSafeArmed = false;
    bool mAddNocCommandHasBeenInvoked = false;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
};

}  // namespace chip::app
