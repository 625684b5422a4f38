// Labels, locales and calendar types of the device (the User Label, Fixed Label and Localization
// clusters), kept through a persistent storage delegate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/support/Span.h"

namespace chip::DeviceLayer {

// Each enumerator has a fixed number (kBuddhist 0 through kTaiwanese 11); implementations hand
// these values out through IterateSupportedCalendarTypes.
enum class CalendarTypeEnum : uint8_t {
    kBuddhist = 0,
    kChinese = 1,
    kCoptic = 2,
    kEthiopian = 3,
    kGregorian = 4,
    kHebrew = 5,
    kIndian = 6,
    kIslamic = 7,
    kJapanese = 8,
    kKorean = 9,
    kPersian = 10,
    kTaiwanese = 11,
};

class DeviceInfoProvider {
  public:
    // Upper bounds in characters for a label's name and value; the active locale allows up to 35.
    static constexpr size_t kMaxLabelNameLength = 16;
    static constexpr size_t kMaxLabelValueLength = 16;
    static constexpr size_t kMaxActiveLocaleLength = 35;

    // Both members are spans, so a label only views characters held elsewhere; user labels share
    // the same shape.
    struct FixedLabelType {
        CharSpan label;
        CharSpan value;
    };
    using UserLabelType = FixedLabelType;

    // A caller reads Count, takes items with Next until it returns false, then calls Release; what
    // Release frees is left to the implementation.
    template <typename T>
    class Iterator {
      public:
        virtual ~Iterator() = default;
        virtual size_t Count() = 0;
        virtual bool Next(T& item) = 0;
        virtual void Release() = 0;
    };
    using FixedLabelIterator = Iterator<FixedLabelType>;
    using UserLabelIterator = Iterator<UserLabelType>;
    using SupportedLocalesIterator = Iterator<CharSpan>;
    using SupportedCalendarTypesIterator = Iterator<CalendarTypeEnum>;

    DeviceInfoProvider() = default;
    DeviceInfoProvider(const DeviceInfoProvider&) = delete;
    DeviceInfoProvider& operator=(const DeviceInfoProvider&) = delete;

    // Only the pointer is kept; mStorage stays null until this is called, and subclasses reach
    // storage through it.
    void SetStorageDelegate(PersistentStorageDelegate* storage) { mStorage = storage; }

    // Replaces the endpoint's user labels: each entry, then the count; entries beyond the new
    // count are deleted.
    CHIP_ERROR SetUserLabelList(EndpointId endpoint, Span<const UserLabelType> labels);
    CHIP_ERROR ClearUserLabelList(EndpointId endpoint);
    CHIP_ERROR AppendUserLabel(EndpointId endpoint, const UserLabelType& label);

    virtual FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) = 0;
    virtual UserLabelIterator* IterateUserLabel(EndpointId endpoint) = 0;
    virtual SupportedLocalesIterator* IterateSupportedLocales() = 0;
    virtual SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() = 0;

  protected:
    // Per-index primitives that a subclass supplies over its storage. For example, replacing five
    // labels with three through SetUserLabelList writes indexes 0 to 2, sets the length to 3, then
    // deletes indexes 3 and 4.
    virtual CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index,
                                      const UserLabelType& label) = 0;
    virtual CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) = 0;
    virtual CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t length) = 0;
    virtual CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& length) = 0;

  public:
    virtual ~DeviceInfoProvider() = default;

  protected:
    PersistentStorageDelegate* mStorage = nullptr;
};

// Process-wide provider: the getter returns whatever pointer the setter last stored.
DeviceInfoProvider* GetDeviceInfoProvider();
void SetDeviceInfoProvider(DeviceInfoProvider* provider);

}  // namespace chip::DeviceLayer
