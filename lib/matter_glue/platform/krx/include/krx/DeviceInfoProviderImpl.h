// User labels kept in the key-value store, the supported locales and calendar types.
#pragma once

#include "matter/platform/DeviceInfoProvider.h"

namespace chip::DeviceLayer {

class DeviceInfoProviderImpl final : public DeviceInfoProvider {
  public:
    static constexpr size_t kUserLabelTLVMaxSize = 42;

    static DeviceInfoProviderImpl& GetDefaultInstance();

    FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) override;
    UserLabelIterator* IterateUserLabel(EndpointId endpoint) override;
    SupportedLocalesIterator* IterateSupportedLocales() override;
    SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() override;

    // Public for the tests of the stored form; the stack reaches them through the base.
    CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index,
                              const UserLabelType& label) override;
    CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) override;
    CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t length) override;
    CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& length) override;

    PersistentStorageDelegate* Storage() const { return mStorage; }
};

namespace KRX {
DeviceInfoProvider* GetDeviceInfoProvider();
}  // namespace KRX

}  // namespace chip::DeviceLayer
