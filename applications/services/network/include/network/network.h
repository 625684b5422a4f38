// The local TCP/IP stack (lwIP, IPv6 only): its start at boot and the names of its interfaces.
//
// The record "network" exists once the stack runs; its data is an opaque Network token that
// carries nothing.
#pragma once

#include <cstdint>

struct netif;

enum NetworkNetif : uint8_t {
    NetworkNetifWifi = 0,
    NetworkNetifUsb = 1,
    NetworkNetifCount = 2,
};

inline constexpr const char* kNetworkRecordName = "network";

// Users of the stack call these when a thread starts and stops using it; nothing is needed per
// thread in this system.
struct Network;
void network_init_current_thread(Network* network);
void network_deinit_current_thread(Network* network);

// Start hook: starts the TCP/IP stack and creates the record "network".
void network_on_system_start();

// Writes the interface's two-letter name ("WL", "EX").
void network_netif_assign_name(struct netif* netif, NetworkNetif id);
