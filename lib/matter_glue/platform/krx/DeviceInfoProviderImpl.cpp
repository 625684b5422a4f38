/*
 * Serves device-info data: user labels kept in persistent key-value storage, fixed lists of
 * locales and calendar types, and an empty fixed-label list. Each endpoint's label count lives
 * under one key, and each label under a per-index key as a TLV structure of label and value
 * strings. SetUserLabelAt and SetUserLabelLength write these keys. The user-label iterator reads
 * the count once when created, then one entry per Next. Each iterator is heap-allocated by its
 * Iterate call and deleted by its own Release, and the storage-backed calls fail while no storage
 * is attached.
 */
#include "krx/DeviceInfoProviderImpl.h"

#include <cstdio>
#include <cstring>

#include "matter/core/TLV.h"
#include "matter/support/CHIPMem.h"
#include "matter/support/CodeUtils.h"

namespace chip::DeviceLayer {
namespace {

constexpr size_t kKeyNameSize = 33;
constexpr const char* kSupportedLocales[] = {"en-US", "zh-CN", "ru-RU"};
constexpr size_t kLocaleBufferSize = 36;

// Key names live in a small buffer that is wiped after use.
class KeyName {
  public:
    // Builds the count key for an endpoint; for example, endpoint 0x1A gives "g/userlbl/1a".
    KeyName(EndpointId endpoint) { std::snprintf(mName, sizeof(mName), "g/userlbl/%x", endpoint); }
    // Builds the key for one label; for example, endpoint 1 and index 10 give "g/userlbl/1/a".
    // snprintf cuts a name that would not fit rather than writing past the 33-byte buffer.
    KeyName(EndpointId endpoint, size_t index) {
        std::snprintf(mName, sizeof(mName), "g/userlbl/%x/%lx", endpoint,
                      static_cast<unsigned long>(index));
    }
    ~KeyName() { std::memset(mName, 0, sizeof(mName)); }
    const char* c_str() const { return mName; }

  private:
    char mName[kKeyNameSize] = {};
};

class UserLabelIteratorImpl final : public DeviceInfoProvider::UserLabelIterator {
  public:
    // Reads the stored count once. If it cannot be read (no storage or no count yet), the iterator
    // reports zero labels and yields none.
    UserLabelIteratorImpl(DeviceInfoProviderImpl& provider, EndpointId endpoint)
        : mProvider(provider), mEndpoint(endpoint) {
        size_t total = 0;
        if (mProvider.GetUserLabelLength(mEndpoint, total) == CHIP_NO_ERROR) {
            mTotal = total;
        }
    }
    size_t Count() override { return mTotal; }
    // Reads and decodes entry mIndex on each call. A failed read or decode returns false without
    // advancing, so iteration ends there even if later entries exist. The spans handed out point
    // into this iterator's own buffers, which the next call overwrites.
    bool Next(DeviceInfoProvider::UserLabelType& output) override {
        if (mIndex >= mTotal || mProvider.Storage() == nullptr) {
            return false;
        }
        uint8_t buffer[DeviceInfoProviderImpl::kUserLabelTLVMaxSize] = {};
        uint16_t size = sizeof(buffer);
        KeyName key(mEndpoint, mIndex);
        if (mProvider.Storage()->SyncGetKeyValue(key.c_str(), buffer, size) != CHIP_NO_ERROR ||
            Decode(buffer, size) != CHIP_NO_ERROR) {
            return false;
        }
        output.label = CharSpanFromCString(mLabel);
        output.value = CharSpanFromCString(mValue);
        ++mIndex;
        return true;
    }
    void Release() override { Platform::Delete(this); }

  private:
    // Copies at most 16 characters of a text element.
    static CHIP_ERROR CopyText(TLV::TLVReader& reader, char* out, size_t out_size) {
        CharSpan text;
        ReturnErrorOnFailure(reader.Get(text));
        // Keeps only what fits with its NUL; with a 17-byte buffer, a 20-character label keeps 16
        // characters. out_size must be at least 1.
        const size_t length = text.size() < out_size - 1 ? text.size() : out_size - 1;
        std::memcpy(out, text.data(), length);
        out[length] = '\0';
        return CHIP_NO_ERROR;
    }

    // Accepts only an anonymous structure holding a tag-0 string, then a tag-1 string, and nothing
    // more, which is the shape SetUserLabelAt writes. Any other layout returns the reader's error.
    CHIP_ERROR Decode(const uint8_t* data, size_t size) {
        TLV::TLVReader reader;
        reader.Init(data, size);
        TLV::TLVType outer;
        ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
        ReturnErrorOnFailure(reader.EnterContainer(outer));
        ReturnErrorOnFailure(reader.Next(TLV::kTLVType_UTF8String, TLV::ContextTag(0)));
        ReturnErrorOnFailure(CopyText(reader, mLabel, sizeof(mLabel)));
        ReturnErrorOnFailure(reader.Next(TLV::kTLVType_UTF8String, TLV::ContextTag(1)));
        ReturnErrorOnFailure(CopyText(reader, mValue, sizeof(mValue)));
        ReturnErrorOnFailure(reader.VerifyEndOfContainer());
        return reader.ExitContainer(outer);
    }

    DeviceInfoProviderImpl& mProvider;
    EndpointId mEndpoint;
    size_t mIndex = 0;
    size_t mTotal = 0;
    char mLabel[DeviceInfoProvider::kMaxLabelNameLength + 1] = {};
    char mValue[DeviceInfoProvider::kMaxLabelValueLength + 1] = {};
};

class FixedLabelIteratorImpl final : public DeviceInfoProvider::FixedLabelIterator {
  public:
    // No fixed labels are offered on any endpoint.
    size_t Count() override { return 0; }
    bool Next(DeviceInfoProvider::FixedLabelType& /*output*/) override { return false; }
    void Release() override { Platform::Delete(this); }
};

class SupportedLocalesIteratorImpl final : public DeviceInfoProvider::SupportedLocalesIterator {
  public:
    size_t Count() override { return ArraySize(kSupportedLocales); }
    // Copies each locale into mBuffer, so the span handed out stays valid until the next call. A
    // locale of 36 or more characters would end the iteration early.
    bool Next(CharSpan& output) override {
        if (mIndex >= ArraySize(kSupportedLocales)) {
            return false;
        }
        const char* locale = kSupportedLocales[mIndex];
        const size_t length = std::strlen(locale);
        if (length >= kLocaleBufferSize) {
            return false;
        }
        std::memcpy(mBuffer, locale, length + 1);
        output = CharSpan(mBuffer, length);
        ++mIndex;
        return true;
    }
    void Release() override { Platform::Delete(this); }

  private:
    size_t mIndex = 0;
    char mBuffer[kLocaleBufferSize] = {};
};

class SupportedCalendarTypesIteratorImpl final
    : public DeviceInfoProvider::SupportedCalendarTypesIterator {
  public:
    size_t Count() override { return 1; }
    bool Next(CalendarTypeEnum& output) override {
        if (mDone) {
            return false;
        }
        // Gregorian is the only calendar, yielded once.
        output = CalendarTypeEnum::kGregorian;
        mDone = true;
        return true;
    }
    void Release() override { Platform::Delete(this); }

  private:
    bool mDone = false;
};

}  // namespace

// One shared instance, built on first use and returned by every later call.
DeviceInfoProviderImpl& DeviceInfoProviderImpl::GetDefaultInstance() {
    static DeviceInfoProviderImpl instance;
    return instance;
}

DeviceInfoProvider* KRX::GetDeviceInfoProvider() {
    return &DeviceInfoProviderImpl::GetDefaultInstance();
}

DeviceInfoProvider::FixedLabelIterator* DeviceInfoProviderImpl::IterateFixedLabel(
    EndpointId /*endpoint*/) {
    // The caller owns the returned iterator and must call its Release.
    return Platform::New<FixedLabelIteratorImpl>();
}

DeviceInfoProvider::UserLabelIterator* DeviceInfoProviderImpl::IterateUserLabel(
    EndpointId endpoint) {
    return Platform::New<UserLabelIteratorImpl>(*this, endpoint);
}

DeviceInfoProvider::SupportedLocalesIterator* DeviceInfoProviderImpl::IterateSupportedLocales() {
    return Platform::New<SupportedLocalesIteratorImpl>();
}

DeviceInfoProvider::SupportedCalendarTypesIterator*
DeviceInfoProviderImpl::IterateSupportedCalendarTypes() {
    return Platform::New<SupportedCalendarTypesIteratorImpl>();
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelLength(EndpointId endpoint, size_t length) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    const auto count = static_cast<uint32_t>(length);
    KeyName key(endpoint);
    // Stores the count as a 4-byte value, the size GetUserLabelLength reads back.
    return mStorage->SyncSetKeyValue(key.c_str(), &count, sizeof(count));
}

CHIP_ERROR DeviceInfoProviderImpl::GetUserLabelLength(EndpointId endpoint, size_t& length) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    uint32_t count = 0;
    uint16_t size = sizeof(count);
    KeyName key(endpoint);
    // A missing key returns the storage error and leaves length unchanged.
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(key.c_str(), &count, size));
    length = count;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelAt(EndpointId endpoint, size_t index,
                                                  const UserLabelType& label) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(index <= UINT32_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t buffer[kUserLabelTLVMaxSize] = {};
    TLV::TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    TLV::TLVType outer;
    // Writes the structure Decode expects: context tag 0 for the label and tag 1 for the value.
    // Strings too long for kUserLabelTLVMaxSize make the writer fail, and then nothing is stored.
    ReturnErrorOnFailure(
        writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(
        writer.PutString(TLV::ContextTag(0), label.label.data(), label.label.size()));
    ReturnErrorOnFailure(
        writer.PutString(TLV::ContextTag(1), label.value.data(), label.value.size()));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    KeyName key(endpoint, index);
    return mStorage->SyncSetKeyValue(key.c_str(), buffer,
                                     static_cast<uint16_t>(writer.GetLengthWritten()));
}

// Removes only this entry; the stored count is not changed. The user-label iterator stops at the
// first index it cannot read.
CHIP_ERROR DeviceInfoProviderImpl::DeleteUserLabelAt(EndpointId endpoint, size_t index) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    KeyName key(endpoint, index);
    return mStorage->SyncDeleteKeyValue(key.c_str());
}

}  // namespace chip::DeviceLayer
