// Typed accessors of the attributes the firmware reads and writes itself, over the attribute
// storage of the data model. Each returns the interaction-model status of the read or write.
#pragma once

#include <cstdint>

#include "matter/app-common/ids.h"
#include "matter/app/InteractionModelStatus.h"
#include "matter/app/data-model/Nullable.h"
#include "matter/core/DataModelTypes.h"

namespace chip::app::Clusters {

using Protocols::InteractionModel::Status;

namespace Identify::Attributes {
namespace IdentifyTime {
Status Get(EndpointId endpoint, uint16_t* value);
Status Set(EndpointId endpoint, uint16_t value);
}  // namespace IdentifyTime
namespace IdentifyType {
Status Set(EndpointId endpoint, uint8_t value);
}  // namespace IdentifyType
}  // namespace Identify::Attributes

namespace Groups::Attributes {
namespace NameSupport {
Status Set(EndpointId endpoint, uint8_t value);
}  // namespace NameSupport
namespace FeatureMap {
Status Set(EndpointId endpoint, uint32_t value);
}  // namespace FeatureMap
}  // namespace Groups::Attributes

namespace OnOff::Attributes {
namespace OnOff {
Status Get(EndpointId endpoint, bool* value);
Status Set(EndpointId endpoint, bool value);
}  // namespace OnOff
namespace GlobalSceneControl {
Status Get(EndpointId endpoint, bool* value);
Status Set(EndpointId endpoint, bool value);
}  // namespace GlobalSceneControl
namespace OnTime {
Status Get(EndpointId endpoint, uint16_t* value);
Status Set(EndpointId endpoint, uint16_t value);
}  // namespace OnTime
namespace OffWaitTime {
Status Get(EndpointId endpoint, uint16_t* value);
Status Set(EndpointId endpoint, uint16_t value);
}  // namespace OffWaitTime
namespace StartUpOnOff {
Status Get(EndpointId endpoint, DataModel::Nullable<StartUpOnOffEnum>& value);
Status Set(EndpointId endpoint, StartUpOnOffEnum value);
Status SetNull(EndpointId endpoint);
}  // namespace StartUpOnOff
namespace FeatureMap {
Status Get(EndpointId endpoint, uint32_t* value);
}  // namespace FeatureMap
}  // namespace OnOff::Attributes

namespace GeneralCommissioning::Attributes::Breadcrumb {
Status Set(EndpointId endpoint, uint64_t value);
}  // namespace GeneralCommissioning::Attributes::Breadcrumb

}  // namespace chip::app::Clusters
