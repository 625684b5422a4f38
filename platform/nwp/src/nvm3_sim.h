// Host-side control of the simulated NVM3 object store: which state file backs it and what the
// simulator and tests see of it. One store per process; reset it when a new device starts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nwp {

// Starts a device's object store: the content of `state_dir`'s store file when there is one,
// else empty. Closes the default instance (the firmware opens it at start-up). An empty
// `state_dir` keeps nothing.
void nvm3_reset(const std::string& state_dir);
// True when the last reset found no state file (a factory-fresh device).
bool nvm3_is_fresh();

// Objects as a factory programmer would put them there (persisted; no instance needed).
void nvm3_store_data(uint32_t key, std::span<const uint8_t> data);
void nvm3_store_counter(uint32_t key, uint32_t value);

std::optional<std::vector<uint8_t>> nvm3_data(uint32_t key);
std::optional<uint32_t> nvm3_counter(uint32_t key);
size_t nvm3_object_count();
// Every object, by key: a data object's bytes, or a counter's value as four little-endian bytes.
std::map<uint32_t, std::vector<uint8_t>> nvm3_snapshot();

}  // namespace nwp
