// The UDP endpoint manager of the stack: a fixed pool of endpoints on the system layer. This stack
// opens no sockets of its own; the manager only tracks its state.
#pragma once

#include <cstddef>

#include "matter/core/CHIPError.h"
#include "matter/system/SystemLayer.h"

namespace chip::Inet {

class UDPEndPointManager {
  public:
    static constexpr size_t kEndPointPoolSize = 64;

    CHIP_ERROR Init(System::Layer& systemLayer);
    CHIP_ERROR Shutdown();
    bool IsInitialized() const { return mSystemLayer != nullptr; }
    size_t Capacity() const { return kEndPointPoolSize; }

  private:
    System::Layer* mSystemLayer = nullptr;
};

}  // namespace chip::Inet

namespace chip::DeviceLayer {
Inet::UDPEndPointManager* UDPEndPointManager();
}  // namespace chip::DeviceLayer
