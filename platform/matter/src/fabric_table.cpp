// The fabric table: up to five fabrics, each kept under "f/<index>/m" as a TLV structure, with
// the list of indices under "g/fidx".
#include <cstdio>
#include <cstring>

#include "matter/core/TLV.h"
#include "matter/credentials/FabricTable.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"

namespace chip {
namespace {

// Holds the index list structure: the array of fabric indices under tag 0 and the next index to
// hand out under tag 1.
constexpr char kIndexListKey[] = "g/fidx";
// Context tags inside each fabric's structure. LoadFabric reads the fields by position, so
// StoreFabric must write them in this order.
constexpr uint8_t kFieldFabricId = 0;
constexpr uint8_t kFieldNodeId = 1;
constexpr uint8_t kFieldVendorId = 2;
constexpr uint8_t kFieldLabel = 3;
constexpr uint8_t kFieldRootKey = 4;
// These two tags belong to the index list structure, not to a fabric's structure.
constexpr uint8_t kFieldNextIndex = 1;
constexpr uint8_t kFieldIndices = 0;
constexpr size_t kMetadataBufferSize = 160;

// The storage key for a fabric: the index in lowercase hexadecimal, so index 10 gives "f/a/m".
struct MetadataKey {
    explicit MetadataKey(FabricIndex index) {
        std::snprintf(text, sizeof(text), "f/%x/m", static_cast<unsigned>(index));
    }
    char text[PersistentStorageDelegate::kKeyLengthMax + 1];
};

// Wraps from the highest valid index back to the lowest.
FabricIndex next_index_after(FabricIndex index) {
    return index >= kMaxValidFabricIndex ? kMinValidFabricIndex
                                         : static_cast<FabricIndex>(index + 1);
}

}  // namespace

CHIP_ERROR FabricTable::Init(PersistentStorageDelegate* storage) {
    VerifyOrReturnError(storage != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mStorage = storage;
    mFabricCount = 0;
    mNextAvailableFabricIndex = kMinValidFabricIndex;
    // Clears every slot first so that nothing from an earlier Init stays behind.
    for (FabricInfo& fabric : mStates) {
        fabric = FabricInfo();
    }
    FabricIndex indices[kMaxFabrics];
    size_t count = 0;
    const CHIP_ERROR err = LoadIndexList(indices, count);
    // A missing list means a device that was never commissioned, which is not an error.
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
        return CHIP_NO_ERROR;  // a device without fabrics
    }
    ReturnErrorOnFailure(err);
    for (size_t i = 0; i < count; ++i) {
        // Loaded fabrics fill slots from the front; a fabric that fails to load leaves its slot
        // cleared and reused, and the next StoreIndexList drops its index because only initialized
        // slots are written.
        FabricInfo& slot = mStates[mFabricCount];
        if (LoadFabric(indices[i], slot) == CHIP_NO_ERROR) {
            ++mFabricCount;
        } else {
            ChipLogError(FabricProvisioning, "Fabric 0x%x could not be loaded; skipped",
                         static_cast<unsigned>(indices[i]));
            slot = FabricInfo();
        }
    }
    return CHIP_NO_ERROR;
}

void FabricTable::Shutdown() {
    mStorage = nullptr;
    mDelegates = nullptr;
}

CHIP_ERROR FabricTable::AddFabricDelegate(Delegate* delegate) {
    VerifyOrReturnError(delegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // Adding a delegate that is already listed does nothing, so it can't be notified twice.
    for (Delegate* it = mDelegates; it != nullptr; it = it->mNext) {
        if (it == delegate) {
            return CHIP_NO_ERROR;
        }
    }
    // Delegates are pushed at the head, so the newest one is notified first.
    delegate->mNext = mDelegates;
    mDelegates = delegate;
    return CHIP_NO_ERROR;
}

void FabricTable::RemoveFabricDelegate(Delegate* delegate) {
    // Walking a pointer to each link lets the head and inner nodes be unlinked the same way; a
    // delegate not in the list is ignored.
    Delegate** link = &mDelegates;
    while (*link != nullptr) {
        if (*link == delegate) {
            *link = delegate->mNext;
            delegate->mNext = nullptr;
            return;
        }
        link = &(*link)->mNext;
    }
}

const FabricInfo* FabricTable::FindFabricWithIndex(FabricIndex fabricIndex) const {
    for (const FabricInfo& fabric : mStates) {
        if (fabric.IsInitialized() && fabric.mFabricIndex == fabricIndex) {
            return &fabric;
        }
    }
    return nullptr;
}

// Unlike FindFabricWithIndex this also matches uninitialized slots, so
// FindSlot(kUndefinedFabricIndex) finds a free slot.
FabricInfo* FabricTable::FindSlot(FabricIndex fabricIndex) {
    for (FabricInfo& fabric : mStates) {
        if (fabric.mFabricIndex == fabricIndex) {
            return &fabric;
        }
    }
    return nullptr;
}

CHIP_ERROR FabricTable::AddNewFabric(const NewFabric& fabric, FabricIndex* outFabricIndex) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(fabric.label.size() <= FabricInfo::kFabricLabelMaxLengthInBytes,
                        CHIP_ERROR_INVALID_ARGUMENT);
    FabricInfo* slot = FindSlot(kUndefinedFabricIndex);
    // With no slot at kUndefinedFabricIndex the table is full.
    VerifyOrReturnError(slot != nullptr, CHIP_ERROR_NO_MEMORY);
    // The next index not in use, starting after the last one handed out.
    FabricIndex index = mNextAvailableFabricIndex;
    // Example: with the next index at 3 and index 3 in use, index 4 is taken and the next becomes
    // 5.
    while (FindFabricWithIndex(index) != nullptr) {
        index = next_index_after(index);
    }
    FabricInfo added;
    added.mFabricIndex = index;
    added.mFabricId = fabric.fabricId;
    added.mNodeId = fabric.nodeId;
    added.mVendorId = fabric.vendorId;
    if (!fabric.label.empty()) {
        std::memcpy(added.mFabricLabel, fabric.label.data(), fabric.label.size());
    }
    added.mRootPublicKey = fabric.rootPublicKey;
    // The fabric's data is stored before the slot is filled, so a storage failure leaves memory
    // unchanged.
    ReturnErrorOnFailure(StoreFabric(added));
    *slot = added;
    ++mFabricCount;
    mNextAvailableFabricIndex = next_index_after(index);
    // The index list is written after the slot is filled, because StoreIndexList lists only
    // initialized slots; if it fails, the data key and the slot are undone.
    const CHIP_ERROR err = StoreIndexList();
    if (err != CHIP_NO_ERROR) {
        mStorage->SyncDeleteKeyValue(MetadataKey(index).text);
        *slot = FabricInfo();
        --mFabricCount;
        return err;
    }
    if (outFabricIndex != nullptr) {
        *outFabricIndex = index;
    }
    for (Delegate* delegate = mDelegates; delegate != nullptr;) {
        // The next link is read before the call, so a delegate that removes itself during the
        // callback does not break the walk.
        Delegate* next = delegate->mNext;
        delegate->OnFabricCommitted(*this, index);
        delegate = next;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::SetFabricLabel(FabricIndex fabricIndex, CharSpan label) {
    VerifyOrReturnError(label.size() <= FabricInfo::kFabricLabelMaxLengthInBytes,
                        CHIP_ERROR_INVALID_ARGUMENT);
    FabricInfo* fabric = FindSlot(fabricIndex);
    // Refusing kUndefinedFabricIndex stops FindSlot from returning a free slot here.
    VerifyOrReturnError(fabric != nullptr && fabricIndex != kUndefinedFabricIndex,
                        CHIP_ERROR_INVALID_FABRIC_INDEX);
    FabricInfo updated = *fabric;
    // The old label is zeroed first so that a shorter new label leaves no trailing bytes of the
    // old one.
    std::memset(updated.mFabricLabel, 0, sizeof(updated.mFabricLabel));
    if (!label.empty()) {
        std::memcpy(updated.mFabricLabel, label.data(), label.size());
    }
    // Memory changes only after the store succeeds.
    ReturnErrorOnFailure(StoreFabric(updated));
    *fabric = updated;
    for (Delegate* delegate = mDelegates; delegate != nullptr; delegate = delegate->mNext) {
        delegate->OnFabricUpdated(*this, fabricIndex);
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::Delete(FabricIndex fabricIndex) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    FabricInfo* fabric = fabricIndex == kUndefinedFabricIndex ? nullptr : FindSlot(fabricIndex);
    VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_NOT_FOUND);
    // Delegates hear FabricWillBeRemoved while the fabric is still in the table.
    for (Delegate* delegate = mDelegates; delegate != nullptr;) {
        Delegate* next = delegate->mNext;
        delegate->FabricWillBeRemoved(*this, fabricIndex);
        delegate = next;
    }
    const CHIP_ERROR deleteErr = mStorage->SyncDeleteKeyValue(MetadataKey(fabricIndex).text);
    *fabric = FabricInfo();
    --mFabricCount;
    const CHIP_ERROR listErr = StoreIndexList();
    if (deleteErr != CHIP_NO_ERROR && deleteErr != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
        ChipLogError(FabricProvisioning, "Fabric 0x%x data not deleted: %s",
                     static_cast<unsigned>(fabricIndex), ErrorStr(deleteErr));
    }
    for (Delegate* delegate = mDelegates; delegate != nullptr;) {
        Delegate* next = delegate->mNext;
        delegate->OnFabricRemoved(*this, fabricIndex);
        delegate = next;
    }
    return listErr;
}

void FabricTable::DeleteAllFabrics() {
    // Delete clears each slot in place, so the walk over the fixed array stays valid.
    for (const FabricInfo& fabric : mStates) {
        if (fabric.IsInitialized()) {
            Delete(fabric.mFabricIndex);
        }
    }
}

CHIP_ERROR FabricTable::StoreFabric(const FabricInfo& fabric) {
    uint8_t buffer[kMetadataBufferSize];
    TLV::TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    TLV::TLVType outer;
    ReturnErrorOnFailure(
        writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(kFieldFabricId), fabric.mFabricId));
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(kFieldNodeId), fabric.mNodeId));
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(kFieldVendorId), fabric.mVendorId));
    ReturnErrorOnFailure(writer.PutString(TLV::ContextTag(kFieldLabel), fabric.mFabricLabel));
    ReturnErrorOnFailure(writer.PutBytes(TLV::ContextTag(kFieldRootKey),
                                         fabric.mRootPublicKey.ConstBytes(),
                                         Crypto::P256PublicKey::Length()));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    // The write length is cast to 16 bits; it can't exceed the 160-byte buffer.
    return mStorage->SyncSetKeyValue(MetadataKey(fabric.mFabricIndex).text, buffer,
                                     static_cast<uint16_t>(writer.GetLengthWritten()));
}

CHIP_ERROR FabricTable::LoadFabric(FabricIndex fabricIndex, FabricInfo& fabric) {
    uint8_t buffer[kMetadataBufferSize];
    // `size` is the buffer capacity going in and the number of bytes read coming out.
    uint16_t size = sizeof(buffer);
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(MetadataKey(fabricIndex).text, buffer, size));
    TLV::TLVReader reader;
    reader.Init(buffer, size);
    ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    FabricInfo loaded;
    loaded.mFabricIndex = fabricIndex;
    TLV::TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    // Fields are read in order without checking their tags, so they must be stored as StoreFabric
    // writes them.
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(reader.Get(loaded.mFabricId));
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(reader.Get(loaded.mNodeId));
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(reader.Get(loaded.mVendorId));
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(reader.GetString(loaded.mFabricLabel, sizeof(loaded.mFabricLabel)));
    ReturnErrorOnFailure(reader.Next());
    // A root key of the wrong length is rejected rather than partly copied.
    VerifyOrReturnError(reader.GetLength() == Crypto::P256PublicKey::Length(),
                        CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(
        reader.GetBytes(loaded.mRootPublicKey.Bytes(), Crypto::P256PublicKey::Length()));
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    // `fabric` is assigned only after every field has been read, so a failed load leaves the slot
    // as it was.
    fabric = loaded;
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::StoreIndexList() {
    uint8_t buffer[32];
    TLV::TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    TLV::TLVType outer;
    TLV::TLVType list;
    ReturnErrorOnFailure(
        writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(
        writer.StartContainer(TLV::ContextTag(kFieldIndices), TLV::kTLVType_Array, list));
    // Only initialized slots are listed, so cleared slots drop out of the stored list.
    for (const FabricInfo& fabric : mStates) {
        if (fabric.IsInitialized()) {
            ReturnErrorOnFailure(writer.Put(TLV::AnonymousTag(), fabric.mFabricIndex));
        }
    }
    ReturnErrorOnFailure(writer.EndContainer(list));
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(kFieldNextIndex), mNextAvailableFabricIndex));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    return mStorage->SyncSetKeyValue(kIndexListKey, buffer,
                                     static_cast<uint16_t>(writer.GetLengthWritten()));
}

CHIP_ERROR FabricTable::LoadIndexList(FabricIndex* indices, size_t& count) {
    uint8_t buffer[32];
    uint16_t size = sizeof(buffer);
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(kIndexListKey, buffer, size));
    TLV::TLVReader reader;
    reader.Init(buffer, size);
    ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    TLV::TLVType outer;
    TLV::TLVType list;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Array, TLV::ContextTag(kFieldIndices)));
    ReturnErrorOnFailure(reader.EnterContainer(list));
    count = 0;
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        // More than kMaxFabrics entries, or an index outside the valid range, rejects the whole
        // list.
        VerifyOrReturnError(count < kMaxFabrics, CHIP_ERROR_INVALID_ARGUMENT);
        FabricIndex index = 0;
        ReturnErrorOnFailure(reader.Get(index));
        VerifyOrReturnError(index >= kMinValidFabricIndex && index <= kMaxValidFabricIndex,
                            CHIP_ERROR_INVALID_FABRIC_INDEX);
        indices[count++] = index;
    }
    // The array must end cleanly; any other reader error is returned.
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    ReturnErrorOnFailure(reader.ExitContainer(list));
    ReturnErrorOnFailure(reader.Next());
    FabricIndex next = kMinValidFabricIndex;
    ReturnErrorOnFailure(reader.Get(next));
    // A stored next index outside the valid range falls back to the lowest valid index.
    mNextAvailableFabricIndex =
        next >= kMinValidFabricIndex && next <= kMaxValidFabricIndex ? next : kMinValidFabricIndex;
    return reader.ExitContainer(outer);
}

}  // namespace chip
