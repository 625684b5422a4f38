// The On/Off cluster server: the OnOff state of an endpoint, its commands, and StartUpOnOff
// applied when the server starts.
#pragma once

#include "matter/app/InteractionModelStatus.h"
#include "matter/core/DataModelTypes.h"

class OnOffServer {
  public:
    static OnOffServer& Instance();

    // Sets OnOff by command: Off, On or Toggle. Changes are stored and reported through the
    // attribute storage.
    chip::Protocols::InteractionModel::Status setOnOffValue(chip::EndpointId endpoint,
                                                            chip::CommandId command,
                                                            bool initiatedByLevelChange);
    chip::Protocols::InteractionModel::Status getOnOffValue(chip::EndpointId endpoint,
                                                            bool* currentOnOffValue);

    // At server start: OnOff from StartUpOnOff (Off, On, Toggle the stored value; null keeps it).
    void initOnOffServer(chip::EndpointId endpoint);
};
