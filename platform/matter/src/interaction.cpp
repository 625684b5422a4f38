// Reads, writes and invokes as a commissioner's interaction does them: paths are checked against
// the tables, values convert between TLV and the storage form of the attribute table.
#include <cstring>

#include "attribute_reporting.h"
#include "matter/app-common/cluster-objects.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/InteractionModelEngine.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/PlatformManager.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "reset.h"

namespace chip::app {

using Protocols::InteractionModel::Status;
namespace Globals = Clusters::Globals::Attributes;

// Registered overrides (named outside the anonymous namespace for the reset).
AttributeAccessInterface* attribute_overrides = nullptr;

namespace {

// Size of the stack buffers that hold one attribute in storage form. Attributes larger than this
// are answered with ResourceExhausted instead of being read or written.
constexpr size_t kMaxAttributeBytes = 512;

// String attributes are stored as a length prefix, one byte or two for the long types, followed by
// the content.
bool is_string_type(EmberAfAttributeType type) {
    return type == ZCL_CHAR_STRING_ATTRIBUTE_TYPE || type == ZCL_OCTET_STRING_ATTRIBUTE_TYPE ||
           type == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE ||
           type == ZCL_LONG_OCTET_STRING_ATTRIBUTE_TYPE;
}
bool is_long_string(EmberAfAttributeType type) {
    return type == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE ||
           type == ZCL_LONG_OCTET_STRING_ATTRIBUTE_TYPE;
}
bool is_char_string(EmberAfAttributeType type) {
    return type == ZCL_CHAR_STRING_ATTRIBUTE_TYPE || type == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE;
}
// Only these four types are sign-extended and range-checked as signed. Every other numeric type is
// treated as unsigned.
bool is_signed(EmberAfAttributeType type) {
    return type == ZCL_INT8S_ATTRIBUTE_TYPE || type == ZCL_INT16S_ATTRIBUTE_TYPE ||
           type == ZCL_INT32S_ATTRIBUTE_TYPE || type == ZCL_INT64S_ATTRIBUTE_TYPE;
}

// Reads little-endian: {0x01, 0x02} with size 2 gives 0x0201. The size must be at most 8 for the
// shifts to stay in range.
uint64_t load_le(const uint8_t* value, size_t size) {
    uint64_t result = 0;
    for (size_t i = 0; i < size; ++i) {
        result |= static_cast<uint64_t>(value[i]) << (8 * i);
    }
    return result;
}

// Writes the low size bytes of number, least significant first. Higher bits are dropped.
void store_le(uint8_t* value, uint64_t number, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        value[i] = static_cast<uint8_t>(number >> (8 * i));
    }
}

// Null is a reserved bit pattern, and only for nullable attributes. It is an all-ones length
// prefix for strings and 0xFF for booleans. For signed types it is the minimum (0x8000 for two
// bytes), and for unsigned ones all ones (0xFF for one byte).
bool storage_is_null(const EmberAfAttributeMetadata& metadata, const uint8_t* value) {
    if (!metadata.IsNullable()) {
        return false;
    }
    if (is_string_type(metadata.attributeType)) {
        return is_long_string(metadata.attributeType) ? load_le(value, 2) == 0xFFFF
                                                      : value[0] == 0xFF;
    }
    if (metadata.attributeType == ZCL_BOOLEAN_ATTRIBUTE_TYPE) {
        return value[0] == 0xFF;
    }
    const uint64_t raw = load_le(value, metadata.size);
    if (is_signed(metadata.attributeType)) {
        return raw == (uint64_t{1} << (8 * metadata.size - 1));
    }
    return metadata.size >= 8 ? raw == ~uint64_t{0}
                              : raw == (uint64_t{1} << (8 * metadata.size)) - 1;
}

// Writes the same patterns storage_is_null looks for. Booleans fall to the last branch, which
// fills their single byte with 0xFF, and for strings only the prefix is written.
void store_null(const EmberAfAttributeMetadata& metadata, uint8_t* value) {
    if (is_signed(metadata.attributeType)) {
        store_le(value, uint64_t{1} << (8 * metadata.size - 1), metadata.size);
    } else if (is_string_type(metadata.attributeType)) {
        std::memset(value, 0xFF, is_long_string(metadata.attributeType) ? 2 : 1);
    } else {
        std::memset(value, 0xFF, metadata.size);
    }
}

// Null is checked first, so a nullable attribute holding its reserved pattern is encoded as TLV
// null rather than as a number or string.
CHIP_ERROR encode_storage_value(const EmberAfAttributeMetadata& metadata, const uint8_t* value,
                                TLV::TLVWriter& writer) {
    const TLV::Tag tag = TLV::AnonymousTag();
    if (storage_is_null(metadata, value)) {
        return writer.PutNull(tag);
    }
    const EmberAfAttributeType type = metadata.attributeType;
    if (type == ZCL_BOOLEAN_ATTRIBUTE_TYPE) {
        return writer.PutBoolean(tag, value[0] != 0);
    }
    if (is_string_type(type)) {
        const size_t prefix = is_long_string(type) ? 2 : 1;
        const size_t length = load_le(value, prefix);
        // The length comes from the prefix, and the bytes after it go to the writer as they are.
        // Char strings become TLV UTF-8 strings and octet strings become TLV byte strings.
        return is_char_string(type)
                   ? writer.PutString(tag, reinterpret_cast<const char*>(value + prefix), length)
                   : writer.PutBytes(tag, value + prefix, length);
    }
    if (is_signed(type)) {
        uint64_t raw = load_le(value, metadata.size);
        // Sign-extends narrower types. An int16 stored as 0xFFFE has its top bit set, so all
        // higher bits are filled and it is written as -2.
        if (metadata.size < 8 && (raw & (uint64_t{1} << (8 * metadata.size - 1))) != 0) {
            raw |= ~uint64_t{0} << (8 * metadata.size);
        }
        return writer.PutSigned(tag, static_cast<int64_t>(raw));
    }
    // Non-string values wider than eight bytes have no conversion here.
    if (metadata.size > 8) {
        return CHIP_ERROR_NOT_IMPLEMENTED;  // structures and lists are served by code
    }
    return writer.PutUnsigned(tag, load_le(value, metadata.size));
}

// Converts the TLV value to storage form; false when it does not fit the attribute.
Status decode_storage_value(const EmberAfAttributeMetadata& metadata, TLV::TLVReader& reader,
                            uint8_t* value) {
    const EmberAfAttributeType type = metadata.attributeType;
    // A TLV null is accepted only for nullable attributes, and is stored as the reserved pattern.
    if (reader.GetType() == TLV::kTLVType_Null) {
        if (!metadata.IsNullable()) {
            return Status::ConstraintError;
        }
        store_null(metadata, value);
        return Status::Success;
    }
    if (type == ZCL_BOOLEAN_ATTRIBUTE_TYPE) {
        bool flag = false;
        VerifyOrReturnValue(reader.Get(flag) == CHIP_NO_ERROR, Status::InvalidDataType);
        value[0] = flag ? 1 : 0;
        return Status::Success;
    }
    if (is_string_type(type)) {
        const size_t prefix = is_long_string(type) ? 2 : 1;
        const uint8_t* data = nullptr;
        size_t length = 0;
        if (is_char_string(type)) {
            CharSpan text;
            VerifyOrReturnValue(reader.Get(text) == CHIP_NO_ERROR, Status::InvalidDataType);
            data = reinterpret_cast<const uint8_t*>(text.data());
            length = text.size();
        } else {
            ByteSpan bytes;
            VerifyOrReturnValue(reader.Get(bytes) == CHIP_NO_ERROR, Status::InvalidDataType);
            data = bytes.data();
            length = bytes.size();
        }
        // The null length is not a length.
        const size_t maxLength = metadata.size - prefix;
        if (length > maxLength || length >= (prefix == 1 ? 0xFFu : 0xFFFFu)) {
            return Status::ConstraintError;
        }
        // The prefix is written first and the content is copied only when non-empty, so an empty
        // string never passes its data pointer to memcpy.
        store_le(value, length, prefix);
        if (length > 0) {
            std::memcpy(value + prefix, data, length);
        }
        return Status::Success;
    }
    // Values wider than eight bytes that are not strings cannot be written through storage.
    if (metadata.size > 8) {
        return Status::UnsupportedWrite;
    }
    if (is_signed(type)) {
        int64_t number = 0;
        VerifyOrReturnValue(reader.Get(number) == CHIP_NO_ERROR, Status::InvalidDataType);
        // The range follows the storage width. Size 1 gives -128..127, so with the null exclusion
        // below a nullable int8 accepts -127..127.
        const int64_t low =
            metadata.size >= 8 ? INT64_MIN : -(int64_t{1} << (8 * metadata.size - 1));
        const int64_t high =
            metadata.size >= 8 ? INT64_MAX : (int64_t{1} << (8 * metadata.size - 1)) - 1;
        // The smallest value is the null value of a nullable type.
        if (number < low || number > high || (metadata.IsNullable() && number == low)) {
            return Status::ConstraintError;
        }
        store_le(value, static_cast<uint64_t>(number), metadata.size);
        return Status::Success;
    }
    uint64_t number = 0;
    VerifyOrReturnValue(reader.Get(number) == CHIP_NO_ERROR, Status::InvalidDataType);
    // The unsigned range is 0..2^(8*size)-1, and a nullable attribute also loses its maximum: a
    // nullable uint8 accepts 0..254.
    const uint64_t max =
        metadata.size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * metadata.size)) - 1;
    if (number > max || (metadata.IsNullable() && number == max)) {
        return Status::ConstraintError;
    }
    store_le(value, number, metadata.size);
    return Status::Success;
}

// Writes ids until the kInvalidCommandId terminator. A null list gives an empty array.
CHIP_ERROR encode_id_list(TLV::TLVWriter& writer, const uint32_t* ids) {
    TLV::TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Array, outer));
    for (const uint32_t* id = ids; id != nullptr && *id != kInvalidCommandId; ++id) {
        ReturnErrorOnFailure(writer.Put(TLV::AnonymousTag(), *id));
    }
    return writer.EndContainer(outer);
}

// The global attributes that describe a cluster's tables.
bool read_global_list(const EmberAfCluster& cluster, AttributeId attribute, TLV::TLVWriter& writer,
                      CHIP_ERROR& err) {
    // Returns true when the attribute is one of these four globals, leaving the writer's result in
    // err. Returning false lets the caller look the attribute up in the table.
    TLV::TLVType outer;
    switch (attribute) {
        case Globals::kAcceptedCommandList:
            err = encode_id_list(writer, cluster.acceptedCommandList);
            return true;
        case Globals::kGeneratedCommandList:
            err = encode_id_list(writer, cluster.generatedCommandList);
            return true;
        case Globals::kEventList:
            err = writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Array, outer);
            // Each loop stops at the first write error, and later steps are skipped once err is
            // set, so err holds the first failure.
            for (uint16_t i = 0; err == CHIP_NO_ERROR && i < cluster.eventCount; ++i) {
                err = writer.Put(TLV::AnonymousTag(), cluster.eventList[i]);
            }
            if (err == CHIP_NO_ERROR) {
                err = writer.EndContainer(outer);
            }
            return true;
        case Globals::kAttributeList:
            err = writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Array, outer);
            for (uint16_t i = 0; err == CHIP_NO_ERROR && i < cluster.attributeCount; ++i) {
                err = writer.Put(TLV::AnonymousTag(), cluster.attributes[i].attributeId);
            }
            // The table's own attribute ids come first, then the four global ids this function
            // serves, appended in this fixed order.
            for (AttributeId global :
                 {Globals::kGeneratedCommandList, Globals::kAcceptedCommandList,
                  Globals::kEventList, Globals::kAttributeList}) {
                if (err == CHIP_NO_ERROR) {
                    err = writer.Put(TLV::AnonymousTag(), global);
                }
            }
            if (err == CHIP_NO_ERROR) {
                err = writer.EndContainer(outer);
            }
            return true;
        default:
            return false;
    }
}

// The endpoint is checked first, so an unknown endpoint is reported as such even when the cluster
// is unknown too.
Status check_path(EndpointId endpoint, ClusterId cluster) {
    if (emberAfFindEndpoint(endpoint) == nullptr) {
        return Status::UnsupportedEndpoint;
    }
    return emberAfContainsServer(endpoint, cluster) ? Status::Success : Status::UnsupportedCluster;
}

}  // namespace

// ---- Attribute access overrides ----

}  // namespace chip::app

namespace chip::internal {
// Only the list head is cleared. The dropped overrides keep their mNext links.
void ResetAttributeAccess() {
    app::attribute_overrides = nullptr;
}
}  // namespace chip::internal

namespace chip::app {

// Refuses the same object twice, and refuses a second override for an endpoint and cluster pair
// already taken. New entries go to the front, so lookups see the newest first.
bool registerAttributeAccessOverride(AttributeAccessInterface* attrOverride) {
    for (AttributeAccessInterface* it = attribute_overrides; it != nullptr; it = it->mNext) {
        if (it == attrOverride ||
            (it->mCluster == attrOverride->mCluster && it->mEndpoint == attrOverride->mEndpoint)) {
            return false;
        }
    }
    attrOverride->mNext = attribute_overrides;
    attribute_overrides = attrOverride;
    return true;
}

// Walks a pointer to each link, so removing the head needs no special case. An object that is not
// in the list is left alone, and the removed object's mNext is not cleared.
void unregisterAttributeAccessOverride(AttributeAccessInterface* attrOverride) {
    AttributeAccessInterface** link = &attribute_overrides;
    while (*link != nullptr) {
        if (*link == attrOverride) {
            *link = attrOverride->mNext;
            return;
        }
        link = &(*link)->mNext;
    }
}

// Returns the first override, starting from the newest, whose Matches accepts the endpoint and
// cluster, or null when none does.
AttributeAccessInterface* GetAttributeAccessOverride(EndpointId endpoint, ClusterId cluster) {
    for (AttributeAccessInterface* it = attribute_overrides; it != nullptr; it = it->mNext) {
        if (it->Matches(endpoint, cluster)) {
            return it;
        }
    }
    return nullptr;
}

// ---- Command answers ----

void CommandHandler::AddStatus(const ConcreteCommandPath& path, Status status,
                               const char* context) {
    // Every field of an earlier answer is replaced, so the last AddStatus overrides any earlier
    // status and response data on this handler.
    mPath = path;
    mStatus = status;
    mResponseId.reset();
    mClusterStatus.reset();
    mResponseLength = 0;
    mAnswered = true;
    // Only failures that carry a context string are logged.
    if (context != nullptr && status != Status::Success) {
        ChipLogDetail(DataManagement, "Command 0x%08lx answered 0x%02x: %s",
                      static_cast<unsigned long>(path.mCommandId), static_cast<unsigned>(status),
                      context);
    }
}

// ---- Interactions ----

Status ReadSingleAttribute(const ConcreteAttributePath& path, TLV::TLVWriter& writer,
                           FabricIndex accessingFabricIndex) {
    // The order of checks decides which status is reported: path, then read access, then the
    // global lists, then the attribute table.
    const Status pathStatus = check_path(path.mEndpointId, path.mClusterId);
    if (pathStatus != Status::Success) {
        return pathStatus;
    }
    if (!emberAfAttributeReadAccessCallback(path.mEndpointId, path.mClusterId, path.mAttributeId)) {
        return Status::UnsupportedAccess;
    }
    // check_path has already confirmed that the endpoint holds this server cluster, so this lookup
    // is expected to find it.
    const EmberAfCluster& cluster = *emberAfFindServerCluster(path.mEndpointId, path.mClusterId);
    CHIP_ERROR err = CHIP_NO_ERROR;
    // The four global lists are answered without any metadata lookup. Any writer failure while
    // building them is reported as ResourceExhausted.
    if (read_global_list(cluster, path.mAttributeId, writer, err)) {
        return err == CHIP_NO_ERROR ? Status::Success : Status::ResourceExhausted;
    }
    const EmberAfAttributeMetadata* metadata =
        emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
    if (metadata == nullptr) {
        return Status::UnsupportedAttribute;
    }
    // An override runs before storage. If it succeeds without encoding anything, the value is read
    // from storage instead. CHIP_ERROR_UNSUPPORTED_ATTRIBUTE maps to UnsupportedAttribute and any
    // other error maps to Failure.
    if (AttributeAccessInterface* access =
            GetAttributeAccessOverride(path.mEndpointId, path.mClusterId)) {
        AttributeValueEncoder encoder(writer, accessingFabricIndex);
        err = access->Read(path, encoder);
        if (err != CHIP_NO_ERROR) {
            return err == CHIP_ERROR_UNSUPPORTED_ATTRIBUTE ? Status::UnsupportedAttribute
                                                           : Status::Failure;
        }
        if (encoder.Encoded()) {
            return Status::Success;
        }
    }
    uint8_t value[kMaxAttributeBytes] = {};
    if (metadata->size > sizeof(value)) {
        return Status::ResourceExhausted;
    }
    const Status status = emberAfReadAttribute(path.mEndpointId, path.mClusterId, path.mAttributeId,
                                               value, sizeof(value));
    if (status != Status::Success) {
        // A storage Failure on an external attribute is answered as UnsupportedRead. Other
        // statuses pass through unchanged.
        return status == Status::Failure && metadata->IsExternal() ? Status::UnsupportedRead
                                                                   : status;
    }
    // Any encoding error, including NOT_IMPLEMENTED for wide non-string values, is reported as
    // ResourceExhausted.
    return encode_storage_value(*metadata, value, writer) == CHIP_NO_ERROR
               ? Status::Success
               : Status::ResourceExhausted;
}

Status WriteSingleAttribute(const ConcreteAttributePath& path, TLV::TLVReader& reader,
                            FabricIndex accessingFabricIndex) {
    // Path, metadata, writability and write access are checked in this order, all before the value
    // is decoded.
    const Status pathStatus = check_path(path.mEndpointId, path.mClusterId);
    if (pathStatus != Status::Success) {
        return pathStatus;
    }
    const EmberAfAttributeMetadata* metadata =
        emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
    if (metadata == nullptr) {
        return Status::UnsupportedAttribute;
    }
    if (!metadata->IsWritable()) {
        return Status::UnsupportedWrite;
    }
    if (!emberAfAttributeWriteAccessCallback(path.mEndpointId, path.mClusterId,
                                             path.mAttributeId)) {
        return Status::UnsupportedAccess;
    }
    // Only external attributes consult an override. An external attribute with no override falls
    // through to the storage write below.
    if (metadata->IsExternal()) {
        if (AttributeAccessInterface* access =
                GetAttributeAccessOverride(path.mEndpointId, path.mClusterId)) {
            AttributeValueDecoder decoder(reader, accessingFabricIndex);
            const CHIP_ERROR err = access->Write(path, decoder);
            if (err == CHIP_NO_ERROR) {
                // Values kept by code have no store to notice the change for them.
                internal::MarkAttributeChanged(path);
                MatterPostAttributeChangeCallback(path, metadata->attributeType, 0, nullptr);
                return Status::Success;
            }
            // Decoder errors map to statuses: invalid arguments and invalid string lengths become
            // ConstraintError, a wrong TLV type becomes InvalidDataType, and anything else becomes
            // Failure.
            if (err == CHIP_ERROR_INVALID_ARGUMENT || err == CHIP_ERROR_INVALID_STRING_LENGTH) {
                return Status::ConstraintError;
            }
            return err == CHIP_ERROR_WRONG_TLV_TYPE ? Status::InvalidDataType : Status::Failure;
        }
    }
    // The value is decoded into a zeroed buffer first, so one that does not fit the attribute is
    // refused before anything is stored.
    uint8_t value[kMaxAttributeBytes] = {};
    if (metadata->size > sizeof(value)) {
        return Status::ResourceExhausted;
    }
    const Status decoded = decode_storage_value(*metadata, reader, value);
    if (decoded != Status::Success) {
        return decoded;
    }
    return emberAfWriteAttribute(path.mEndpointId, path.mClusterId, path.mAttributeId, value,
                                 metadata->attributeType);
}

namespace {

// The ArmFailSafeResponse type serves as the payload for all three General Commissioning
// responses. responseId picks the command actually sent, and only errorCode is set.
void answer_commissioning(CommandHandler& handler, const ConcreteCommandPath& path,
                          CommandId responseId, uint8_t errorCode) {
    Clusters::GeneralCommissioning::Commands::ArmFailSafeResponse::Type response;
    response.errorCode = errorCode;
    handler.AddResponse(path, responseId, response);
}

// The stack's own General Commissioning commands.
void handle_general_commissioning(const ConcreteCommandPath& path, TLV::TLVReader& reader,
                                  CommandHandler& handler) {
    namespace GC = Clusters::GeneralCommissioning;
    // These are the error codes carried in the responses' errorCode field.
    constexpr uint8_t kOk = 0;
    constexpr uint8_t kValueOutsideRange = 1;
    constexpr uint8_t kInvalidAuthentication = 2;
    constexpr uint8_t kNoFailSafe = 3;
    constexpr uint8_t kBusyWithOtherAdmin = 4;
    Server& server = Server::GetInstance();
    FailSafeContext& failSafe = server.GetFailSafeContext();
    CommissioningWindowManager& window = server.GetCommissioningWindowManager();
    switch (path.mCommandId) {
        case GC::Commands::ArmFailSafe::Id: {
            GC::Commands::ArmFailSafe::DecodableType request;
            if (request.Decode(reader) != CHIP_NO_ERROR) {
                handler.AddStatus(path, Status::InvalidCommand);
                return;
            }
            // Only the commissioner holding the PASE session (or a fabric's admin) may arm it.
            const FabricIndex accessing = handler.GetAccessingFabricIndex();
            // Without a PASE session, only a caller with a fabric index may arm.
            if (!window.HasPaseSession() && accessing == kUndefinedFabricIndex) {
                handler.AddStatus(path, Status::UnsupportedAccess);
                return;
            }
            // The commissioner on the PASE session keeps its fail-safe after AddNOC moved it to
            // the new fabric; anyone else must wait for it.
            const bool paseCommissioner =
                accessing == kUndefinedFabricIndex && window.HasPaseSession();
            // When a fail-safe is armed for someone else, the answer is a BusyWithOtherAdmin
            // response rather than a status. The PASE commissioner, or a caller whose own fabric
            // holds the fail-safe, re-arms it.
            if (failSafe.IsFailSafeArmed() && !paseCommissioner &&
                !failSafe.IsFailSafeArmed(accessing)) {
                answer_commissioning(handler, path, GC::Commands::ArmFailSafeResponse::Id,
                                     kBusyWithOtherAdmin);
                return;
            }
            // The caller's fabric index is passed on, which is kUndefinedFabricIndex for the PASE
            // commissioner. Any arming error is answered as ValueOutsideRange.
            const CHIP_ERROR err = failSafe.ArmFailSafe(
                accessing, System::Clock::Seconds16(request.expiryLengthSeconds));
            if (err == CHIP_NO_ERROR) {
                // The breadcrumb is stored only when arming succeeded. It is copied to a local so
                // its bytes can be passed as the attribute value.
                uint64_t breadcrumb = request.breadcrumb;
                emberAfWriteAttribute(path.mEndpointId, GC::Id, GC::Attributes::Breadcrumb::Id,
                                      reinterpret_cast<uint8_t*>(&breadcrumb),
                                      ZCL_INT64U_ATTRIBUTE_TYPE);
            }
            answer_commissioning(handler, path, GC::Commands::ArmFailSafeResponse::Id,
                                 err == CHIP_NO_ERROR ? kOk : kValueOutsideRange);
            return;
        }
        case GC::Commands::SetRegulatoryConfig::Id: {
            GC::Commands::SetRegulatoryConfig::DecodableType request;
            // A decode failure is also reported as ConstraintError. The country code must be
            // exactly two characters and the config at most 2.
            if (request.Decode(reader) != CHIP_NO_ERROR || request.countryCode.size() != 2 ||
                request.newRegulatoryConfig > 2) {
                handler.AddStatus(path, Status::ConstraintError);
                return;
            }
            DeviceLayer::ConfigurationMgr().StoreRegulatoryLocation(request.newRegulatoryConfig);
            DeviceLayer::ConfigurationMgr().StoreCountryCode(request.countryCode.data(), 2);
            answer_commissioning(handler, path, GC::Commands::SetRegulatoryConfigResponse::Id, kOk);
            return;
        }
        case GC::Commands::CommissioningComplete::Id: {
            GC::Commands::CommissioningComplete::DecodableType request;
            if (request.Decode(reader) != CHIP_NO_ERROR) {
                handler.AddStatus(path, Status::InvalidCommand);
                return;
            }
            // Completion needs an armed fail-safe and then a prior AddNOC, checked in that order,
            // each failing with its own error code.
            if (!failSafe.IsFailSafeArmed()) {
                answer_commissioning(handler, path, GC::Commands::CommissioningCompleteResponse::Id,
                                     kNoFailSafe);
                return;
            }
            if (!failSafe.AddNocCommandHasBeenInvoked()) {
                answer_commissioning(handler, path, GC::Commands::CommissioningCompleteResponse::Id,
                                     kInvalidAuthentication);
                return;
            }
            // The fabric index and record are read before the fail-safe is disarmed. A missing
            // record gives node id 0 in the posted event.
            const FabricIndex fabricIndex = failSafe.GetFabricIndex();
            const FabricInfo* fabric = server.GetFabricTable().FindFabricWithIndex(fabricIndex);
            failSafe.DisarmFailSafe();
            window.OnCommissioningComplete();
            uint64_t zero = 0;
            // The breadcrumb is reset to zero once commissioning completes.
            emberAfWriteAttribute(path.mEndpointId, GC::Id, GC::Attributes::Breadcrumb::Id,
                                  reinterpret_cast<uint8_t*>(&zero), ZCL_INT64U_ATTRIBUTE_TYPE);
            DeviceLayer::ChipDeviceEvent event{};
            event.Type = DeviceLayer::DeviceEventType::kCommissioningComplete;
            event.CommissioningComplete.nodeId = fabric != nullptr ? fabric->GetNodeId() : 0;
            event.CommissioningComplete.fabricIndex = fabricIndex;
            DeviceLayer::PlatformMgr().PostEventOrDie(&event);
            answer_commissioning(handler, path, GC::Commands::CommissioningCompleteResponse::Id,
                                 kOk);
            return;
        }
        default:
            handler.AddStatus(path, Status::UnsupportedCommand);
            return;
    }
}

}  // namespace

void InvokeCommand(const ConcreteCommandPath& path, TLV::TLVReader& reader,
                   CommandHandler& handler) {
    const Status pathStatus = check_path(path.mEndpointId, path.mClusterId);
    if (pathStatus != Status::Success) {
        handler.AddStatus(path, pathStatus);
        return;
    }
    // General Commissioning commands never reach DispatchSingleClusterCommand; every other cluster
    // on a valid path does.
    if (path.mClusterId == Clusters::GeneralCommissioning::Id) {
        handle_general_commissioning(path, reader, handler);
        return;
    }
    DispatchSingleClusterCommand(path, reader, &handler);
}

}  // namespace chip::app
