// World files: any text as a world file, through the loader and every section reader the device
// is assembled with. A bad file must give a clear error (never a crash, an exception out of the
// reader, or an error without a message), and a good one must load.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "flash_world.h"
#include "world.h"
#include "world_wifi.h"

namespace {

void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<nwp::World> world = nwp::World::parse(text, "fuzz.json", &error);
    if (!world) {
        expect(!error.empty(), "a world was refused without a reason");
        return 0;
    }
    nwp::WorldWifi wifi;
    error.clear();
    if (!nwp::read_world_wifi(world->section("wifi"), &wifi, &error)) {
        expect(!error.empty(), "the wifi section was refused without a reason");
    }
    nwp::storage_start("");
    error.clear();
    if (!nwp::storage_apply_world(world->section("keys"), &error)) {
        expect(!error.empty(), "the keys section was refused without a reason");
    }
    return 0;
}
