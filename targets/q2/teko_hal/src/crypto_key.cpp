/*
 * Allocates, frees and inspects HAL key records, and gives each key type's fixed length from a
 * table indexed by type. Key bytes are zeroed before the record's memory is released so they do
 * not stay behind in the heap.
 */
#include <cstdlib>
#include <cstring>

#include "teko/core/check.h"
#include "teko_hal/crypto_key.h"

namespace {

constexpr size_t kFixedLengths[] = {16, 24, 32, 0, 0, 0, 0, 28, 32, 57, 65, 0, 0, 0, 0, 0};

}  // namespace

void teko_hal_crypto_zero(void* data, size_t size) {
    std::memset(data, 0, size);
    // The barrier makes the compiler assume the zeroed bytes are read, so it cannot drop the
    // memset before a free.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

TekoHalCryptoKey* teko_hal_crypto_key_alloc(TekoHalCryptoKeyType type) {
    // calloc zeroes the whole record, so a new key starts with length 0 and all data bytes 0.
    auto* key = static_cast<TekoHalCryptoKey*>(calloc(1, sizeof(TekoHalCryptoKey)));
    key->type = type;
    key->flags = TekoHalCryptoKeyFlagNone;
    return key;
}

void teko_hal_crypto_key_free(TekoHalCryptoKey* key) {
    teko_check(key != nullptr);
    // Clears the key bytes through the barrier-protected zero so the compiler cannot drop the
    // clear right before free.
    teko_hal_crypto_zero(key->data, sizeof(key->data));
    key->length = 0;
    free(key);
}

bool teko_hal_crypto_key_is_wrapped(const TekoHalCryptoKey* key) {
    teko_check(key != nullptr);
    return (key->flags & TekoHalCryptoKeyFlagWrap) != 0;
}

size_t teko_hal_crypto_key_type_fixed_length(TekoHalCryptoKeyType type) {
    // A type past the end of the table reports 0, the same as a zero entry inside it.
    return type < sizeof(kFixedLengths) / sizeof(kFixedLengths[0]) ? kFixedLengths[type] : 0;
}
