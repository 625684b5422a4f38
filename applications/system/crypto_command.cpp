/*
 * Implements the `crypto` console command for inspecting and changing the key storage held in NWP
 * flash. crypto_command reads the first word of the arguments, looks it up in a table of
 * sub-commands and hands the rest of the text to the matching handler. Each handler parses its own
 * words with read_number or read_partition and calls the crypto HAL. It then prints a result
 * ending in a "RET: 0" or "RET: 1" line, either through ret directly or through show_status or
 * usage. The "wifi" record is held open for the whole command. Secret key bytes are zeroed before
 * their buffers are freed and are never printed back.
 */
#include "system/crypto_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "teko/core/record.h"
#include "teko/core/string.h"
#include "teko_hal/crypto.h"
#include "teko_hal/flash.h"
#include "teko_hal/key_storage.h"
#include "toolbox/strint.h"

namespace {

// Usage texts end in CRLF because they go straight to the console; the other output relies on puts
// adding "\n" after a trailing "\r".
constexpr char kPartitionUsage[] = "<partition> 0-partition_main, 1-partition_user\r\n";
constexpr char kReadUsage[] = "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n";
constexpr char kWriteUsage[] =
    "<partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in byte>\r\n";
constexpr char kGenNoArgsUsage[] =
    "<partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\n";
constexpr char kGenUsage[] =
    "<partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash.\r\n";
constexpr char kGenCsrUsage[] =
    "<partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP flash.\r\n";
constexpr char kListUsage[] = "<partition> List keys from NWP flash.\r\n";
constexpr char kProtectUsage[] = "<readonly: 0 or 1>\r\n";

// Dump read size; print_hex turns each chunk into 1024 / 32 = 32 lines.
constexpr uint32_t kDumpChunkSize = 1024;
constexpr uint32_t kBytesPerLine = 32;

// Each text ends in "\r" because callers pass it to puts, which appends "\n", giving a CRLF line.
const char* status_text(TekoHalCryptoStatus status) {
    switch (status) {
        case TekoHalCryptoStatusOk:
            return "Success\r";
        case TekoHalCryptoStatusFail:
            return "Fail\r";
        case TekoHalCryptoStatusFailWrite:
            return "Write error\r";
        case TekoHalCryptoStatusStorageFull:
            return "Storage full\r";
        case TekoHalCryptoStatusDuplicate:
            return "Duplicate key\r";
        case TekoHalCryptoStatusNotFound:
            return "Key not found\r";
        case TekoHalCryptoStatusErrorCrc:
            return "CRC error\r";
        case TekoHalCryptoStatusErrorAccess:
            return "Access denied\r";
        default:
            return "Unknown error\r";
    }
}

// Indexed by the numeric key type, so the order must follow the type enum; type_name bounds the
// index against kTypeCount.
const char* const kTypeNames[] = {
    "TekoHalCryptoKeyTypeAes128",         "TekoHalCryptoKeyTypeAes192",
    "TekoHalCryptoKeyTypeAes256",         "TekoHalCryptoKeyTypeHmacSha1",
    "TekoHalCryptoKeyTypeHmacSha256",     "TekoHalCryptoKeyTypeHmacSha384",
    "TekoHalCryptoKeyTypeHmacSha512",     "TekoHalCryptoKeyTypeEcdsaPriv224",
    "TekoHalCryptoKeyTypeEcdsaPriv256",   "TekoHalCryptoKeyTypeEcdsaPub224",
    "TekoHalCryptoKeyTypeEcdsaPub256",    "TekoHalCryptoKeyTypeCsrDerEcdsa256",
    "TekoHalCryptoKeyTypeCrtDerEcdsa256", "TekoHalCryptoKeyTypeMatterAttestation",
    "TekoHalCryptoKeyTypeMatterSetup",    "TekoHalCryptoKeyTypeMatterDeviceInfo",
};
constexpr uint32_t kTypeCount = sizeof(kTypeNames) / sizeof(kTypeNames[0]);

const char* type_name(uint32_t type) {
    return type < kTypeCount ? kTypeNames[type] : "Unknown type";
}

// Any partition other than main is labelled as the user partition.
const char* partition_name(TekoHalCryptoPartition partition) {
    return partition == TekoHalCryptoPartitionMain ? "partition_main" : "partition_user";
}

// Only these types hold nothing secret; every other one is shown without its data.
bool is_public_type(uint32_t type) {
    return type == TekoHalCryptoKeyTypeEcdsaPub224 || type == TekoHalCryptoKeyTypeEcdsaPub256 ||
           type == TekoHalCryptoKeyTypeCsrDerEcdsa256 || type == TekoHalCryptoKeyTypeCrtDerEcdsa256;
}

// Prints the final status line that scripts and tests read: 0 for success, 1 for failure.
void ret(bool ok) {
    printf(ok ? "RET: 0\r\n" : "RET: 1\r\n");
}

// Prints the type in decimal and the id in unpadded hex, e.g. partition 0, type 8, id 0x12 gives
// "Key 0:8:12 write SUCCESS"; both branches finish with a RET line.
void show_status(TekoHalCryptoStatus status, TekoHalCryptoPartition partition, uint32_t type,
                 uint32_t id, const char* name) {
    if (status == TekoHalCryptoStatusOk) {
        printf("Key %d:%d:%lX %s SUCCESS\r\nRET: 0\r\n", partition, static_cast<int>(type),
               static_cast<unsigned long>(id), name);
        return;
    }
    printf("Key %d:%d:%lX %s ERROR: ", partition, static_cast<int>(type),
           static_cast<unsigned long>(id), name);
    puts(status_text(status));
    ret(false);
}

// Passes the unparsed remainder of the arguments to the usage printer, or nothing when it is
// empty, and always reports failure.
void usage(const char* command, const char* text, TekoString* args) {
    const char* rest = teko_string_empty(args) ? nullptr : teko_string_get_cstr(args);
    cli_print_usage(command, text, rest);
    ret(false);
}

// The next word as an unsigned number of `base` (10 or 16); the whole word must be the number.
bool read_number(TekoString* args, uint8_t base, uint32_t max, uint32_t* value) {
    TekoString* word = teko_string_alloc();
    bool ok = args_read_string_and_trim(args, word);
    if (ok) {
        char* end = nullptr;
        uint32_t parsed = 0;
        ok = strint_to_uint32(teko_string_get_cstr(word), &end, &parsed, base) ==
                 StrintParseNoError &&
             *end == '\0' && parsed <= max;
        if (ok) {
            *value = parsed;
        }
    }
    teko_string_free(word);
    return ok;
}

bool read_partition(TekoString* args, TekoHalCryptoPartition* partition) {
    uint32_t value = 0;
    // The first bound only keeps the parse in range; the second rejects values that are not a
    // valid partition.
    if (!read_number(args, 10, 0xFFFF, &value) || value >= TekoHalCryptoPartitionMax) {
        return false;
    }
    *partition = static_cast<TekoHalCryptoPartition>(value);
    return true;
}

// One line of a hex listing: offset, then the bytes.
void print_hex_line(uint32_t offset, const uint8_t* bytes, uint32_t count) {
    // 16 + 32 * 3 = 112 bytes: the "%08lx: " prefix takes 10 and a full line of 32 bytes takes 96,
    // leaving room for the terminator.
    char line[16 + kBytesPerLine * 3];
    int used = snprintf(line, sizeof(line), "%08lx: ", static_cast<unsigned long>(offset));
    for (uint32_t i = 0; i < count; ++i) {
        used += snprintf(line + used, sizeof(line) - used, "%02x ", bytes[i]);
    }
    printf("%s", line);
    // Each byte leaves a trailing space, so a line ends in "xx \r\n".
    puts("\r");
}

// Offsets are absolute, starting from first_offset; the last line may be short: 70 bytes give
// lines of 32, 32 and 6.
void print_hex(uint32_t first_offset, const uint8_t* bytes, uint32_t size) {
    for (uint32_t at = 0; at < size; at += kBytesPerLine) {
        uint32_t count = size - at < kBytesPerLine ? size - at : kBytesPerLine;
        print_hex_line(first_offset + at, bytes + at, count);
    }
}

// With no argument it only reports the mode; with one it accepts only 0 or 1, sets the mode, then
// reads it back from storage to report it.
void command_protect(TekoString* args) {
    if (!teko_string_empty(args)) {
        uint32_t readonly = 0;
        if (!read_number(args, 10, 1, &readonly)) {
            usage("crypto protect", kProtectUsage, args);
            return;
        }
        TekoHalCryptoStatus status = teko_hal_crypto_storage_set_access_mode(
            readonly ? TekoHalCryptoStorageAccessModeReadOnly
                     : TekoHalCryptoStorageAccessModeReadWrite);
        if (status != TekoHalCryptoStatusOk) {
            printf("Cannot set write protect flag: ");
            puts(status_text(status));
            ret(false);
            return;
        }
    }
    printf("Storage access mode is: ");
    puts(teko_hal_crypto_storage_get_access_mode() == TekoHalCryptoStorageAccessModeReadWrite
             ? "read-write\r"
             : "read-only\r");
    ret(true);
}

void command_wipe(TekoString* args) {
    TekoHalCryptoPartition partition;
    if (!read_partition(args, &partition)) {
        usage("crypto wipe", kPartitionUsage, args);
        return;
    }
    TekoHalCryptoStatus status = teko_hal_crypto_storage_wipe(partition);
    if (status != TekoHalCryptoStatusOk) {
        printf("Error: Failed to wipe NWP flash %s: ", partition_name(partition));
        puts(status_text(status));
        ret(false);
        return;
    }
    printf("Wipe NWP flash %s\r\n", partition_name(partition));
    ret(true);
}

// Walks the whole storage region in 1024-byte chunks and prints each chunk with its flash
// addresses; the first failed read stops the walk and makes the result RET: 1.
void command_dump() {
    auto* chunk = static_cast<uint8_t*>(malloc(kDumpChunkSize));
    bool ok = true;
    for (uint32_t address = 0; address < kTekoHalCryptoStorageSize; address += kDumpChunkSize) {
        printf("Read data from NWP flash address:: 0x%08lx\r\n",
               static_cast<unsigned long>(address));
        uint32_t status = teko_hal_flash_nwp_read(address, chunk, kDumpChunkSize);
        if (status != 0) {
            printf("Error: Failed to read from NWP flash:: 0x%08lx\r\n",
                   static_cast<unsigned long>(status));
            ok = false;
            break;
        }
        print_hex(address, chunk, kDumpChunkSize);
    }
    // The chunk held raw storage contents, so it is wiped before the memory goes back to the heap
    // on both the success and failure paths.
    teko_hal_crypto_zero(chunk, kDumpChunkSize);
    free(chunk);
    ret(ok);
}

// Prints every header field, but key bytes only for the public types named by is_public_type; for
// the rest only their length is shown.
void print_key(const TekoHalCryptoKeySlot& slot, const TekoHalCryptoKey* key) {
    const TekoHalCryptoKeySlotHeader& header = slot.header;
    printf("partition: %d\r\n", slot.address.partition);
    printf("magic_number: 0x%08lx\r\n", static_cast<unsigned long>(header.magic_number));
    printf("key_reserved: 0x%04X\r\n", static_cast<unsigned>(header.reserved));
    printf("key_size: %d\r\n", static_cast<int>(header.size));
    printf("key_type: %ld\r\n", static_cast<long>(header.type));
    printf("key_type_name: %s\r\n", type_name(header.type));
    printf("key_flags: 0x%08lX\r\n", static_cast<unsigned long>(header.flags));
    printf("key_id: 0x%08lX\r\n", static_cast<unsigned long>(header.id));
    printf("key_reserved1: 0x%08lX\r\n", static_cast<unsigned long>(header.reserved1));
    printf("key_crc32: 0x%08lX\r\n", static_cast<unsigned long>(header.crc32));
    puts("key_data:\r");
    if (is_public_type(header.type)) {
        print_hex(0, key->data, key->length);
    } else {
        printf("%08lx: <%u bytes of secret key material not shown>", 0ul,
               static_cast<unsigned>(key->length));
        puts("\r");
    }
    puts("\r");
}

void command_read(TekoString* args) {
    TekoHalCryptoPartition partition;
    if (!read_partition(args, &partition)) {
        usage("crypto read", kPartitionUsage, args);
        return;
    }
    uint32_t type = 0;
    uint32_t id = 0;
    if (!read_number(args, 10, UINT32_MAX, &type) || !read_number(args, 16, UINT32_MAX, &id)) {
        usage("crypto read", kReadUsage, args);
        return;
    }
    // The slot starts with the requested partition, type and id; print_key shows header fields
    // from this slot after read_ex, so any other values come from the read.
    TekoHalCryptoKeySlot slot{};
    slot.address.partition = partition;
    slot.header.type = type;
    slot.header.id = id;
    TekoHalCryptoKey* key = nullptr;
    TekoHalCryptoStatus status = teko_hal_crypto_storage_read_ex(
        &key, &slot, partition, static_cast<TekoHalCryptoKeyType>(type), id);
    if (status == TekoHalCryptoStatusOk) {
        print_key(slot, key);
        teko_hal_crypto_key_free(key);
    }
    // Always prints the status line, after the key dump on success or alone on failure.
    show_status(status, partition, type, id, "read");
}

// The steps of `write` after its arguments; false on any failure.
bool write_key(TekoHalCryptoPartition partition, uint32_t type, uint32_t id, uint32_t wrap,
               const uint8_t* data, uint16_t size) {
    // The type is range-checked before the cast, and a rejected init is reported as a length
    // problem.
    TekoHalCryptoKey* key = nullptr;
    if (type >= kTypeCount ||
        teko_hal_crypto_key_init_raw(&key, static_cast<TekoHalCryptoKeyType>(type), data, size) !=
            TekoHalCryptoStatusOk) {
        puts("Invalid data length for selected key type\r");
        return false;
    }
    if (wrap != 0) {
        puts("Wrapping the key\r");
        TekoHalCryptoKey* wrapped = nullptr;
        TekoHalCryptoStatus status = teko_hal_crypto_wrap_key(key, &wrapped);
        // The plain key is freed whether wrapping succeeds or not, so on success only the wrapped
        // copy remains to be stored and freed.
        teko_hal_crypto_key_free(key);
        if (status == TekoHalCryptoStatusUnavailable) {
            puts("Key wrapping is unavailable on this device\r");
            return false;
        }
        if (status != TekoHalCryptoStatusOk) {
            printf("Wrapping failed: %d\r\n", static_cast<int>(status));
            return false;
        }
        key = wrapped;
    }
    // Failures before this point print no RET line; command_write's write_usage adds it.
    TekoHalCryptoStatus status = teko_hal_crypto_storage_write(key, partition, id);
    teko_hal_crypto_key_free(key);
    show_status(status, partition, type, id, "write");
    return status == TekoHalCryptoStatusOk;
}

// The argument text may hold key data: it is dropped, never echoed.
void write_usage(TekoString* args) {
    teko_string_reset(args);
    usage("crypto write", kWriteUsage, args);
}

// Argument order is partition, type (decimal), id (hex), wrap (hex, any nonzero value wraps), size
// (decimal), then the key bytes as hex.
void command_write(TekoString* args) {
    TekoHalCryptoPartition partition;
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t wrap = 0;
    uint32_t size = 0;
    if (!read_partition(args, &partition) || !read_number(args, 10, UINT32_MAX, &type) ||
        !read_number(args, 16, UINT32_MAX, &id) || !read_number(args, 16, UINT32_MAX, &wrap) ||
        !read_number(args, 10, 0xFFFF, &size)) {
        write_usage(args);
        return;
    }
    // The 0xFFFF parse limit keeps size within uint16_t for write_key; this check further bounds
    // it by the key buffer size and rejects zero.
    if (size < 1 || size > kTekoHalCryptoKeyDataSize) {
        puts("Invalid data length\r");
        write_usage(args);
        return;
    }
    // Leading whitespace is removed so the hex reader starts on the first data digit.
    teko_string_trim(args, " \t\r\n");
    auto* data = static_cast<uint8_t*>(calloc(1, size));
    bool ok = args_read_hex_bytes(args, data, size);
    if (ok) {
        teko_string_reset(args);  // nothing of the key stays in the argument text
        ok = write_key(partition, type, id, wrap, data, static_cast<uint16_t>(size));
    }
    // The plain key bytes are wiped on every path, including a failed hex parse.
    teko_hal_crypto_zero(data, size);
    free(data);
    if (!ok) {
        write_usage(args);
    }
}

// Stores the public key of an ECDSA private key; prints what `gen` prints for it.
void gen_public_key(const TekoHalCryptoKey* private_key, TekoHalCryptoPartition partition,
                    uint32_t id) {
    TekoHalCryptoKey* public_key = nullptr;
    if (teko_hal_crypto_gen_asymmetric_pub_key(private_key, &public_key) != TekoHalCryptoStatusOk) {
        puts("Error: Failed to generate public key\r");
        return;
    }
    TekoHalCryptoStatus status = teko_hal_crypto_storage_write(public_key, partition, id);
    if (status != TekoHalCryptoStatusOk) {
        puts("Error: Failed to write public key\r");
        show_status(status, partition, public_key->type, id, "write");
    } else {
        puts("Generated public key successfully\r");
    }
    teko_hal_crypto_key_free(public_key);
}

// An empty argument list gets its own usage text; otherwise the order is partition, type, id (hex)
// and wrap (hex, any nonzero value wraps).
void command_gen(TekoString* args) {
    if (teko_string_empty(args)) {
        usage("crypto gen", kGenNoArgsUsage, args);
        return;
    }
    TekoHalCryptoPartition partition;
    if (!read_partition(args, &partition)) {
        usage("crypto gen", kPartitionUsage, args);
        return;
    }
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t wrap = 0;
    if (!read_number(args, 10, UINT32_MAX, &type) || !read_number(args, 16, UINT32_MAX, &id) ||
        !read_number(args, 16, UINT32_MAX, &wrap)) {
        usage("crypto gen", kGenUsage, args);
        return;
    }
    TekoHalCryptoKey* key = nullptr;
    TekoHalCryptoStatus status =
        teko_hal_crypto_gen_random_key(&key, static_cast<TekoHalCryptoKeyType>(type));
    // An invalid-parameter status is taken to mean the type cannot be generated; any other failure
    // is reported with its numeric status.
    if (status == TekoHalCryptoStatusInvalidParameter) {
        printf("Error: Unsupported key type: %ld\r\n", static_cast<long>(type));
        ret(false);
        return;
    }
    if (status != TekoHalCryptoStatusOk) {
        printf("Error: Failed to generate random buffer:: %d\r\n", static_cast<int>(status));
        ret(false);
        return;
    }
    // The public key is derived and stored before wrapping, so it is already in storage even if
    // wrapping or the private key write fails afterwards.
    if (type == TekoHalCryptoKeyTypeEcdsaPriv224 || type == TekoHalCryptoKeyTypeEcdsaPriv256) {
        gen_public_key(key, partition, id);
    }
    if (wrap != 0) {
        TekoHalCryptoKey* wrapped = nullptr;
        status = teko_hal_crypto_wrap_key(key, &wrapped);
        // As in write_key, the plain key is released whatever the wrap result.
        teko_hal_crypto_key_free(key);
        if (status != TekoHalCryptoStatusOk) {
            puts(status == TekoHalCryptoStatusUnavailable ? "Error: Key wrapping is unsupported\r"
                                                          : "Error: Key wrapping failed\r");
            ret(false);
            return;
        }
        key = wrapped;
    }
    status = teko_hal_crypto_storage_write(key, partition, id);
    teko_hal_crypto_key_free(key);
    puts(status == TekoHalCryptoStatusOk ? "Generated private key successfully\r"
                                         : "Error: Failed to write private key\r");
    show_status(status, partition, type, id, "write");
}

// Stores `key` and shows the status line `name`; true when stored.
bool store_with_status(const TekoHalCryptoKey* key, TekoHalCryptoPartition partition, uint32_t id,
                       const char* name) {
    TekoHalCryptoStatus status = teko_hal_crypto_storage_write(key, partition, id);
    show_status(status, partition, key->type, id, name);
    return status == TekoHalCryptoStatusOk;
}

// Steps of gen_csr after the private key exists; the caller frees it.
void gen_csr_from(TekoHalCryptoKey* private_key, TekoHalCryptoPartition partition, uint32_t id,
                  const char* subject) {
    TekoHalCryptoKey* public_key = nullptr;
    if (teko_hal_crypto_gen_asymmetric_pub_key(private_key, &public_key) != TekoHalCryptoStatusOk) {
        puts("Error: Failed to generate public key\r");
        ret(false);
        return;
    }
    bool stored = store_with_status(public_key, partition, id, "write pub key");
    teko_hal_crypto_key_free(public_key);
    if (!stored) {
        puts("Error: Failed to save public key\r");
        return;
    }
    puts("Generated public key successfully\r");

    TekoHalCryptoKey* csr = nullptr;
    if (teko_hal_crypto_gen_csr_der_ecdsa256(private_key, &csr, subject) != TekoHalCryptoStatusOk) {
        puts("Error: Failed to generate CSR\r");
        ret(false);
        return;
    }
    stored = store_with_status(csr, partition, id, "write CSR");
    teko_hal_crypto_key_free(csr);
    if (!stored) {
        return;
    }
    puts("Generated CSR successfully\r");

    TekoHalCryptoKey* wrapped = nullptr;
    TekoHalCryptoStatus status = teko_hal_crypto_wrap_key(private_key, &wrapped);
    if (status == TekoHalCryptoStatusUnavailable) {
        puts("Key wrapping is unsupported\r");
    } else if (status != TekoHalCryptoStatusOk) {
        printf("Error wrapping key: %d\r\n", static_cast<int>(status));
    }
    // `wrapped` is only used when wrapping reported Ok; otherwise the caller's plain key is
    // stored.
    const TekoHalCryptoKey* to_store = status == TekoHalCryptoStatusOk ? wrapped : private_key;
    status = teko_hal_crypto_storage_write(to_store, partition, id);
    if (status == TekoHalCryptoStatusOk) {
        puts("Generated private key successfully\r");
    }
    // The type is fixed at 8 (EcdsaPriv256) because only that type is generated for a CSR.
    show_status(status, partition, TekoHalCryptoKeyTypeEcdsaPriv256, id, "write private key");
    if (wrapped != nullptr) {
        teko_hal_crypto_key_free(wrapped);
    }
}

// Arguments are partition, id (hex), a reserved hex word, then the subject, which is the whole
// rest of the line and may contain spaces.
void command_gen_csr(TekoString* args) {
    TekoHalCryptoPartition partition;
    if (!read_partition(args, &partition)) {
        usage("crypto gen_csr", kPartitionUsage, args);
        return;
    }
    uint32_t id = 0;
    uint32_t reserved = 0;
    if (!read_number(args, 16, UINT32_MAX, &id) || !read_number(args, 16, UINT32_MAX, &reserved)) {
        usage("crypto gen_csr", kGenCsrUsage, args);
        return;
    }
    teko_string_trim(args, " \t\r\n");
    // The pointer stays valid because `args` is not changed again before gen_csr_from returns.
    const char* subject = teko_string_get_cstr(args);
    if (teko_string_empty(args)) {
        puts("Warning: Subject name is required for CSR generation\r");
        subject = kTekoHalCryptoDefaultCsrSubject;
        printf("Using default subject name: %s\r\n", subject);
    }
    TekoHalCryptoKey* private_key = nullptr;
    TekoHalCryptoStatus status =
        teko_hal_crypto_gen_random_key(&private_key, TekoHalCryptoKeyTypeEcdsaPriv256);
    if (status != TekoHalCryptoStatusOk) {
        printf("Error: Failed to generate random key: %d\r\n", static_cast<int>(status));
        ret(false);
        return;
    }
    gen_csr_from(private_key, partition, id, subject);
    teko_hal_crypto_key_free(private_key);
}

// Prints one line per stored slot, with the type in decimal and the id as 8 hex digits.
void command_list(TekoString* args) {
    TekoHalCryptoPartition partition;
    if (!read_partition(args, &partition)) {
        usage("crypto list", kPartitionUsage, args);
        return;
    }
    puts("\t<part>\t<type>\t<id>\r");
    TekoHalCryptoKeyIter iter = teko_hal_crypto_key_iter_init(partition);
    TekoHalCryptoKey* key = nullptr;
    TekoHalCryptoKeySlot slot{};
    TekoHalCryptoStatus status;
    while ((status = teko_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot)) ==
           TekoHalCryptoStatusOk) {
        printf("key:\t%d\t%d\t0x%08lX\r\n", partition, static_cast<int>(slot.header.type),
               static_cast<unsigned long>(slot.header.id));
        teko_hal_crypto_key_free(key);
    }
    // These two statuses are taken as a normal end of the walk; any other status is shown as a
    // read error with type and id 0.
    if (status == TekoHalCryptoStatusStorageFull || status == TekoHalCryptoStatusNotFound) {
        ret(true);
    } else {
        show_status(status, partition, 0, 0, "read");
    }
}

void print_usage() {
    static const char* const kLines[] = {
        "Usage:\r",
        "crypto <cmd> <args>\r",
        "Cmd list:\r",
        "\tcrypto protect <readonly: 0 or 1> Set or clear crypto storage read-only mode.\r",
        "\tcrypto wipe <partition> Clear crypto storage.\r",
        "\tcrypto dump Dump crypto storage.\r",
        "\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r",
        "\tcrypto write <partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in Byte> "
        "Write key to NWP flash\r",
        "\tcrypto gen <partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP "
        "flash\r",
        "\tcrypto gen_csr <partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR "
        "from NWP flash\r",
        "\tcrypto list <partition> List keys from NWP flash\r",
        "\t\t<partition> 0-partition_main, 1-partition_user.\r",
    };
    for (const char* line : kLines) {
        puts(line);
    }
}

// Maps a sub-command word to its handler; each handler receives the arguments after that word.
struct SubCommand {
    const char* name;
    void (*run)(TekoString* args);
};

// Adapts command_dump, which takes no arguments, to the handler signature.
void run_dump(TekoString* /*args*/) {
    command_dump();
}

const SubCommand kSubCommands[] = {
    {"protect", command_protect}, {"wipe", command_wipe},   {"dump", run_dump},
    {"read", command_read},       {"write", command_write}, {"gen", command_gen},
    {"gen_csr", command_gen_csr}, {"list", command_list},
};

}  // namespace

// A missing or unknown sub-command prints the usage listing, which has no RET line.
void crypto_command(PipeSide* /*pipe*/, TekoString* args, void* /*context*/) {
    // Held open until the handler returns and closed on every path through this function.
    teko_record_open("wifi");  // the NWP must be up
    TekoString* word = teko_string_alloc();
    const SubCommand* found = nullptr;
    // The sub-command word is consumed here, so handlers see only their own arguments.
    if (args_read_string_and_trim(args, word)) {
        for (const SubCommand& sub : kSubCommands) {
            if (teko_string_equal_str(word, sub.name)) {
                found = &sub;
            }
        }
    }
    teko_string_free(word);
    if (found != nullptr) {
        found->run(args);
    } else {
        print_usage();
    }
    teko_record_close("wifi");
}
