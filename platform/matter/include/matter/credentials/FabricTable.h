// The fabrics the device belongs to, persisted through the storage delegate, with delegates told
// about changes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/support/Span.h"

namespace chip {

class FabricTable;

class FabricInfo {
  public:
    static constexpr size_t kFabricLabelMaxLengthInBytes = 32;

    FabricIndex GetFabricIndex() const { return mFabricIndex; }
    FabricId GetFabricId() const { return mFabricId; }
    NodeId GetNodeId() const { return mNodeId; }
    uint16_t GetVendorId() const { return mVendorId; }
    CharSpan GetFabricLabel() const { return CharSpan(mFabricLabel, std::strlen(mFabricLabel)); }
    const Crypto::P256PublicKey& GetRootPublicKey() const { return mRootPublicKey; }
    bool IsInitialized() const { return mFabricIndex != kUndefinedFabricIndex; }

  private:
    friend class FabricTable;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    FabricId mFabricId = 0;
    NodeId mNodeId = kUndefinedNodeId;
    uint16_t mVendorId = 0;
    char mFabricLabel[kFabricLabelMaxLengthInBytes + 1] = {};
    Crypto::P256PublicKey mRootPublicKey;
};

class FabricTable {
  public:
    static constexpr size_t kMaxFabrics = 5;

    class Delegate {
      public:
        virtual ~Delegate() = default;
        // Before a fabric's data is deleted.
        virtual void FabricWillBeRemoved(const FabricTable& fabricTable, FabricIndex fabricIndex) {
            (void)fabricTable;
            (void)fabricIndex;
        }
        // After a fabric has been removed.
        virtual void OnFabricRemoved(const FabricTable& fabricTable, FabricIndex fabricIndex) {
            (void)fabricTable;
            (void)fabricIndex;
        }
        // After a new fabric has been committed.
        virtual void OnFabricCommitted(const FabricTable& fabricTable, FabricIndex fabricIndex) {
            (void)fabricTable;
            (void)fabricIndex;
        }
        virtual void OnFabricUpdated(const FabricTable& fabricTable, FabricIndex fabricIndex) {
            (void)fabricTable;
            (void)fabricIndex;
        }

      private:
        friend class FabricTable;
        Delegate* mNext = nullptr;
    };

    // What a commissioner hands over when it adds the device to its fabric.
    struct NewFabric {
        FabricId fabricId = 0;
        NodeId nodeId = kUndefinedNodeId;
        uint16_t vendorId = 0;
        CharSpan label;
        Crypto::P256PublicKey rootPublicKey;
    };

    // Loads the fabrics from `storage`.
    CHIP_ERROR Init(PersistentStorageDelegate* storage);
    void Shutdown();

    CHIP_ERROR AddFabricDelegate(Delegate* delegate);
    void RemoveFabricDelegate(Delegate* delegate);

    uint8_t FabricCount() const { return mFabricCount; }
    const FabricInfo* FindFabricWithIndex(FabricIndex fabricIndex) const;
    // Adds and persists a fabric with the next free index; delegates get OnFabricCommitted.
    CHIP_ERROR AddNewFabric(const NewFabric& fabric, FabricIndex* outFabricIndex);
    CHIP_ERROR SetFabricLabel(FabricIndex fabricIndex, CharSpan label);
    // Removes the fabric and its stored data; delegates get FabricWillBeRemoved, then
    // OnFabricRemoved. An unknown index: CHIP_ERROR_NOT_FOUND.
    CHIP_ERROR Delete(FabricIndex fabricIndex);
    void DeleteAllFabrics();

    const FabricInfo* begin() const { return mStates; }
    const FabricInfo* end() const { return mStates + kMaxFabrics; }

  private:
    FabricInfo* FindSlot(FabricIndex fabricIndex);
    CHIP_ERROR StoreFabric(const FabricInfo& fabric);
    CHIP_ERROR LoadFabric(FabricIndex fabricIndex, FabricInfo& fabric);
    CHIP_ERROR StoreIndexList();
    CHIP_ERROR LoadIndexList(FabricIndex* indices, size_t& count);

    PersistentStorageDelegate* mStorage = nullptr;
    FabricInfo mStates[kMaxFabrics];
    uint8_t mFabricCount = 0;
    FabricIndex mNextAvailableFabricIndex = kMinValidFabricIndex;
    Delegate* mDelegates = nullptr;
};

}  // namespace chip
