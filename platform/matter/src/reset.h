// What each part of the stack forgets at a simulated reboot.
#pragma once

#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/support/Span.h"

namespace chip::internal {
void ResetAttributeStorage();
void ResetAttributeAccess();
void ResetClusterServers();
void ResetServer();
void ResetCore();
// The commissioner's credentials in progress (operational key, root) go with the fail-safe.
void DiscardPendingCredentials();
// A fabric's stored certificates, epoch key and administrator go with the fabric.
void RemoveFabricCredentials(PersistentStorageDelegate* storage, FabricIndex fabricIndex);
enum class FabricCertificate : uint8_t { kRoot, kIcac, kNoc };
// The fabric's stored certificate (empty when it has none of that kind).
CHIP_ERROR ReadFabricCertificate(FabricIndex index, FabricCertificate which, MutableByteSpan& out);
// The epoch key of the fabric's identity protection key, as the commissioner gave it.
CHIP_ERROR ReadFabricEpochKey(FabricIndex index, MutableByteSpan& out);
// The administrator subject AddNOC named for the fabric (false: none).
bool ReadFabricAdmin(FabricIndex index, uint64_t& subject);
}  // namespace chip::internal
