// The Matter server of the device: persistent storage, the fabric table, the commissioning window
// and fail-safe, and the data model. There is no networking in this stack: commissioners reach the
// server through the session entry points of its commissioning window manager.
#pragma once

#include <cstdint>

#include "matter/app/FailSafeContext.h"
#include "matter/app/server/CommissioningWindowManager.h"
#include "matter/core/CHIPError.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/credentials/FabricTable.h"

namespace chip {

// Stores of the stack that live in the key-value store. Each keeps its data under its own keys
// of the persistent storage.
class PersistentStorageOperationalKeystore {
  public:
    CHIP_ERROR Init(PersistentStorageDelegate* storage);
    bool HasOpKeypairForFabric(FabricIndex fabricIndex) const;
    // Generates and stores a new operational key pair for the fabric; its public key goes to
    // `outPublicKey`.
    CHIP_ERROR NewOpKeypairForFabric(FabricIndex fabricIndex, Crypto::P256PublicKey& outPublicKey);
    // Stores a key pair made earlier (for the request the fabric's certificate answered).
    CHIP_ERROR StoreOpKeypairForFabric(FabricIndex fabricIndex, const Crypto::P256Keypair& keypair);
    CHIP_ERROR SignWithOpKeypair(FabricIndex fabricIndex, const ByteSpan& message,
                                 Crypto::P256ECDSASignature& outSignature) const;
    CHIP_ERROR RemoveOpKeypairForFabric(FabricIndex fabricIndex);

  private:
    PersistentStorageDelegate* mStorage = nullptr;
};

class PersistentStorageOpCertStore {
  public:
    CHIP_ERROR Init(PersistentStorageDelegate* storage) {
        mStorage = storage;
        return CHIP_NO_ERROR;
    }
    PersistentStorageDelegate* Storage() const { return mStorage; }

  private:
    PersistentStorageDelegate* mStorage = nullptr;
};

// Stores the server's parameters name without further behaviour here.
class StorageBackedComponent {
  public:
    CHIP_ERROR Init(PersistentStorageDelegate* storage) {
        mStorage = storage;
        return CHIP_NO_ERROR;
    }
    PersistentStorageDelegate* Storage() const { return mStorage; }

  private:
    PersistentStorageDelegate* mStorage = nullptr;
};

namespace app {
class DefaultReportScheduler {};
}  // namespace app
namespace Crypto {
class DefaultSessionKeystore {};
}  // namespace Crypto
namespace Credentials {
class GroupDataProviderImpl : public StorageBackedComponent {};
}  // namespace Credentials
class SimpleSessionResumptionStorage : public StorageBackedComponent {};
namespace app {
class SimpleSubscriptionResumptionStorage : public StorageBackedComponent {};
}  // namespace app
namespace Access {
class AccessControlDelegate {};
class AclStorage : public StorageBackedComponent {};
}  // namespace Access

struct ServerInitParams {
    uint16_t operationalServicePort = 5540;
    uint16_t userDirectedCommissioningPort = 5550;
    PersistentStorageDelegate* persistentStorageDelegate = nullptr;
    PersistentStorageOperationalKeystore* operationalKeystore = nullptr;
    PersistentStorageOpCertStore* opCertStore = nullptr;
    app::DefaultReportScheduler* reportScheduler = nullptr;
    Crypto::DefaultSessionKeystore* sessionKeystore = nullptr;
    Credentials::GroupDataProviderImpl* groupDataProvider = nullptr;
    SimpleSessionResumptionStorage* sessionResumptionStorage = nullptr;
    Access::AccessControlDelegate* accessDelegate = nullptr;
    Access::AclStorage* aclStorage = nullptr;
    app::SimpleSubscriptionResumptionStorage* subscriptionResumptionStorage = nullptr;
};

// The standard set of stores over the platform's key-value store.
class CommonCaseDeviceServerInitParams : public ServerInitParams {
  public:
    CHIP_ERROR InitializeStaticResourcesBeforeServerInit();
};

class Server {
  public:
    static Server& GetInstance();

    // Loads the fabrics, initialises the clusters of the data model, and applies the start-up
    // behaviour of its attributes.
    CHIP_ERROR Init(const ServerInitParams& initParams);
    void Shutdown();
    bool IsInitialized() const { return mInitialized; }

    // On the Matter thread: deletes every fabric, tells the platform manager that the server is
    // shutting down, and runs the configuration manager's factory reset.
    static void ScheduleFactoryReset();

    FabricTable& GetFabricTable() { return mFabrics; }
    CommissioningWindowManager& GetCommissioningWindowManager() {
        return mCommissioningWindowManager;
    }
    app::FailSafeContext& GetFailSafeContext() { return mFailSafeContext; }
    PersistentStorageDelegate& GetPersistentStorage() { return *mStorage; }
    PersistentStorageOperationalKeystore* GetOperationalKeystore() { return mOperationalKeystore; }
    uint16_t GetSecuredPort() const { return mOperationalServicePort; }

    // The commissioner's AddNOC in this stack without certificates: with a PASE session and an
    // armed fail-safe, generates the fabric's operational key and adds the fabric (rolled back if
    // the fail-safe expires before CommissioningComplete).
    CHIP_ERROR AddFabricUnderFailSafe(const FabricTable::NewFabric& fabric,
                                      FabricIndex* outFabricIndex);
    // The same with the operational key the device made for the commissioner's request.
    CHIP_ERROR AddFabricUnderFailSafe(const FabricTable::NewFabric& fabric,
                                      const Crypto::P256Keypair& operationalKey,
                                      FabricIndex* outFabricIndex);
    // Removes a fabric and its operational key.
    CHIP_ERROR RemoveFabric(FabricIndex fabricIndex);

#if OSTREL_TARGET_SIM
    // The simulator's commissioner starts with the server: `hook` runs on the Matter thread at
    // the end of every successful Init (null: none).
    static void SetStartedHook(void (*hook)());
#endif
    uint16_t GetUserDirectedCommissioningPort() const {
        return mUserDirectedCommissioningPort;
    }

  private:
    CHIP_ERROR AddFabricWithKey(const FabricTable::NewFabric& fabric,
                                const Crypto::P256Keypair* operationalKey,
                                FabricIndex* outFabricIndex);

    static void FactoryReset(intptr_t arg);

    bool mInitialized = false;
    uint16_t mOperationalServicePort = 0;
    uint16_t mUserDirectedCommissioningPort = 0;
    PersistentStorageDelegate* mStorage = nullptr;
    PersistentStorageOperationalKeystore* mOperationalKeystore = nullptr;
    FabricTable mFabrics;
    CommissioningWindowManager mCommissioningWindowManager;
    app::FailSafeContext mFailSafeContext;
};

}  // namespace chip
