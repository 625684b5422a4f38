// The start hook that shows a firmware-update request: the Start/Pause button held at power-up
// blinks the status LED orange for up to 3 s, then shows steady red, until the Intercom link to
// the main processor comes up (or the button is let go during the warning). It starts no update.
#pragma once

void startup_dfu_hook_on_system_start();
