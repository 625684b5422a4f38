// The firmware's start-up: version banner, boot mode, services and start hooks.
#pragma once

#include "version/version.h"

void ostrel_init();
// Starts every service of OSTREL_SERVICES, then runs every hook of OSTREL_ON_SYSTEM_START.
void ostrel_init_services();
// Logs the banner of `version` under the label `target` ("Firmware").
void ostrel_print_version(const char* target, const Version* version);
