// Registration of the stack's own attribute access (the server does it at start).
#pragma once

namespace chip::app {
void RegisterStackAttributeAccess();
}  // namespace chip::app
