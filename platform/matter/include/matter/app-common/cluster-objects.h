// Command fields of the clusters this device serves: each command's `Type` (also its
// `DecodableType`) decodes from and encodes to its TLV fields structure.
#pragma once

#include <cstdint>
#include <optional>

#include "matter/app-common/ids.h"
#include "matter/app/data-model/Encode.h"
#include "matter/core/TLV.h"
#include "matter/support/Span.h"

namespace chip::app::Clusters {

namespace detail {

// Field i of a structure: decode/encode helpers used by the command types below.
template <typename T>
CHIP_ERROR EncodeField(TLV::TLVWriter& writer, uint8_t tag, const T& value) {
    // Field i is written under context tag i, which is how the codec macros below number fields.
    return DataModel::Encode(writer, TLV::ContextTag(tag), value);
}
template <typename T>
CHIP_ERROR EncodeField(TLV::TLVWriter& writer, uint8_t tag, const std::optional<T>& value) {
    // An empty optional writes nothing, so the field is absent from the structure rather than
    // null.
    return value ? DataModel::Encode(writer, TLV::ContextTag(tag), *value) : CHIP_NO_ERROR;
}
template <typename T>
CHIP_ERROR DecodeField(TLV::TLVReader& reader, T& value) {
    return DataModel::Decode(reader, value);
}
template <typename T>
CHIP_ERROR DecodeField(TLV::TLVReader& reader, std::optional<T>& value) {
    // The optional is set only when this runs for its tag. If decoding fails, the function returns
    // before the assignment and leaves the previous value.
    T inner{};
    ReturnErrorOnFailure(DataModel::Decode(reader, inner));
    value = inner;
    return CHIP_NO_ERROR;
}

}  // namespace detail

// Declares a command type with fields f0..fn at context tags 0..n.
#define MATTER_FIELDS_BEGIN(Name, ClusterNs)                           \
    namespace Name {                                                   \
    struct Type {                                                      \
        static constexpr CommandId GetCommandId() { return Name::Id; } \
        static constexpr ClusterId GetClusterId() { return ClusterNs::Id; }
// Closes the struct and its namespace and aliases DecodableType to Type, so one struct serves for
// both encoding and decoding.
#define MATTER_FIELDS_END()     \
    }                           \
    ;                           \
    using DecodableType = Type; \
    }

// For commands with no fields: the codec comes from EmptyFields and only the cluster and command
// ids are added.
#define MATTER_EMPTY_COMMAND(Name, ClusterNs)                               \
    namespace Name {                                                        \
    struct Type : DataModel::EmptyFields {                                  \
        static constexpr CommandId GetCommandId() { return Name::Id; }      \
        static constexpr ClusterId GetClusterId() { return ClusterNs::Id; } \
    };                                                                      \
    using DecodableType = Type;                                             \
    }

// Declares one value-initialized field plus its codec. Decode reads tag 0 into f0 and returns
// success for any other tag, so extra fields are ignored, and a missing field keeps its {} default
// such as 0. Encode wraps the field in a structure under the caller's tag.
#define MATTER_CODEC_1(T0, f0)                                                                \
    T0 f0{};                                                                                  \
    CHIP_ERROR Decode(TLV::TLVReader& reader) {                                               \
        return DataModel::DecodeStructFields(reader, [this](uint8_t tag, TLV::TLVReader& r) { \
            return tag == 0 ? detail::DecodeField(r, f0) : CHIP_NO_ERROR;                     \
        });                                                                                   \
    }                                                                                         \
    CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag) const {                           \
        TLV::TLVType outer;                                                                   \
        ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));     \
        ReturnErrorOnFailure(detail::EncodeField(writer, 0, f0));                             \
        return writer.EndContainer(outer);                                                    \
    }

// Same pattern for two fields: f0 at tag 0 and f1 at tag 1, decoded in any order and encoded in
// tag order.
#define MATTER_CODEC_2(T0, f0, T1, f1)                                                        \
    T0 f0{};                                                                                  \
    T1 f1{};                                                                                  \
    CHIP_ERROR Decode(TLV::TLVReader& reader) {                                               \
        return DataModel::DecodeStructFields(reader, [this](uint8_t tag, TLV::TLVReader& r) { \
            switch (tag) {                                                                    \
                case 0:                                                                       \
                    return detail::DecodeField(r, f0);                                        \
                case 1:                                                                       \
                    return detail::DecodeField(r, f1);                                        \
                default:                                                                      \
                    return CHIP_NO_ERROR;                                                     \
            }                                                                                 \
        });                                                                                   \
    }                                                                                         \
    CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag) const {                           \
        TLV::TLVType outer;                                                                   \
        ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));     \
        ReturnErrorOnFailure(detail::EncodeField(writer, 0, f0));                             \
        ReturnErrorOnFailure(detail::EncodeField(writer, 1, f1));                             \
        return writer.EndContainer(outer);                                                    \
    }

// Three fields at tags 0, 1 and 2, with unknown tags ignored as above.
#define MATTER_CODEC_3(T0, f0, T1, f1, T2, f2)                                                \
    T0 f0{};                                                                                  \
    T1 f1{};                                                                                  \
    T2 f2{};                                                                                  \
    CHIP_ERROR Decode(TLV::TLVReader& reader) {                                               \
        return DataModel::DecodeStructFields(reader, [this](uint8_t tag, TLV::TLVReader& r) { \
            switch (tag) {                                                                    \
                case 0:                                                                       \
                    return detail::DecodeField(r, f0);                                        \
                case 1:                                                                       \
                    return detail::DecodeField(r, f1);                                        \
                case 2:                                                                       \
                    return detail::DecodeField(r, f2);                                        \
                default:                                                                      \
                    return CHIP_NO_ERROR;                                                     \
            }                                                                                 \
        });                                                                                   \
    }                                                                                         \
    CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag) const {                           \
        TLV::TLVType outer;                                                                   \
        ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));     \
        ReturnErrorOnFailure(detail::EncodeField(writer, 0, f0));                             \
        ReturnErrorOnFailure(detail::EncodeField(writer, 1, f1));                             \
        ReturnErrorOnFailure(detail::EncodeField(writer, 2, f2));                             \
        return writer.EndContainer(outer);                                                    \
    }

// Five fields at tags 0 to 4. Codec macros are defined for one, two, three and five fields.
#define MATTER_CODEC_5(T0, f0, T1, f1, T2, f2, T3, f3, T4, f4)                                \
    T0 f0{};                                                                                  \
    T1 f1{};                                                                                  \
    T2 f2{};                                                                                  \
    T3 f3{};                                                                                  \
    T4 f4{};                                                                                  \
    CHIP_ERROR Decode(TLV::TLVReader& reader) {                                               \
        return DataModel::DecodeStructFields(reader, [this](uint8_t tag, TLV::TLVReader& r) { \
            switch (tag) {                                                                    \
                case 0:                                                                       \
                    return detail::DecodeField(r, f0);                                        \
                case 1:                                                                       \
                    return detail::DecodeField(r, f1);                                        \
                case 2:                                                                       \
                    return detail::DecodeField(r, f2);                                        \
                case 3:                                                                       \
                    return detail::DecodeField(r, f3);                                        \
                case 4:                                                                       \
                    return detail::DecodeField(r, f4);                                        \
                default:                                                                      \
                    return CHIP_NO_ERROR;                                                     \
            }                                                                                 \
        });                                                                                   \
    }                                                                                         \
    CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag) const {                           \
        TLV::TLVType outer;                                                                   \
        ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));     \
        ReturnErrorOnFailure(detail::EncodeField(writer, 0, f0));                             \
        ReturnErrorOnFailure(detail::EncodeField(writer, 1, f1));                             \
        ReturnErrorOnFailure(detail::EncodeField(writer, 2, f2));                             \
        ReturnErrorOnFailure(detail::EncodeField(writer, 3, f3));                             \
        ReturnErrorOnFailure(detail::EncodeField(writer, 4, f4));                             \
        return writer.EndContainer(outer);                                                    \
    }

namespace Identify::Commands {
// identifyTime is field 0, which identify in operations.cpp fills with its seconds argument.
MATTER_FIELDS_BEGIN(Identify, Clusters::Identify)
MATTER_CODEC_1(uint16_t, identifyTime)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(TriggerEffect, Clusters::Identify)
MATTER_CODEC_2(uint8_t, effectIdentifier, uint8_t, effectVariant)
MATTER_FIELDS_END()
}  // namespace Identify::Commands

namespace Groups::Commands {
// Requests carry groupID at tag 0 and, where present, groupName at tag 1. Each response leads with
// a status byte at tag 0, the shape response_code reads as a code.
MATTER_FIELDS_BEGIN(AddGroup, Clusters::Groups)
MATTER_CODEC_2(GroupId, groupID, CharSpan, groupName)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(ViewGroup, Clusters::Groups)
MATTER_CODEC_1(GroupId, groupID)
MATTER_FIELDS_END()
MATTER_EMPTY_COMMAND(GetGroupMembership, Clusters::Groups)
MATTER_FIELDS_BEGIN(RemoveGroup, Clusters::Groups)
MATTER_CODEC_1(GroupId, groupID)
MATTER_FIELDS_END()
MATTER_EMPTY_COMMAND(RemoveAllGroups, Clusters::Groups)
MATTER_FIELDS_BEGIN(AddGroupIfIdentifying, Clusters::Groups)
MATTER_CODEC_2(GroupId, groupID, CharSpan, groupName)
MATTER_FIELDS_END()
// Responses: status and group id.
MATTER_FIELDS_BEGIN(AddGroupResponse, Clusters::Groups)
MATTER_CODEC_2(uint8_t, status, GroupId, groupID)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(ViewGroupResponse, Clusters::Groups)
MATTER_CODEC_3(uint8_t, status, GroupId, groupID, CharSpan, groupName)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(RemoveGroupResponse, Clusters::Groups)
MATTER_CODEC_2(uint8_t, status, GroupId, groupID)
MATTER_FIELDS_END()
}  // namespace Groups::Commands

namespace OnOff::Commands {
// The three empty commands here are the ones invoke_on_off sends.
MATTER_EMPTY_COMMAND(Off, Clusters::OnOff)
MATTER_EMPTY_COMMAND(On, Clusters::OnOff)
MATTER_EMPTY_COMMAND(Toggle, Clusters::OnOff)
MATTER_FIELDS_BEGIN(OffWithEffect, Clusters::OnOff)
MATTER_CODEC_2(uint8_t, effectIdentifier, uint8_t, effectVariant)
MATTER_FIELDS_END()
MATTER_EMPTY_COMMAND(OnWithRecallGlobalScene, Clusters::OnOff)
MATTER_FIELDS_BEGIN(OnWithTimedOff, Clusters::OnOff)
MATTER_CODEC_3(uint8_t, onOffControl, uint16_t, onTime, uint16_t, offWaitTime)
MATTER_FIELDS_END()
}  // namespace OnOff::Commands

namespace GeneralCommissioning::Commands {
// expiryLengthSeconds is tag 0 and breadcrumb tag 1. Each response below leads with errorCode,
// which from_handler reads as the result code, so 0 means ok.
MATTER_FIELDS_BEGIN(ArmFailSafe, Clusters::GeneralCommissioning)
MATTER_CODEC_2(uint16_t, expiryLengthSeconds, uint64_t, breadcrumb)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(ArmFailSafeResponse, Clusters::GeneralCommissioning)
MATTER_CODEC_2(uint8_t, errorCode, CharSpan, debugText)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(SetRegulatoryConfig, Clusters::GeneralCommissioning)
MATTER_CODEC_3(uint8_t, newRegulatoryConfig, CharSpan, countryCode, uint64_t, breadcrumb)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(SetRegulatoryConfigResponse, Clusters::GeneralCommissioning)
MATTER_CODEC_2(uint8_t, errorCode, CharSpan, debugText)
MATTER_FIELDS_END()
MATTER_EMPTY_COMMAND(CommissioningComplete, Clusters::GeneralCommissioning)
MATTER_FIELDS_BEGIN(CommissioningCompleteResponse, Clusters::GeneralCommissioning)
MATTER_CODEC_2(uint8_t, errorCode, CharSpan, debugText)
MATTER_FIELDS_END()
}  // namespace GeneralCommissioning::Commands

namespace GeneralDiagnostics::Commands {
// enableKey is carried as raw bytes. In TimeSnapshotResponse, an empty posixTimeMs is left out of
// the encoding.
MATTER_FIELDS_BEGIN(TestEventTrigger, Clusters::GeneralDiagnostics)
MATTER_CODEC_2(ByteSpan, enableKey, uint64_t, eventTrigger)
MATTER_FIELDS_END()
MATTER_EMPTY_COMMAND(TimeSnapshot, Clusters::GeneralDiagnostics)
MATTER_FIELDS_BEGIN(TimeSnapshotResponse, Clusters::GeneralDiagnostics)
MATTER_CODEC_2(uint64_t, systemTimeMs, std::optional<uint64_t>, posixTimeMs)
MATTER_FIELDS_END()
}  // namespace GeneralDiagnostics::Commands

namespace AdministratorCommissioning::Commands {
// Five fields in this tag order: timeout, verifier, discriminator, iterations, salt.
MATTER_FIELDS_BEGIN(OpenCommissioningWindow, Clusters::AdministratorCommissioning)
MATTER_CODEC_5(uint16_t, commissioningTimeout, ByteSpan, PAKEPasscodeVerifier, uint16_t,
               discriminator, uint32_t, iterations, ByteSpan, salt)
MATTER_FIELDS_END()
MATTER_EMPTY_COMMAND(RevokeCommissioning, Clusters::AdministratorCommissioning)
}  // namespace AdministratorCommissioning::Commands

namespace OperationalCredentials::Commands {
// The responses in this cluster lead with their first field. NOCResponse leads with statusCode,
// which from_handler reads after remove_fabric, and its optional fields are omitted when empty.
MATTER_FIELDS_BEGIN(AttestationRequest, Clusters::OperationalCredentials)
MATTER_CODEC_1(ByteSpan, attestationNonce)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(AttestationResponse, Clusters::OperationalCredentials)
MATTER_CODEC_2(ByteSpan, attestationElements, ByteSpan, attestationSignature)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(CertificateChainRequest, Clusters::OperationalCredentials)
MATTER_CODEC_1(uint8_t, certificateType)  // 1 = DAC, 2 = PAI
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(CertificateChainResponse, Clusters::OperationalCredentials)
MATTER_CODEC_1(ByteSpan, certificate)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(CSRRequest, Clusters::OperationalCredentials)
MATTER_CODEC_2(ByteSpan, CSRNonce, std::optional<bool>, isForUpdateNOC)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(CSRResponse, Clusters::OperationalCredentials)
MATTER_CODEC_2(ByteSpan, NOCSRElements, ByteSpan, attestationSignature)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(AddNOC, Clusters::OperationalCredentials)
MATTER_CODEC_5(ByteSpan, NOCValue, std::optional<ByteSpan>, ICACValue, ByteSpan, IPKValue, uint64_t,
               caseAdminSubject, uint16_t, adminVendorId)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(UpdateNOC, Clusters::OperationalCredentials)
MATTER_CODEC_2(ByteSpan, NOCValue, std::optional<ByteSpan>, ICACValue)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(NOCResponse, Clusters::OperationalCredentials)
MATTER_CODEC_3(uint8_t, statusCode, std::optional<uint8_t>, fabricIndex, std::optional<CharSpan>,
               debugText)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(UpdateFabricLabel, Clusters::OperationalCredentials)
MATTER_CODEC_1(CharSpan, label)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(RemoveFabric, Clusters::OperationalCredentials)
MATTER_CODEC_1(uint8_t, fabricIndex)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(AddTrustedRootCertificate, Clusters::OperationalCredentials)
MATTER_CODEC_1(ByteSpan, rootCACertificate)
MATTER_FIELDS_END()
}  // namespace OperationalCredentials::Commands

namespace GroupKeyManagement::Commands {
// The key set travels as an opaque structure here: only its id is read.
namespace KeySetWrite {
// Written by hand because the id sits one structure down. An id of 5 encodes as {0:{0:5}} under
// the caller's tag.
struct Type {
    static constexpr CommandId GetCommandId() { return KeySetWrite::Id; }
    static constexpr ClusterId GetClusterId() { return Clusters::GroupKeyManagement::Id; }
    uint16_t groupKeySetID = 0;  // field 0 of the groupKeySet structure (field 0)
    CHIP_ERROR Decode(TLV::TLVReader& reader) {
        return DataModel::DecodeStructFields(reader, [this](uint8_t tag, TLV::TLVReader& r) {
            // Outer fields other than tag 0 are skipped unread.
            if (tag != 0) {
                return CHIP_NO_ERROR;
            }
            // Decodes the nested structure through the same reader. Only its tag 0 fills
            // groupKeySetID; other members are ignored.
            return DataModel::DecodeStructFields(r, [this](uint8_t inner, TLV::TLVReader& rr) {
                return inner == 0 ? DataModel::Decode(rr, groupKeySetID) : CHIP_NO_ERROR;
            });
        });
    }
    CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag) const {
        TLV::TLVType outer;
        TLV::TLVType inner;
        // Encode mirrors Decode: the outer structure, then the inner structure at tag 0, closed in
        // reverse order.
        ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));
        ReturnErrorOnFailure(
            writer.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Structure, inner));
        ReturnErrorOnFailure(writer.Put(TLV::ContextTag(0), groupKeySetID));
        ReturnErrorOnFailure(writer.EndContainer(inner));
        return writer.EndContainer(outer);
    }
};
using DecodableType = Type;
}  // namespace KeySetWrite
// These two take only the key set id, at tag 0.
MATTER_FIELDS_BEGIN(KeySetRead, Clusters::GroupKeyManagement)
MATTER_CODEC_1(uint16_t, groupKeySetID)
MATTER_FIELDS_END()
MATTER_FIELDS_BEGIN(KeySetRemove, Clusters::GroupKeyManagement)
MATTER_CODEC_1(uint16_t, groupKeySetID)
MATTER_FIELDS_END()
MATTER_EMPTY_COMMAND(KeySetReadAllIndices, Clusters::GroupKeyManagement)
}  // namespace GroupKeyManagement::Commands

#undef MATTER_FIELDS_BEGIN
#undef MATTER_FIELDS_END
#undef MATTER_EMPTY_COMMAND
#undef MATTER_CODEC_1
#undef MATTER_CODEC_2
#undef MATTER_CODEC_3
#undef MATTER_CODEC_5

}  // namespace chip::app::Clusters
