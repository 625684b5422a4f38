// Where the data model tells the network side that an attribute's value changed (its cluster's
// data version moved), so that subscriptions report it.
#pragma once

#include "matter/app/InteractionModelStatus.h"

namespace chip::internal {

using AttributeChangeListener = void (*)(const app::ConcreteAttributePath& path);
void SetAttributeChangeListener(AttributeChangeListener listener);
// Moves the cluster's data version on and tells the listener.
void MarkAttributeChanged(const app::ConcreteAttributePath& path);

}  // namespace chip::internal
