// The build's version record. Every field is filled in by the build; nothing is computed at run
// time.
#pragma once

#include <cstdint>

inline constexpr uint16_t kVersionMagic = 0xBE40;

struct Version {
    uint16_t magic;  // kVersionMagic
    uint8_t major;   // record format
    uint8_t minor;
    const char* git_hash;         // short commit hash, 8 hexadecimal digits
    const char* git_branch;       // branch the build was made from
    const char* build_date;       // YYYY-MM-DD
    const char* version;          // release name: "r" and the build number
    uint8_t target;               // hardware target number
    bool build_is_dirty;          // the tree had uncommitted changes
    const char* firmware_origin;  // "Official"
    const char* git_origin;       // repository address, or empty
};

// This build's record.
const Version* version_get();

// Each accessor returns the field of `version`, or this build's own value when it is null.
const char* version_get_githash(const Version* version);
const char* version_get_gitbranch(const Version* version);
// Always "0", whatever it is given.
const char* version_get_gitbranchnum(const Version* version);
const char* version_get_builddate(const Version* version);
const char* version_get_version(const Version* version);
uint8_t version_get_target(const Version* version);
// False when given null.
bool version_get_dirty_flag(const Version* version);
const char* version_get_firmware_origin(const Version* version);
const char* version_get_git_origin(const Version* version);
