// What each part of the stack forgets at a simulated reboot.
#pragma once

namespace chip::internal {
void ResetAttributeStorage();
void ResetAttributeAccess();
void ResetClusterServers();
void ResetServer();
void ResetCore();
}  // namespace chip::internal
