/*
 * Keeps each simulated central's bond in a text file under the state directory, one line per
 * central name. On attach the file is read once into a map keyed by name, and each central whose
 * name is found gets that bond. Each central also gets an observer that rewrites the whole file
 * from every bonded central whenever any bond changes. Hex helpers turn the fixed-size keys and
 * addresses into text and back.
 */
#include "ble_bonds_sim.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>

#include "state_file.h"

namespace nwp {
namespace {

constexpr char kBondsFile[] = "/ble_central_bonds.txt";

std::string to_hex(std::span<const uint8_t> bytes) {
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    return text;
}

template <size_t N>
bool from_hex(const std::string& text, std::array<uint8_t, N>& out) {
    // Only exact-length text is accepted: a 16-byte key needs 32 digits, so a field of any other
    // length makes the whole line be skipped.
    if (text.size() != 2 * N) {
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) {
            return false;
        }
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

// One line per bond: name, device identity, its type, IRK, LTK, EDIV, Rand, Secure Connections.
std::string format_bond(const std::string& name, const BleBond& bond) {
    std::ostringstream line;
    line << name << ' ' << to_hex(bond.device_identity) << ' ' << bond.device_identity_random << ' '
         << to_hex(bond.device_irk) << ' ' << to_hex(bond.ltk) << ' ' << bond.ediv << ' '
         << to_hex(bond.rand) << ' ' << bond.secure_connections << '\n';
    return line.str();
}

std::optional<std::pair<std::string, BleBond>> parse_bond(const std::string& line) {
    std::istringstream fields(line);
    std::string name, identity, irk, ltk, rand;
    BleBond bond;
    // Fields are split on whitespace, so the name must be one token; a missing field, a
    // non-numeric ediv or flag, or a bad hex field drops the line.
    if (!(fields >> name >> identity >> bond.device_identity_random >> irk >> ltk >> bond.ediv >>
          rand >> bond.secure_connections) ||
        !from_hex(identity, bond.device_identity) || !from_hex(irk, bond.device_irk) ||
        !from_hex(ltk, bond.ltk) || !from_hex(rand, bond.rand)) {
        return std::nullopt;
    }
    return std::make_pair(name, bond);
}

std::map<std::string, BleBond> load_bonds(const std::string& path) {
    std::map<std::string, BleBond> bonds;
    // A missing or unreadable file just gives an empty map, so the first run starts with no bonds.
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (auto bond = parse_bond(line)) {
            // insert never overwrites, so if a name appears twice the first line wins.
            bonds.insert(*bond);
        }
    }
    return bonds;
}

void save_bonds(BleController& controller, const std::string& path) {
    // The file is rewritten from scratch on each change; when it cannot be opened, the save is
    // dropped without a trace.
    FILE* file = open_state_file(path);
    if (file == nullptr) {
        return;
    }
    for (size_t i = 0; i < controller.central_count(); ++i) {
        BleCentral& central = controller.central(i);
        if (central.bond()) {
            const std::string line = format_bond(central.name(), *central.bond());
            std::fwrite(line.data(), 1, line.size(), file);
        }
    }
    std::fclose(file);
}

}  // namespace

void ble_bonds_attach(BleController& controller, const std::string& state_dir) {
    if (state_dir.empty()) {
        return;
    }
    const std::string path = state_dir + kBondsFile;
    const auto bonds = load_bonds(path);
    for (size_t i = 0; i < controller.central_count(); ++i) {
        BleCentral& central = controller.central(i);
        if (auto it = bonds.find(central.name()); it != bonds.end()) {
            central.set_bond(it->second);
        }
        // The controller is captured by reference and the path by value, so the controller must
        // outlive every central's observer; centrals with no stored bond get the observer too, so
        // their first pairing is saved.
        central.set_bond_observer([&controller, path] { save_bonds(controller, path); });
    }
}

}  // namespace nwp
