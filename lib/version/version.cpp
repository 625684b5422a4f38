/*
 * Reads fields of a Version record. Each accessor reads the record it is given, or this build's
 * own `kVersionOfThisBuild` when given null. Two accessors differ: the branch number is the
 * constant "0", and the dirty flag reports false for null instead of reading the build's record.
 */
#include "version/version.h"

#include "version_build.h"

namespace {

// The fallback used by every accessor that reads a field.
const Version* or_own(const Version* version) {
    return version != nullptr ? version : &kVersionOfThisBuild;
}

}  // namespace

const Version* version_get() {
    return &kVersionOfThisBuild;
}

const char* version_get_githash(const Version* version) {
    return or_own(version)->git_hash;
}

const char* version_get_gitbranch(const Version* version) {
    return or_own(version)->git_branch;
}

const char* version_get_gitbranchnum(const Version* /*version*/) {
    return "0";
}

const char* version_get_builddate(const Version* version) {
    return or_own(version)->build_date;
}

const char* version_get_version(const Version* version) {
    return or_own(version)->version;
}

uint8_t version_get_target(const Version* version) {
    return or_own(version)->target;
}

bool version_get_dirty_flag(const Version* version) {
    // This does not use `or_own`, so null gives false whatever this build's own flag holds.
    return version != nullptr && version->build_is_dirty;
}

const char* version_get_firmware_origin(const Version* version) {
    return or_own(version)->firmware_origin;
}

const char* version_get_git_origin(const Version* version) {
    return or_own(version)->git_origin;
}
