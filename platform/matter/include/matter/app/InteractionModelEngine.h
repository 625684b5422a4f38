// Reading, writing and invoking on the data model as a commissioner's interaction does, on the
// Matter thread with the stack lock held. Values travel as TLV (one anonymous element).
#pragma once

#include "matter/app/CommandHandler.h"
#include "matter/app/InteractionModelStatus.h"
#include "matter/core/TLV.h"

namespace chip::app {

// External attributes go through their AttributeAccessInterface, the others through the table.
Protocols::InteractionModel::Status ReadSingleAttribute(const ConcreteAttributePath& path,
                                                        TLV::TLVWriter& writer,
                                                        FabricIndex accessingFabricIndex);
// `reader` is on the value.
Protocols::InteractionModel::Status WriteSingleAttribute(const ConcreteAttributePath& path,
                                                         TLV::TLVReader& reader,
                                                         FabricIndex accessingFabricIndex);
// Checks the endpoint, cluster and command, then dispatches (General Commissioning commands are
// served by the stack itself). `reader` is on the fields structure.
void InvokeCommand(const ConcreteCommandPath& path, TLV::TLVReader& reader,
                   CommandHandler& handler);

}  // namespace chip::app
