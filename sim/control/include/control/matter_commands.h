// The simulated Matter commissioner on the control interface (the "matter" command).
#pragma once

#include "control/control.h"
#include "matter_sim/controller.h"

namespace control {

void add_matter_commands(CommandSet& commands, matter_sim::Controller& controller);

}  // namespace control
