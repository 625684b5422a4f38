// Seed inputs of the matter_network target (its input format is described there).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

std::map<std::string, std::vector<uint8_t>> matter_network_seeds();
