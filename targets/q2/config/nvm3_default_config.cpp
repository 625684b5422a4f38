/*
 * Fills the default NVM3 instance's settings from the board's constants, with the flash HAL as its
 * storage.
 */
#include "config/nvm3_default_config.h"

#include "nwp/nvm3.h"

const nvm3_Init_t nvm3_defaultInit = {
    .nvmAdr = NVM3_DEFAULT_NVM_BASE,
    .nvmSize = NVM3_DEFAULT_NVM_SIZE,
    .cacheEntryCount = NVM3_DEFAULT_CACHE_SIZE,
    .maxObjectSize = NVM3_DEFAULT_MAX_OBJECT_SIZE,
    .repackHeadroom = NVM3_DEFAULT_REPACK_HEADROOM,
    .halHandle = &nvm3_halFlashHandle,
};
