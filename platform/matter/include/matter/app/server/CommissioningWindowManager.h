// The commissioning window: while it is open, a commissioner that knows the passcode may
// establish a PASE session and commission the device. It closes when commissioning completes or
// its time runs out.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/system/SystemClock.h"
#include "matter/system/SystemLayer.h"

namespace chip {

enum class CommissioningWindowAdvertisement : uint8_t {
    kAllSupported = 0,
    kDnssdOnly = 1,
};

namespace app::Clusters::AdministratorCommissioning {
enum class CommissioningWindowStatusEnum : uint8_t {
    kWindowNotOpen = 0,
    kEnhancedWindowOpen = 1,
    kBasicWindowOpen = 2,
};
}  // namespace app::Clusters::AdministratorCommissioning

class Server;

class CommissioningWindowManager {
  public:
    static constexpr System::Clock::Seconds32 MaxCommissioningTimeout() {
        return System::Clock::Seconds32(15 * 60);
    }
    static constexpr System::Clock::Seconds32 MinCommissioningTimeout() {
        return System::Clock::Seconds32(3 * 60);
    }

    void SetServer(Server* server) { mServer = server; }

    // Opens the window for `timeout` (at most 900 s); the discriminator and passcode of the
    // commissionable data provider apply.
    CHIP_ERROR OpenBasicCommissioningWindow(
        System::Clock::Seconds32 commissioningTimeout = MaxCommissioningTimeout(),
        CommissioningWindowAdvertisement advertisementMode =
            CommissioningWindowAdvertisement::kAllSupported);
    // An administrator's window for another commissioner: its own discriminator and the SPAKE2+
    // verifier (w0 || L), salt and iteration count the administrator made from a new passcode.
    struct EnhancedWindow {
        uint8_t verifier[97] = {};
        uint16_t discriminator = 0;
        uint32_t iterations = 0;
        uint8_t salt[32] = {};
        size_t saltLength = 0;
        FabricIndex fabricIndex = kUndefinedFabricIndex;
        uint16_t vendorId = 0;
    };
    CHIP_ERROR OpenEnhancedCommissioningWindow(System::Clock::Seconds32 commissioningTimeout,
                                               const EnhancedWindow& window);
    // The open enhanced window's parameters, or nullptr (no window, or a basic one).
    const EnhancedWindow* GetEnhancedWindow() const;
    void CloseCommissioningWindow();
    bool IsCommissioningWindowOpen() const {
        return mWindowStatus != app::Clusters::AdministratorCommissioning::
                                    CommissioningWindowStatusEnum::kWindowNotOpen;
    }
    app::Clusters::AdministratorCommissioning::CommissioningWindowStatusEnum
    CommissioningWindowStatusForCluster() const {
        return mWindowStatus;
    }
    // Time left of the open window (zero when closed).
    System::Clock::Timeout GetRemainingTime() const;

    // Session events of the commissioning flow.
    // A commissioner proves it knows the passcode: its SPAKE2+ verifier, computed with the
    // provider's salt and iteration count, must equal the provider's. Then a PASE session exists
    // and kSecureSessionEstablished (PASE) is posted. A closed window: CHIP_ERROR_INCORRECT_STATE;
    // a wrong passcode: CHIP_ERROR_INVALID_PASE_PARAMETER (after kMaxFailedPaseAttempts in a row
    // the window closes).
    CHIP_ERROR EstablishPaseSession(uint32_t passcode);
    // The network's PASE responder reports its outcomes here: a session (its local id), or a
    // commissioner that proved a wrong passcode.
    void HandlePaseEstablished(uint16_t localSessionId);
    void HandlePaseFailed();
    bool HasPaseSession() const { return mPaseSessionActive; }
    static constexpr uint8_t kMaxFailedPaseAttempts = 20;
    void OnCommissioningComplete();
    void OnFailSafeExpired();

    // Passcode attempts that failed in a row while the window is open.
    uint8_t FailedPaseAttempts() const { return mFailedPaseAttempts; }

  private:
    static void HandleCommissioningWindowTimeout(System::Layer* layer, void* appState);
    void WindowTimedOut();
    void Cleanup();
    CHIP_ERROR OpenWindow(
        System::Clock::Seconds32 commissioningTimeout,
        app::Clusters::AdministratorCommissioning::CommissioningWindowStatusEnum status);

    Server* mServer = nullptr;
    app::Clusters::AdministratorCommissioning::CommissioningWindowStatusEnum mWindowStatus =
        app::Clusters::AdministratorCommissioning::CommissioningWindowStatusEnum::kWindowNotOpen;
    bool mPaseSessionActive = false;
    uint8_t mFailedPaseAttempts = 0;
    EnhancedWindow mEnhanced;
};

}  // namespace chip
