/*
 * Only in the simulator build, this puts the platform singletons and module state back to their
 * freshly built form so a new simulated boot starts clean. Each object is built again with
 * placement new over its existing storage, and no destructor runs. After that, SilabsConfig, the
 * clock and the time-out state are reset in turn.
 */
#if OSTREL_TARGET_SIM
#include <new>

#include "krx/ConfigurationManagerImpl.h"
#include "krx/ConnectivityManagerImpl.h"
#include "krx/CryptoStorage.h"
#include "krx/DeviceInfoProviderImpl.h"
#include "krx/KeyValueStoreManagerImpl.h"
#include "krx/PlatformManagerImpl.h"
#include "krx/SilabsConfig.h"
#include "krx/SystemLayerImplTeko.h"

namespace chip::System::Clock {
// Forward declaration, so the reset below can call it without a header.
void ResetClockForBoot();
}

namespace chip::DeviceLayer {

// The objects are rebuilt in place: what they pointed to lived on the previous boot's heap.
void ResetPlatformForBoot() {
    // sInstance is reached directly as a static member; the other objects are reached through
    // accessors, and the configuration and connectivity accessors return function-local statics.
    new (&PlatformManagerImpl::sInstance) PlatformManagerImpl();
    new (&System::SystemLayerImpl()) System::LayerImplTeko();
    new (&PersistedStorage::KeyValueStoreMgrImpl()) PersistedStorage::KeyValueStoreManagerImpl();
    new (&ConfigurationManagerImpl::GetDefaultInstance()) ConfigurationManagerImpl();
    new (&ConnectivityManagerImpl::GetDefaultInstance()) ConnectivityManagerImpl();
    new (&DeviceInfoProviderImpl::GetDefaultInstance()) DeviceInfoProviderImpl();
    // These two accessors already return pointers, so no address-of is taken.
    new (KRX::GetDeviceInstanceInfoProvider()) KRX::DeviceInstanceInfoProviderImpl();
    new (Credentials::KRX::GetDeviceAttestationCredentialsProvider())
        Credentials::KRX::KRXDACProvider();
    // State that is not an object is reset only after every object has been rebuilt.
    Internal::SilabsConfig::ResetForBoot();
    System::Clock::ResetClockForBoot();
    ResetTimeOutStateForBoot();
}

}  // namespace chip::DeviceLayer
#endif
