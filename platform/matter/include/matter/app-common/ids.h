// Cluster, attribute, command and event ids of the clusters this device serves.
#pragma once

#include "matter/core/DataModelTypes.h"

namespace chip::app::Clusters {

// Each use expands to an inline constexpr uint32_t, so every id has a single definition across all
// files that include this header. Command and event ids are also uint32_t, though their values
// here fit in one byte. The preprocessor ignores namespaces, so the macro stays defined until the
// #undef near the end of the file. That #undef keeps it from leaking into any file that includes
// this header.
#define MATTER_ID(name, value) inline constexpr uint32_t name = value

namespace Identify {
// The cluster id sits at Clusters::Identify::Id. Attribute, command and event ids live one or two
// namespaces deeper, so each needs its full path, e.g. Identify::Attributes::IdentifyTime::Id.
MATTER_ID(Id, 0x0003);
namespace Attributes {
namespace IdentifyTime {
MATTER_ID(Id, 0x0000);
}
namespace IdentifyType {
MATTER_ID(Id, 0x0001);
}
}  // namespace Attributes
namespace Commands {
namespace Identify {
// Inside the Identify cluster, Commands::Identify::Id is the command id 0x00, while the enclosing
// Clusters::Identify::Id is the cluster id 0x0003. An unqualified Identify::Id resolves to
// whichever namespace is nearest, so qualify it fully.
MATTER_ID(Id, 0x00);
}
namespace TriggerEffect {
MATTER_ID(Id, 0x40);
}
}  // namespace Commands
}  // namespace Identify

namespace Groups {
MATTER_ID(Id, 0x0004);
namespace Attributes {
namespace NameSupport {
MATTER_ID(Id, 0x0000);
}
}  // namespace Attributes
namespace Commands {
namespace AddGroup {
// Command ids count from 0x00 separately in each cluster: AddGroup here and Off in OnOff are both
// 0x00. The cluster id is always needed to tell them apart.
MATTER_ID(Id, 0x00);
}
namespace ViewGroup {
MATTER_ID(Id, 0x01);
}
namespace GetGroupMembership {
MATTER_ID(Id, 0x02);
}
namespace RemoveGroup {
MATTER_ID(Id, 0x03);
}
namespace RemoveAllGroups {
MATTER_ID(Id, 0x04);
}
namespace AddGroupIfIdentifying {
MATTER_ID(Id, 0x05);
}
namespace AddGroupResponse {
// Each response shares its request's id (AddGroupResponse and AddGroup are both 0x00). A command
// id alone therefore doesn't say whether it names a request or a response; the caller must know
// which direction it is handling.
MATTER_ID(Id, 0x00);
}
namespace ViewGroupResponse {
MATTER_ID(Id, 0x01);
}
namespace GetGroupMembershipResponse {
MATTER_ID(Id, 0x02);
}
namespace RemoveGroupResponse {
MATTER_ID(Id, 0x03);
}
}  // namespace Commands
}  // namespace Groups

namespace OnOff {
MATTER_ID(Id, 0x0006);
namespace Attributes {
namespace OnOff {
// OnOff::Attributes::OnOff::Id (0x0000) repeats the cluster's name, so it is distinct from the
// cluster id OnOff::Id (0x0006) only by its full path.
MATTER_ID(Id, 0x0000);
}
namespace GlobalSceneControl {
MATTER_ID(Id, 0x4000);
}
namespace OnTime {
MATTER_ID(Id, 0x4001);
}
namespace OffWaitTime {
MATTER_ID(Id, 0x4002);
}
namespace StartUpOnOff {
MATTER_ID(Id, 0x4003);
}
}  // namespace Attributes
namespace Commands {
namespace Off {
MATTER_ID(Id, 0x00);
}
namespace On {
MATTER_ID(Id, 0x01);
}
namespace Toggle {
MATTER_ID(Id, 0x02);
}
namespace OffWithEffect {
MATTER_ID(Id, 0x40);
}
namespace OnWithRecallGlobalScene {
MATTER_ID(Id, 0x41);
}
namespace OnWithTimedOff {
MATTER_ID(Id, 0x42);
}
}  // namespace Commands
// Stored as uint8_t; the on/off server applies these at start-up as Off, On or Toggle of the
// stored OnOff value, and a null StartUpOnOff keeps that value unchanged.
enum class StartUpOnOffEnum : uint8_t { kOff = 0, kOn = 1, kToggle = 2 };
// A bit in a 32-bit feature map, so features are combined and tested with bitwise operations;
// kLighting is bit 0.
enum class Feature : uint32_t { kLighting = 0x1 };
}  // namespace OnOff

namespace Descriptor {
MATTER_ID(Id, 0x001D);
namespace Attributes {
namespace DeviceTypeList {
MATTER_ID(Id, 0x0000);
}
namespace ServerList {
MATTER_ID(Id, 0x0001);
}
namespace ClientList {
MATTER_ID(Id, 0x0002);
}
namespace PartsList {
MATTER_ID(Id, 0x0003);
}
}  // namespace Attributes
}  // namespace Descriptor

namespace AccessControl {
MATTER_ID(Id, 0x001F);
namespace Attributes {
namespace Acl {
MATTER_ID(Id, 0x0000);
}
namespace SubjectsPerAccessControlEntry {
MATTER_ID(Id, 0x0002);
}
namespace TargetsPerAccessControlEntry {
MATTER_ID(Id, 0x0003);
}
namespace AccessControlEntriesPerFabric {
MATTER_ID(Id, 0x0004);
}
}  // namespace Attributes
namespace Events {
namespace AccessControlEntryChanged {
// Event ids have their own numbering per cluster, separate from attributes and commands:
// AccessControlEntryChanged is 0x00, as is the Acl attribute.
MATTER_ID(Id, 0x00);
}
}  // namespace Events
}  // namespace AccessControl

namespace BasicInformation {
MATTER_ID(Id, 0x0028);
namespace Attributes {
namespace DataModelRevision {
MATTER_ID(Id, 0x0000);
}
namespace VendorName {
MATTER_ID(Id, 0x0001);
}
namespace VendorID {
MATTER_ID(Id, 0x0002);
}
namespace ProductName {
MATTER_ID(Id, 0x0003);
}
namespace ProductID {
MATTER_ID(Id, 0x0004);
}
namespace NodeLabel {
MATTER_ID(Id, 0x0005);
}
namespace Location {
MATTER_ID(Id, 0x0006);
}
namespace HardwareVersion {
MATTER_ID(Id, 0x0007);
}
namespace HardwareVersionString {
MATTER_ID(Id, 0x0008);
}
namespace SoftwareVersion {
MATTER_ID(Id, 0x0009);
}
namespace SoftwareVersionString {
MATTER_ID(Id, 0x000A);
}
namespace ManufacturingDate {
MATTER_ID(Id, 0x000B);
}
namespace PartNumber {
MATTER_ID(Id, 0x000C);
}
namespace ProductURL {
MATTER_ID(Id, 0x000D);
}
namespace ProductLabel {
MATTER_ID(Id, 0x000E);
}
namespace SerialNumber {
MATTER_ID(Id, 0x000F);
}
namespace LocalConfigDisabled {
MATTER_ID(Id, 0x0010);
}
namespace UniqueID {
MATTER_ID(Id, 0x0012);
}
namespace CapabilityMinima {
MATTER_ID(Id, 0x0013);
}
namespace SpecificationVersion {
MATTER_ID(Id, 0x0015);
}
namespace MaxPathsPerInvoke {
MATTER_ID(Id, 0x0016);
}
}  // namespace Attributes
namespace Events {
namespace StartUp {
// BasicInformation's events count 0x00 to 0x03 in their own space; StartUp shares its value with
// the DataModelRevision attribute without conflict.
MATTER_ID(Id, 0x00);
}
namespace ShutDown {
MATTER_ID(Id, 0x01);
}
namespace Leave {
MATTER_ID(Id, 0x02);
}
namespace ReachableChanged {
MATTER_ID(Id, 0x03);
}
}  // namespace Events
}  // namespace BasicInformation

namespace GeneralCommissioning {
MATTER_ID(Id, 0x0030);
namespace Attributes {
namespace Breadcrumb {
MATTER_ID(Id, 0x0000);
}
namespace BasicCommissioningInfo {
MATTER_ID(Id, 0x0001);
}
namespace RegulatoryConfig {
MATTER_ID(Id, 0x0002);
}
namespace LocationCapability {
MATTER_ID(Id, 0x0003);
}
namespace SupportsConcurrentConnection {
MATTER_ID(Id, 0x0004);
}
}  // namespace Attributes
namespace Commands {
namespace ArmFailSafe {
MATTER_ID(Id, 0x00);
}
namespace ArmFailSafeResponse {
// Unlike Groups, General Commissioning gives its responses ids of their own: each request is even
// and its response the next odd id, e.g. ArmFailSafe 0x00 and ArmFailSafeResponse 0x01.
MATTER_ID(Id, 0x01);
}
namespace SetRegulatoryConfig {
MATTER_ID(Id, 0x02);
}
namespace SetRegulatoryConfigResponse {
MATTER_ID(Id, 0x03);
}
namespace CommissioningComplete {
MATTER_ID(Id, 0x04);
}
namespace CommissioningCompleteResponse {
MATTER_ID(Id, 0x05);
}
}  // namespace Commands
}  // namespace GeneralCommissioning

namespace GeneralDiagnostics {
MATTER_ID(Id, 0x0033);
namespace Attributes {
namespace NetworkInterfaces {
MATTER_ID(Id, 0x0000);
}
namespace RebootCount {
MATTER_ID(Id, 0x0001);
}
namespace UpTime {
MATTER_ID(Id, 0x0002);
}
namespace TestEventTriggersEnabled {
MATTER_ID(Id, 0x0008);
}
}  // namespace Attributes
namespace Commands {
namespace TestEventTrigger {
MATTER_ID(Id, 0x00);
}
namespace TimeSnapshot {
MATTER_ID(Id, 0x01);
}
namespace TimeSnapshotResponse {
MATTER_ID(Id, 0x02);
}
}  // namespace Commands
namespace Events {
namespace BootReason {
// The only event this file lists for General Diagnostics; its id is 0x03, not 0x00.
MATTER_ID(Id, 0x03);
}
}  // namespace Events
}  // namespace GeneralDiagnostics

namespace AdministratorCommissioning {
MATTER_ID(Id, 0x003C);
namespace Attributes {
namespace WindowStatus {
MATTER_ID(Id, 0x0000);
}
namespace AdminFabricIndex {
MATTER_ID(Id, 0x0001);
}
namespace AdminVendorId {
MATTER_ID(Id, 0x0002);
}
}  // namespace Attributes
namespace Commands {
namespace OpenCommissioningWindow {
MATTER_ID(Id, 0x00);
}
namespace OpenBasicCommissioningWindow {
MATTER_ID(Id, 0x01);
}
namespace RevokeCommissioning {
MATTER_ID(Id, 0x02);
}
}  // namespace Commands
}  // namespace AdministratorCommissioning

namespace OperationalCredentials {
MATTER_ID(Id, 0x003E);
namespace Attributes {
namespace NOCs {
MATTER_ID(Id, 0x0000);
}
namespace Fabrics {
MATTER_ID(Id, 0x0001);
}
namespace SupportedFabrics {
MATTER_ID(Id, 0x0002);
}
namespace CommissionedFabrics {
MATTER_ID(Id, 0x0003);
}
namespace TrustedRootCertificates {
MATTER_ID(Id, 0x0004);
}
namespace CurrentFabricIndex {
MATTER_ID(Id, 0x0005);
}
}  // namespace Attributes
namespace Commands {
namespace AttestationRequest {
// Operational Credentials numbers requests and responses in one sequence, 0x00 through 0x0B, so no
// two of its commands share an id.
MATTER_ID(Id, 0x00);
}
namespace AttestationResponse {
MATTER_ID(Id, 0x01);
}
namespace CertificateChainRequest {
MATTER_ID(Id, 0x02);
}
namespace CertificateChainResponse {
MATTER_ID(Id, 0x03);
}
namespace CSRRequest {
MATTER_ID(Id, 0x04);
}
namespace CSRResponse {
MATTER_ID(Id, 0x05);
}
namespace AddNOC {
MATTER_ID(Id, 0x06);
}
namespace UpdateNOC {
MATTER_ID(Id, 0x07);
}
namespace NOCResponse {
MATTER_ID(Id, 0x08);
}
namespace UpdateFabricLabel {
MATTER_ID(Id, 0x09);
}
namespace RemoveFabric {
MATTER_ID(Id, 0x0A);
}
namespace AddTrustedRootCertificate {
MATTER_ID(Id, 0x0B);
}
}  // namespace Commands
}  // namespace OperationalCredentials

namespace GroupKeyManagement {
MATTER_ID(Id, 0x003F);
namespace Attributes {
namespace GroupKeyMap {
MATTER_ID(Id, 0x0000);
}
namespace GroupTable {
MATTER_ID(Id, 0x0001);
}
namespace MaxGroupsPerFabric {
MATTER_ID(Id, 0x0002);
}
namespace MaxGroupKeysPerFabric {
MATTER_ID(Id, 0x0003);
}
}  // namespace Attributes
namespace Commands {
namespace KeySetWrite {
// Group Key Management interleaves requests and responses as well: KeySetRead 0x01 is answered by
// KeySetReadResponse 0x02.
MATTER_ID(Id, 0x00);
}
namespace KeySetRead {
MATTER_ID(Id, 0x01);
}
namespace KeySetReadResponse {
MATTER_ID(Id, 0x02);
}
namespace KeySetRemove {
MATTER_ID(Id, 0x03);
}
namespace KeySetReadAllIndices {
MATTER_ID(Id, 0x04);
}
namespace KeySetReadAllIndicesResponse {
MATTER_ID(Id, 0x05);
}
}  // namespace Commands
}  // namespace GroupKeyManagement

#undef MATTER_ID

}  // namespace chip::app::Clusters
