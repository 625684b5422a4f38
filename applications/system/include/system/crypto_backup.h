// The key backup server on intercom channel 6: copies the raw key-store region of the NWP's flash
// to the main processor, writes raw blocks back and erases the region. Requests are served one
// at a time, each by a short-lived thread. And the checks that the key store holds exactly the
// provisioned keys.
#pragma once

#include <cstddef>
#include <cstdint>

enum CryptoBackupCmd : uint32_t {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5,
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = 0xFFFFFFFF,
};

inline constexpr size_t kCryptoBackupDataSize = 512;
inline constexpr size_t kCryptoBackupHeaderSize = 12;

struct __attribute__((packed)) CryptoBackupEvent {
    uint32_t cmd;  // CryptoBackupCmd
    uint32_t address;
    uint32_t data_size;
    uint8_t data[kCryptoBackupDataSize];
};
static_assert(sizeof(CryptoBackupEvent) == 524);

// Start hook: opens channel 6 and serves requests from then on.
void crypto_backup_server_init();

// Every required key of partition Main present exactly once (all are reported).
bool crypto_backup_verify_keys();
// The AES keys 0x00-0x04 give the provisioned ciphertexts.
bool crypto_backup_verify_aes();
// Keys, then (only if they passed) AES.
bool crypto_backup_verify_enclave();
