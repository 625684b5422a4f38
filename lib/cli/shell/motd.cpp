/*
 * Prints the colored welcome banner with the manual link, then a firmware line built from branch,
 * version, commit hash (suffixed "-dirty" when flagged) and build date.
 */
#include <cstdio>

#include "cli/shell/shell.h"
#include "version/version.h"

const char* cli_manual_url() {
    return OSTREL_CLI_MANUAL_URL;
}

void cli_main_motd(void* /*context*/) {
    printf(
        "\033[38;2;255;130;0m\r\n\033[97mWelcome to VORN Rir \033[93m917\033[97m Command Line "
        "Interface!\r\nRead the manual: ");
    printf("%s", cli_manual_url());
    // The trailing reset sequence restores default colors before the version line.
    printf("\r\nRun `help` or `?` to list available commands\r\n\r\n\033[0m");
    const Version* version = version_get();
    printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
           version_get_version(version), version_get_githash(version),
           version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
}
