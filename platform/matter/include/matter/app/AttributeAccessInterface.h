// Attributes served by code instead of the attribute table (the "external" ones): a cluster
// registers an AttributeAccessInterface that reads (and writes) them as TLV.
#pragma once

#include <optional>

#include "matter/app/InteractionModelStatus.h"
#include "matter/app/data-model/Encode.h"
#include "matter/core/TLV.h"

namespace chip::app {

// Wraps the writer a Read call fills; each value goes in as one anonymous-tagged element. It
// records whether anything was written, which decides whether the attribute table still serves the
// read.
class AttributeValueEncoder {
  public:
    AttributeValueEncoder(TLV::TLVWriter& writer, FabricIndex accessingFabricIndex)
        : mWriter(writer), mAccessingFabricIndex(accessingFabricIndex) {}

    template <typename T>
    CHIP_ERROR Encode(const T& value) {
        // The flag is set before writing, so Encoded() is true even when the write itself fails.
        mEncoded = true;
        return DataModel::Encode(mWriter, TLV::AnonymousTag(), value);
    }
    CHIP_ERROR EncodeNull() {
        mEncoded = true;
        return mWriter.PutNull(TLV::AnonymousTag());
    }

    // Given to an EncodeList callback; it writes items into the open array but never touches
    // mEncoded, which EncodeList has already set.
    class ListEncodeHelper {
      public:
        explicit ListEncodeHelper(TLV::TLVWriter& writer) : mWriter(writer) {}
        template <typename T>
        CHIP_ERROR Encode(const T& item) const {
            return DataModel::Encode(mWriter, TLV::AnonymousTag(), item);
        }
        TLV::TLVWriter& Writer() const { return mWriter; }

      private:
        TLV::TLVWriter& mWriter;
    };

    // `encodeItems(const ListEncodeHelper&)` encodes the list's items.
    template <typename EncodeItems>
    CHIP_ERROR EncodeList(EncodeItems&& encodeItems) {
        mEncoded = true;
        TLV::TLVType outer;
        // The items, then EndContainer, follow only if opening the array succeeded; any error
        // returns at once.
        ReturnErrorOnFailure(
            mWriter.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Array, outer));
        ReturnErrorOnFailure(encodeItems(ListEncodeHelper(mWriter)));
        return mWriter.EndContainer(outer);
    }
    // `encodeFields(TLV::TLVWriter&)` writes the structure's context-tagged fields.
    template <typename EncodeFields>
    CHIP_ERROR EncodeStruct(EncodeFields&& encodeFields) {
        mEncoded = true;
        TLV::TLVType outer;
        ReturnErrorOnFailure(
            mWriter.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
        ReturnErrorOnFailure(encodeFields(mWriter));
        return mWriter.EndContainer(outer);
    }
    CHIP_ERROR EncodeEmptyList() {
        // Writes an array with no items, which still counts as encoded, unlike returning without
        // encoding.
        return EncodeList([](const ListEncodeHelper&) { return CHIP_NO_ERROR; });
    }

    FabricIndex AccessingFabricIndex() const { return mAccessingFabricIndex; }
    // True after any Encode, EncodeNull, EncodeList or EncodeStruct call. After Read returns,
    // false means the value comes from the attribute table instead.
    bool Encoded() const { return mEncoded; }

  private:
    TLV::TLVWriter& mWriter;
    FabricIndex mAccessingFabricIndex;
    bool mEncoded = false;
};

// Reads the value the reader is positioned on; no flag is kept because a write has no table
// fallback to choose.
class AttributeValueDecoder {
  public:
    AttributeValueDecoder(TLV::TLVReader& reader, FabricIndex accessingFabricIndex)
        : mReader(reader), mAccessingFabricIndex(accessingFabricIndex) {}
    template <typename T>
    CHIP_ERROR Decode(T& value) {
        return DataModel::Decode(mReader, value);
    }
    TLV::TLVReader& Reader() { return mReader; }
    FabricIndex AccessingFabricIndex() const { return mAccessingFabricIndex; }

  private:
    TLV::TLVReader& mReader;
    FabricIndex mAccessingFabricIndex;
};

class AttributeAccessInterface {
  public:
    // `endpoint` empty: every endpoint of the cluster.
    AttributeAccessInterface(std::optional<EndpointId> endpoint, ClusterId cluster)
        : mEndpoint(endpoint), mCluster(cluster) {}
    virtual ~AttributeAccessInterface() = default;

    // Encodes the attribute's value; returning without encoding leaves it to the table.
    virtual CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) = 0;
    virtual CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& decoder) {
        (void)path;
        (void)decoder;
        return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE;
    }

    // An interface built with no endpoint matches its cluster on every endpoint. With endpoint 1
    // and the On/Off cluster, Matches(1, 0x0006) is true and Matches(2, 0x0006) is false.
    bool Matches(EndpointId endpoint, ClusterId cluster) const {
        return cluster == mCluster && (!mEndpoint || *mEndpoint == endpoint);
    }

  private:
    friend bool registerAttributeAccessOverride(AttributeAccessInterface* attrOverride);
    friend AttributeAccessInterface* GetAttributeAccessOverride(EndpointId, ClusterId);
    friend void unregisterAttributeAccessOverride(AttributeAccessInterface* attrOverride);
    std::optional<EndpointId> mEndpoint;
    ClusterId mCluster;
    // Link in the registry's singly linked list, managed by the friend functions. An object can
    // sit in only one list at a time and must be unregistered before it is destroyed.
    AttributeAccessInterface* mNext = nullptr;
};

// False when an override for the same endpoint and cluster exists.
bool registerAttributeAccessOverride(AttributeAccessInterface* attrOverride);
void unregisterAttributeAccessOverride(AttributeAccessInterface* attrOverride);
AttributeAccessInterface* GetAttributeAccessOverride(EndpointId endpoint, ClusterId cluster);

}  // namespace chip::app
