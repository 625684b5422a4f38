// Attributes of the root node's clusters that the stack serves from its own state and from the
// platform's providers (the external attributes of the tables).
#include <cstdio>
#include <cstring>

#include "attribute_access.h"
#include "matter/app-common/ids.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"
#include "matter/platform/DiagnosticDataProvider.h"
#include "matter/support/CodeUtils.h"
#include "reset.h"

namespace chip::app {
namespace {

namespace Globals = Clusters::Globals::Attributes;
using TLV::AnonymousTag;
using TLV::ContextTag;

// Encoded unchanged as Basic Information's DataModelRevision.
constexpr uint16_t kDataModelRevision = 17;
// Encoded unchanged as the uint32 SpecificationVersion.
constexpr uint32_t kSpecificationVersion = 0x01030000;

// The text must be NUL-terminated, because its length comes from strlen. The terminator itself is
// not encoded.
CHIP_ERROR encode_text(AttributeValueEncoder& encoder, const char* text) {
    return encoder.Encode(CharSpan(text, std::strlen(text)));
}

// A provider string getter into a local buffer, then encoded.
template <typename Getter>
CHIP_ERROR encode_provider_text(AttributeValueEncoder& encoder, Getter getter) {
    // The buffer is zero-filled, so a getter that writes nothing leaves an empty string. A getter
    // error returns before anything is encoded, so the attribute read fails instead of sending
    // partial text.
    char buffer[257] = {};
    ReturnErrorOnFailure(getter(buffer, sizeof(buffer)));
    return encode_text(encoder, buffer);
}

// Built without an endpoint, so it answers the Descriptor cluster on each endpoint from the fixed
// endpoint table. Attributes not listed return success without encoding, which leaves them to the
// attribute table.
class DescriptorAccess : public AttributeAccessInterface {
  public:
    DescriptorAccess() : AttributeAccessInterface(std::nullopt, Clusters::Descriptor::Id) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        namespace A = Clusters::Descriptor::Attributes;
        const EmberAfFixedEndpoint* endpoint = emberAfFindEndpoint(path.mEndpointId);
        // A path on an endpoint missing from the fixed table fails with
        // CHIP_ERROR_INVALID_ARGUMENT before any attribute is looked at.
        VerifyOrReturnError(endpoint != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
        switch (path.mAttributeId) {
            case A::DeviceTypeList::Id:
                // Writes one structure per device type: tag 0 holds the device id, and tag 1 holds
                // the revision narrowed to 16 bits.
                return encoder.EncodeList([endpoint](const auto& list) -> CHIP_ERROR {
                    for (const EmberAfDeviceType& type : endpoint->deviceTypes) {
                        TLV::TLVWriter& writer = list.Writer();
                        TLV::TLVType outer;
                        ReturnErrorOnFailure(
                            writer.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, outer));
                        ReturnErrorOnFailure(writer.Put(ContextTag(0), type.deviceId));
                        ReturnErrorOnFailure(
                            writer.Put(ContextTag(1), static_cast<uint16_t>(type.deviceVersion)));
                        ReturnErrorOnFailure(writer.EndContainer(outer));
                    }
                    return CHIP_NO_ERROR;
                });
            case A::ServerList::Id:
            case A::ClientList::Id: {
                // Both lists share one walk over the endpoint type's clusters, with the flag
                // choosing the IsServer or IsClient test. A cluster that passes both tests appears
                // in both lists.
                const bool servers = path.mAttributeId == A::ServerList::Id;
                return encoder.EncodeList([endpoint, servers](const auto& list) -> CHIP_ERROR {
                    for (uint8_t i = 0; i < endpoint->endpointType->clusterCount; ++i) {
                        const EmberAfCluster& cluster = endpoint->endpointType->cluster[i];
                        if (servers ? cluster.IsServer() : cluster.IsClient()) {
                            ReturnErrorOnFailure(list.Encode(cluster.clusterId));
                        }
                    }
                    return CHIP_NO_ERROR;
                });
            }
            case A::PartsList::Id:
                return encoder.EncodeList([endpoint](const auto& list) -> CHIP_ERROR {
                    // Only enabled endpoints are listed. For example, take endpoints 0, 1 and 2,
                    // where endpoint 2's parent is 1. The root reports [1, 2], endpoint 1 reports
                    // [2], and endpoint 2 reports an empty list.
                    for (const EmberAfFixedEndpoint& other : emberAfFixedEndpoints()) {
                        // The root lists every other endpoint; others their children.
                        const bool part = endpoint->endpoint == kRootEndpointId
                                              ? other.endpoint != kRootEndpointId
                                              : other.parentEndpointId == endpoint->endpoint;
                        if (part && other.enabled) {
                            ReturnErrorOnFailure(list.Encode(other.endpoint));
                        }
                    }
                    return CHIP_NO_ERROR;
                });
            // These two globals are answered from fixed values, not from the table.
            case Globals::kFeatureMap:
                return encoder.Encode(static_cast<uint32_t>(0));
            case Globals::kClusterRevision:
                return encoder.Encode(static_cast<uint16_t>(2));
            default:
                return CHIP_NO_ERROR;
        }
    }
};

// Reads come from the device instance info provider and the configuration manager. When the info
// provider is null, only the attributes that need it fail with CHIP_ERROR_INCORRECT_STATE. The
// fixed values and the configuration-backed attributes still answer.
class BasicInformationAccess : public AttributeAccessInterface {
  public:
    BasicInformationAccess()
        : AttributeAccessInterface(std::nullopt, Clusters::BasicInformation::Id) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        namespace A = Clusters::BasicInformation::Attributes;
        DeviceLayer::DeviceInstanceInfoProvider* info =
            DeviceLayer::GetDeviceInstanceInfoProvider();
        DeviceLayer::ConfigurationManager& config = DeviceLayer::ConfigurationMgr();
        switch (path.mAttributeId) {
            case A::DataModelRevision::Id:
                return encoder.Encode(kDataModelRevision);
            case A::VendorName::Id:
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                return encode_provider_text(
                    encoder, [info](char* b, size_t n) { return info->GetVendorName(b, n); });
            case A::VendorID::Id: {
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                uint16_t id = 0;
                ReturnErrorOnFailure(info->GetVendorId(id));
                return encoder.Encode(id);
            }
            case A::ProductName::Id:
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                return encode_provider_text(
                    encoder, [info](char* b, size_t n) { return info->GetProductName(b, n); });
            case A::ProductID::Id: {
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                uint16_t id = 0;
                ReturnErrorOnFailure(info->GetProductId(id));
                return encoder.Encode(id);
            }
            case A::Location::Id: {
                // Three bytes leave room for two characters and a terminator. Any read failure, or
                // a length other than 2, falls back to "XX".
                char code[3] = {};
                size_t length = 0;
                if (config.GetCountryCode(code, sizeof(code), length) != CHIP_NO_ERROR ||
                    length != 2) {
                    return encode_text(encoder, "XX");
                }
                return encoder.Encode(CharSpan(code, 2));
            }
            case A::HardwareVersion::Id: {
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                uint16_t version = 0;
                ReturnErrorOnFailure(info->GetHardwareVersion(version));
                return encoder.Encode(version);
            }
            case A::HardwareVersionString::Id:
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                return encode_provider_text(encoder, [info](char* b, size_t n) {
                    return info->GetHardwareVersionString(b, n);
                });
            case A::SoftwareVersion::Id: {
                uint32_t version = 0;
                ReturnErrorOnFailure(config.GetSoftwareVersion(version));
                return encoder.Encode(version);
            }
            case A::SoftwareVersionString::Id:
                return encode_provider_text(encoder, [&config](char* b, size_t n) {
                    return config.GetSoftwareVersionString(b, n);
                });
            // The date is encoded as text in the form YYYYMMDD. For example, year 1, month 2 and
            // day 3 become "00010203". The largest possible fields take 11 characters plus a NUL,
            // which fits in 16 bytes.
            case A::ManufacturingDate::Id: {
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                uint16_t year = 0;
                uint8_t month = 0;
                uint8_t day = 0;
                ReturnErrorOnFailure(info->GetManufacturingDate(year, month, day));
                char text[16];
                std::snprintf(text, sizeof(text), "%04u%02u%02u", static_cast<unsigned>(year),
                              static_cast<unsigned>(month), static_cast<unsigned>(day));
                return encode_text(encoder, text);
            }
            case A::PartNumber::Id:
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                return encode_provider_text(
                    encoder, [info](char* b, size_t n) { return info->GetPartNumber(b, n); });
            case A::ProductURL::Id:
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                return encode_provider_text(
                    encoder, [info](char* b, size_t n) { return info->GetProductURL(b, n); });
            case A::ProductLabel::Id:
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                return encode_provider_text(
                    encoder, [info](char* b, size_t n) { return info->GetProductLabel(b, n); });
            case A::SerialNumber::Id:
                VerifyOrReturnError(info != nullptr, CHIP_ERROR_INCORRECT_STATE);
                return encode_provider_text(
                    encoder, [info](char* b, size_t n) { return info->GetSerialNumber(b, n); });
            case A::UniqueID::Id:
                return encode_provider_text(
                    encoder, [&config](char* b, size_t n) { return config.GetUniqueId(b, n); });
            // Encodes a structure whose tag 0 and tag 1 both hold the value 3.
            case A::CapabilityMinima::Id:
                return encoder.EncodeStruct([](TLV::TLVWriter& writer) -> CHIP_ERROR {
                    ReturnErrorOnFailure(writer.Put(ContextTag(0), static_cast<uint16_t>(3)));
                    return writer.Put(ContextTag(1), static_cast<uint16_t>(3));
                });
            case A::SpecificationVersion::Id:
                return encoder.Encode(kSpecificationVersion);
            case A::MaxPathsPerInvoke::Id:
                return encoder.Encode(static_cast<uint16_t>(1));
            // Unlisted attributes fall back to the table's stored values.
            default:
                return CHIP_NO_ERROR;  // the table's values
        }
    }

    // Location is the only writable attribute here; every other attribute gets
    // CHIP_ERROR_UNSUPPORTED_ATTRIBUTE. The value must be exactly two characters before it is
    // stored. For example, "US" is stored and "USA" is rejected with CHIP_ERROR_INVALID_ARGUMENT.
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& decoder) override {
        VerifyOrReturnError(
            path.mAttributeId == Clusters::BasicInformation::Attributes::Location::Id,
            CHIP_ERROR_UNSUPPORTED_ATTRIBUTE);
        CharSpan code;
        ReturnErrorOnFailure(decoder.Decode(code));
        VerifyOrReturnError(code.size() == 2, CHIP_ERROR_INVALID_ARGUMENT);
        return DeviceLayer::ConfigurationMgr().StoreCountryCode(code.data(), code.size());
    }
};

// Answers four attributes from fixed values and the configuration manager, and leaves the others
// to the table.
class GeneralCommissioningAccess : public AttributeAccessInterface {
  public:
    GeneralCommissioningAccess()
        : AttributeAccessInterface(std::nullopt, Clusters::GeneralCommissioning::Id) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        namespace A = Clusters::GeneralCommissioning::Attributes;
        DeviceLayer::ConfigurationManager& config = DeviceLayer::ConfigurationMgr();
        switch (path.mAttributeId) {
            case A::BasicCommissioningInfo::Id:
                // Fail-safe expiry length 60 s, at most 900 s in total.
                return encoder.EncodeStruct([](TLV::TLVWriter& writer) -> CHIP_ERROR {
                    ReturnErrorOnFailure(writer.Put(ContextTag(0), static_cast<uint16_t>(60)));
                    return writer.Put(ContextTag(1), static_cast<uint16_t>(900));
                });
            // Both configuration reads pass any error straight back, so the attribute read fails
            // rather than reporting a default.
            case A::RegulatoryConfig::Id: {
                uint8_t location = 0;
                ReturnErrorOnFailure(config.GetRegulatoryLocation(location));
                return encoder.Encode(location);
            }
            case A::LocationCapability::Id: {
                uint8_t capability = 0;
                ReturnErrorOnFailure(config.GetLocationCapability(capability));
                return encoder.Encode(capability);
            }
            case A::SupportsConcurrentConnection::Id:
                return encoder.Encode(true);
            default:
                return CHIP_NO_ERROR;
        }
    }
};

// Reads come from the platform diagnostic data provider. Only UpTime has a fallback when the
// provider fails.
class GeneralDiagnosticsAccess : public AttributeAccessInterface {
  public:
    GeneralDiagnosticsAccess()
        : AttributeAccessInterface(std::nullopt, Clusters::GeneralDiagnostics::Id) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        namespace A = Clusters::GeneralDiagnostics::Attributes;
        DeviceLayer::DiagnosticDataProvider& diagnostics = DeviceLayer::GetDiagnosticDataProvider();
        switch (path.mAttributeId) {
            // A provider failure yields an empty list, not an error. The list is released after
            // encoding whether or not encoding succeeded. The encoding result is held in err so
            // that the release happens before it is returned.
            case A::NetworkInterfaces::Id: {
                DeviceLayer::NetworkInterface* list = nullptr;
                if (diagnostics.GetNetworkInterfaces(&list) != CHIP_NO_ERROR) {
                    return encoder.EncodeEmptyList();
                }
                const CHIP_ERROR err = encoder.EncodeList([list](const auto& items) -> CHIP_ERROR {
                    // Each interface becomes a structure with tags 0 to 7. Tags 2 and 3 are null,
                    // tag 5 is always an empty array, and tag 6 holds the IPv6 addresses.
                    for (DeviceLayer::NetworkInterface* it = list; it != nullptr; it = it->Next) {
                        TLV::TLVWriter& writer = items.Writer();
                        TLV::TLVType outer;
                        TLV::TLVType addresses;
                        ReturnErrorOnFailure(
                            writer.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, outer));
                        ReturnErrorOnFailure(writer.PutString(ContextTag(0), it->Name));
                        ReturnErrorOnFailure(writer.Put(ContextTag(1), it->isOperational));
                        ReturnErrorOnFailure(writer.PutNull(ContextTag(2)));
                        ReturnErrorOnFailure(writer.PutNull(ContextTag(3)));
                        ReturnErrorOnFailure(writer.Put(ContextTag(4), it->hardwareAddress));
                        ReturnErrorOnFailure(
                            writer.StartContainer(ContextTag(5), TLV::kTLVType_Array, addresses));
                        ReturnErrorOnFailure(writer.EndContainer(addresses));
                        ReturnErrorOnFailure(
                            writer.StartContainer(ContextTag(6), TLV::kTLVType_Array, addresses));
                        // Bounded both by the interface's count and by the platform maximum, so a
                        // larger count never reads past the address array.
                        for (size_t i = 0;
                             i < it->Ipv6AddressCount && i < DeviceLayer::kMaxIPv6AddrCount; ++i) {
                            ReturnErrorOnFailure(
                                writer.Put(AnonymousTag(), it->Ipv6AddressSpans[i]));
                        }
                        ReturnErrorOnFailure(writer.EndContainer(addresses));
                        ReturnErrorOnFailure(
                            writer.Put(ContextTag(7), static_cast<uint8_t>(it->type)));
                        ReturnErrorOnFailure(writer.EndContainer(outer));
                    }
                    return CHIP_NO_ERROR;
                });
                diagnostics.ReleaseNetworkInterfaces(list);
                return err;
            }
            case A::RebootCount::Id: {
                uint16_t count = 0;
                ReturnErrorOnFailure(diagnostics.GetRebootCount(count));
                return encoder.Encode(count);
            }
            case A::UpTime::Id: {
                uint64_t upTime = 0;
                // The fallback converts monotonic milliseconds to whole seconds. For example,
                // 125500 ms is reported as 125 s.
                if (diagnostics.GetUpTime(upTime) != CHIP_NO_ERROR) {
                    upTime = System::Clock::GetMonotonicMilliseconds64().count() / 1000;
                }
                return encoder.Encode(upTime);
            }
            case A::TestEventTriggersEnabled::Id:
                return encoder.Encode(false);
            case Globals::kFeatureMap:
                return encoder.Encode(static_cast<uint32_t>(0));
            case Globals::kClusterRevision:
                return encoder.Encode(static_cast<uint16_t>(2));
            default:
                return CHIP_NO_ERROR;
        }
    }
};

// WindowStatus comes from the commissioning window manager. The admin fields come from its
// enhanced window and are null when there is none.
class AdministratorCommissioningAccess : public AttributeAccessInterface {
  public:
    AdministratorCommissioningAccess()
        : AttributeAccessInterface(std::nullopt, Clusters::AdministratorCommissioning::Id) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        namespace A = Clusters::AdministratorCommissioning::Attributes;
        switch (path.mAttributeId) {
            case A::WindowStatus::Id:
                return encoder.Encode(
                    static_cast<uint8_t>(Server::GetInstance()
                                             .GetCommissioningWindowManager()
                                             .CommissioningWindowStatusForCluster()));
            case A::AdminFabricIndex::Id:
            case A::AdminVendorId::Id: {
                const auto* window =
                    Server::GetInstance().GetCommissioningWindowManager().GetEnhancedWindow();
                if (window == nullptr) {
                    return encoder.EncodeNull();  // closed, or opened by the main processor
                }
                return path.mAttributeId == A::AdminFabricIndex::Id
                           ? encoder.Encode(window->fabricIndex)
                           : encoder.Encode(window->vendorId);
            }
            default:
                return CHIP_NO_ERROR;
        }
    }
};

// One stack buffer of this size is used per certificate. encode_noc holds two of them at once.
constexpr size_t kMaxStoredCertificate = 400;

// {1: NOC, 2: ICAC or null, 0xFE: fabric index}; fabrics added without certificates (the
// in-process commissioner) are left out.
CHIP_ERROR encode_noc(TLV::TLVWriter& writer, FabricIndex index) {
    // The code treats an empty NOC span after the read as no certificate; such a fabric gives no
    // entry, so the list can be shorter than the fabric count. The ICAC is read only after a NOC
    // is found. A failure of either read aborts the whole NOCs list.
    uint8_t noc[kMaxStoredCertificate];
    uint8_t icac[kMaxStoredCertificate];
    MutableByteSpan nocSpan(noc);
    MutableByteSpan icacSpan(icac);
    ReturnErrorOnFailure(
        internal::ReadFabricCertificate(index, internal::FabricCertificate::kNoc, nocSpan));
    if (nocSpan.empty()) {
        return CHIP_NO_ERROR;
    }
    ReturnErrorOnFailure(
        internal::ReadFabricCertificate(index, internal::FabricCertificate::kIcac, icacSpan));
    TLV::TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), ByteSpan(nocSpan)));
    // An empty ICAC span is encoded as null at tag 2, not as empty bytes.
    if (icacSpan.empty()) {
        ReturnErrorOnFailure(writer.PutNull(ContextTag(2)));
    } else {
        ReturnErrorOnFailure(writer.Put(ContextTag(2), ByteSpan(icacSpan)));
    }
    ReturnErrorOnFailure(writer.Put(ContextTag(0xFE), index));
    return writer.EndContainer(outer);
}

// Each list skips fabric slots that are not initialized. A certificate read error ends the list
// being encoded with that error.
class OperationalCredentialsAccess : public AttributeAccessInterface {
  public:
    OperationalCredentialsAccess()
        : AttributeAccessInterface(std::nullopt, Clusters::OperationalCredentials::Id) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        namespace A = Clusters::OperationalCredentials::Attributes;
        FabricTable& fabrics = Server::GetInstance().GetFabricTable();
        switch (path.mAttributeId) {
            case A::NOCs::Id:
                return encoder.EncodeList([&fabrics](const auto& list) -> CHIP_ERROR {
                    for (const FabricInfo& fabric : fabrics) {
                        if (fabric.IsInitialized()) {
                            ReturnErrorOnFailure(
                                encode_noc(list.Writer(), fabric.GetFabricIndex()));
                        }
                    }
                    return CHIP_NO_ERROR;
                });
            case A::TrustedRootCertificates::Id:
                return encoder.EncodeList([&fabrics](const auto& list) -> CHIP_ERROR {
                    for (const FabricInfo& fabric : fabrics) {
                        if (!fabric.IsInitialized()) {
                            continue;
                        }
                        uint8_t root[kMaxStoredCertificate];
                        MutableByteSpan span(root);
                        ReturnErrorOnFailure(internal::ReadFabricCertificate(
                            fabric.GetFabricIndex(), internal::FabricCertificate::kRoot, span));
                        // A fabric with no stored root is left out instead of being listed with
                        // empty bytes.
                        if (!span.empty()) {
                            ReturnErrorOnFailure(list.Writer().Put(AnonymousTag(), ByteSpan(span)));
                        }
                    }
                    return CHIP_NO_ERROR;
                });
            case A::Fabrics::Id:
                return encoder.EncodeList([&fabrics](const auto& list) -> CHIP_ERROR {
                    for (const FabricInfo& fabric : fabrics) {
                        if (!fabric.IsInitialized()) {
                            continue;
                        }
                        TLV::TLVWriter& writer = list.Writer();
                        TLV::TLVType outer;
                        ReturnErrorOnFailure(
                            writer.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, outer));
                        // Each fabric descriptor holds, in order, the root public key at its fixed
                        // P-256 length, then the vendor id, fabric id, node id, label and, at
                        // 0xFE, the fabric index.
                        ReturnErrorOnFailure(writer.PutBytes(ContextTag(1),
                                                             fabric.GetRootPublicKey().ConstBytes(),
                                                             Crypto::P256PublicKey::Length()));
                        ReturnErrorOnFailure(writer.Put(ContextTag(2), fabric.GetVendorId()));
                        ReturnErrorOnFailure(writer.Put(ContextTag(3), fabric.GetFabricId()));
                        ReturnErrorOnFailure(writer.Put(ContextTag(4), fabric.GetNodeId()));
                        ReturnErrorOnFailure(writer.Put(ContextTag(5), fabric.GetFabricLabel()));
                        ReturnErrorOnFailure(writer.Put(ContextTag(0xFE), fabric.GetFabricIndex()));
                        ReturnErrorOnFailure(writer.EndContainer(outer));
                    }
                    return CHIP_NO_ERROR;
                });
            case A::SupportedFabrics::Id:
                // Reports the fabric table's compile-time capacity, narrowed to uint8_t.
                return encoder.Encode(static_cast<uint8_t>(FabricTable::kMaxFabrics));
            case A::CommissionedFabrics::Id:
                return encoder.Encode(fabrics.FabricCount());
            case A::CurrentFabricIndex::Id:
                // Depends on the fabric the reader is accessing through, so two clients on
                // different fabrics read different values.
                return encoder.Encode(encoder.AccessingFabricIndex());
            default:
                return CHIP_NO_ERROR;
        }
    }
};

// The entry AddNOC makes: {privilege Administer, authMode CASE, subjects [admin], targets null}.
CHIP_ERROR encode_admin_entry(TLV::TLVWriter& writer, FabricIndex index, uint64_t subject) {
    constexpr uint8_t kAdminister = 5;
    constexpr uint8_t kCase = 2;
    TLV::TLVType entry;
    TLV::TLVType subjects;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, entry));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), kAdminister));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), kCase));
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(3), TLV::kTLVType_Array, subjects));
    ReturnErrorOnFailure(writer.Put(AnonymousTag(), subject));
    ReturnErrorOnFailure(writer.EndContainer(subjects));
    ReturnErrorOnFailure(writer.PutNull(ContextTag(4)));
    ReturnErrorOnFailure(writer.Put(ContextTag(0xFE), index));
    return writer.EndContainer(entry);
}

// The ACL is not stored here. It is rebuilt on each read, with one administrator entry for each
// initialized fabric whose admin subject ReadFabricAdmin returns. A fabric without one contributes
// no entry.
class AccessControlAccess : public AttributeAccessInterface {
  public:
    AccessControlAccess() : AttributeAccessInterface(std::nullopt, Clusters::AccessControl::Id) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        namespace A = Clusters::AccessControl::Attributes;
        switch (path.mAttributeId) {
            case A::Acl::Id:
                return encoder.EncodeList([](const auto& list) -> CHIP_ERROR {
                    for (const FabricInfo& fabric : Server::GetInstance().GetFabricTable()) {
                        uint64_t subject = 0;
                        if (fabric.IsInitialized() &&
                            internal::ReadFabricAdmin(fabric.GetFabricIndex(), subject)) {
                            ReturnErrorOnFailure(encode_admin_entry(
                                list.Writer(), fabric.GetFabricIndex(), subject));
                        }
                    }
                    return CHIP_NO_ERROR;
                });
            // These limits are fixed values and do not depend on how many entries exist.
            case A::SubjectsPerAccessControlEntry::Id:
                return encoder.Encode(static_cast<uint16_t>(4));
            case A::TargetsPerAccessControlEntry::Id:
                return encoder.Encode(static_cast<uint16_t>(3));
            case A::AccessControlEntriesPerFabric::Id:
                return encoder.Encode(static_cast<uint16_t>(4));
            case Globals::kClusterRevision:
                return encoder.Encode(static_cast<uint16_t>(1));
            default:
                return CHIP_NO_ERROR;
        }
    }
};

// Both group lists always read as empty, and both per-fabric maxima read as 1.
class GroupKeyManagementAccess : public AttributeAccessInterface {
  public:
    GroupKeyManagementAccess()
        : AttributeAccessInterface(std::nullopt, Clusters::GroupKeyManagement::Id) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        namespace A = Clusters::GroupKeyManagement::Attributes;
        switch (path.mAttributeId) {
            case A::GroupKeyMap::Id:
            case A::GroupTable::Id:
                return encoder.EncodeEmptyList();
            case A::MaxGroupsPerFabric::Id:
            case A::MaxGroupKeysPerFabric::Id:
                return encoder.Encode(static_cast<uint16_t>(1));
            case Globals::kFeatureMap:
                return encoder.Encode(static_cast<uint32_t>(0));
            case Globals::kClusterRevision:
                return encoder.Encode(static_cast<uint16_t>(1));
            default:
                return CHIP_NO_ERROR;
        }
    }
};

// Each override is a namespace-scope object that lives for the whole program. That lasts beyond
// registration, which passes each override by address.
DescriptorAccess descriptor_access;
BasicInformationAccess basic_information_access;
GeneralCommissioningAccess general_commissioning_access;
GeneralDiagnosticsAccess general_diagnostics_access;
AdministratorCommissioningAccess administrator_commissioning_access;
OperationalCredentialsAccess operational_credentials_access;
AccessControlAccess access_control_access;
GroupKeyManagementAccess group_key_management_access;

}  // namespace

// Registers all eight stack overrides. Each one was constructed with no endpoint, so it serves its
// cluster on every endpoint.
void RegisterStackAttributeAccess() {
    AttributeAccessInterface* all[] = {
        &descriptor_access,
        &basic_information_access,
        &general_commissioning_access,
        &general_diagnostics_access,
        &administrator_commissioning_access,
        &operational_credentials_access,
        &access_control_access,
        &group_key_management_access,
    };
    for (AttributeAccessInterface* access : all) {
        // The result is ignored, so calling this again leaves the earlier registrations in place.
        registerAttributeAccessOverride(access);  // false when already registered
    }
}

}  // namespace chip::app
