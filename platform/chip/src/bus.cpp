/*
 * Routes each access either to a mapped device region or to host memory exposed through page
 * windows, and halts the CPU when it reaches neither. A region lookup takes the highest base at or
 * below the address and keeps a one-entry cache. Inside the memory window the lookup is skipped
 * unless some region was mapped there. bus_address hands out consecutive bus pages for a host
 * range, or reuses a window that already covers it. memory() turns a bus address back into a host
 * pointer with a two-entry window cache. WordDevice turns narrower accesses into 32-bit register
 * reads and read-modify-writes.
 */
#include "chip/bus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "kernel/cpu.h"

namespace chip {

namespace {

// Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 4 is handled apart because shifting 1u by 32
// is undefined.
uint32_t width_mask(unsigned width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

}  // namespace

// For example, a 1-byte read at offset 0x13 reads word 0x10, shifts it right by 24 and keeps byte
// 3.
uint32_t WordDevice::read(uint32_t offset, unsigned width) {
    const unsigned shift = 8 * (offset & 3u);
    return (read32(offset & ~3u) >> shift) & width_mask(width);
}

void WordDevice::write(uint32_t offset, uint32_t value, unsigned width) {
    if (width == 4) {
        write32(offset, value);
        return;
    }
    const unsigned shift = 8 * (offset & 3u);
    const uint32_t mask = width_mask(width) << shift;
    const uint32_t word = offset & ~3u;
    // For example, writing 0xAB with width 1 at offset 2 uses shift 16 and mask 0x00FF0000. peek32
    // supplies the current word without a read's side effects; the Rng, for instance, gives its
    // control word instead of drawing a number.
    write32(word, (peek32(word) & ~mask) | ((value << shift) & mask));
}

// The offset is aligned down, and a word never written reads as 0.
uint32_t RegisterFile::value(uint32_t offset) const {
    auto it = words_.find(offset & ~3u);
    return it == words_.end() ? 0 : it->second;
}

// Mapping at an existing base replaces that region. The cache is dropped because a new region may
// shadow the cached one or shorten its extent.
void Bus::map(uint32_t base, uint32_t size, Device* device) {
    regions_[base] = Region{size, device};
    last_region_ = nullptr;
    const uint64_t end = static_cast<uint64_t>(base) + size;
    if (end > kMemoryWindowBase && base < kMemoryWindowEnd) {
        region_in_memory_window_ = true;
    }
}

const Bus::RegionEntry* Bus::find(uint32_t address) const {
    const RegionEntry* cached = last_region_;
    // The cached range ends at the next region's base. So after a hit at 0x1000 in a region
    // 0x1000..0x2000 that has a region at 0x1800 inside it, 0x1800 misses the cache and finds the
    // inner region.
    if (cached != nullptr && address >= cached->first && address < last_region_end_) {
        return cached;
    }
    return find_uncached(address);
}

// The region with the highest base at or below the address, if it reaches that far.
const Bus::RegionEntry* Bus::find_uncached(uint32_t address) const {
    auto next = regions_.upper_bound(address);
    if (next == regions_.begin()) {
        return nullptr;
    }
    auto it = std::prev(next);
    // An address past the end of the nearest region, in a gap, finds nothing.
    if (address - it->first >= it->second.size) {
        return nullptr;
    }
    last_region_ = &*it;
    last_region_end_ = static_cast<uint64_t>(it->first) + it->second.size;
    if (next != regions_.end()) {
        last_region_end_ = std::min<uint64_t>(last_region_end_, next->first);
    }
    return &*it;
}

// Register blocks lie below the memory window unless one was mapped into it.
bool Bus::may_be_register(uint32_t address) const {
    return region_in_memory_window_ || address < kMemoryWindowBase || address >= kMemoryWindowEnd;
}

uint32_t Bus::read(uint32_t address, unsigned width) {
    if (const auto* region = may_be_register(address) ? find(address) : nullptr) {
        return region->second.device->read(address - region->first, width);
    }
    // The value is copied straight from host memory, so it is in host byte order.
    if (const uint8_t* bytes = memory(address, width)) {
        uint32_t value = 0;
        std::memcpy(&value, bytes, width);
        return value;
    }
    fault("read", address);
}

void Bus::write(uint32_t address, uint32_t value, unsigned width) {
    if (const auto* region = may_be_register(address) ? find(address) : nullptr) {
        region->second.device->write(address - region->first, value, width);
        return;
    }
    if (uint8_t* bytes = memory(address, width)) {
        std::memcpy(bytes, &value, width);
        return;
    }
    fault("write", address);
}

// A size of 0 counts as 1 byte. The search walks down from the last window starting at or below
// the first page, and gives up once a window starts more than 1024 pages below it. The returned
// address keeps the offset within the page, so the range stays contiguous in bus space. A new
// window takes pages from next_bus_page_ onward, and the call faults if they would run past
// kMemoryWindowEnd.
uint32_t Bus::bus_address(const volatile void* pointer, size_t size) {
    const auto host = reinterpret_cast<uintptr_t>(pointer);
    const uintptr_t first = host >> kPageShift;
    const uintptr_t last = (host + (size == 0 ? 1 : size) - 1) >> kPageShift;
    auto it = windows_by_host_.upper_bound(first);
    // Windows may overlap in host memory; any one covering the whole range will do.
    while (it != windows_by_host_.begin()) {
        --it;
        const Window& window = it->second;
        if (window.host_page + window.pages > last) {
            return static_cast<uint32_t>(
                ((window.bus_page + (first - window.host_page)) << kPageShift) |
                (host & ((1u << kPageShift) - 1)));
        }
        if (first - window.host_page > 1024) {
            break;  // windows this far down are too small to cover the range
        }
    }
    const auto pages = static_cast<uint32_t>(last - first + 1);
    if ((static_cast<uint64_t>(next_bus_page_) + pages) << kPageShift > kMemoryWindowEnd) {
        fault("map (memory window exhausted)", 0);
    }
    const Window window{first, next_bus_page_, pages};
    next_bus_page_ += pages;
    windows_by_host_[first] = window;
    windows_by_bus_[window.bus_page] = window;
    return (window.bus_page << kPageShift) | static_cast<uint32_t>(host & ((1u << kPageShift) - 1));
}

const Bus::Window* Bus::window_at(uint32_t page) const {
    for (const Window* window : last_windows_) {
        // Unsigned subtraction makes a page below the window's start wrap to a large value, which
        // fails the test.
        if (window != nullptr && page - window->bus_page < window->pages) {
            return window;
        }
    }
    auto it = windows_by_bus_.upper_bound(page);
    if (it == windows_by_bus_.begin()) {
        return nullptr;
    }
    // The window with the highest bus page at or below this one. memory() checks that the access
    // ends inside it.
    --it;
    const Window* window = &it->second;
    // The older entry moves to the second slot, so two buffers used in turn both stay cached.
    last_windows_[1] = last_windows_[0];
    last_windows_[0] = window;
    return window;
}

uint8_t* Bus::memory(uint32_t address, size_t size) const {
    const Window* window = window_at(address >> kPageShift);
    if (window == nullptr) {
        return nullptr;
    }
    const uint64_t window_end = static_cast<uint64_t>(window->bus_page + window->pages)
                                << kPageShift;
    // A range running past the window's end gives null, even when the next window continues in bus
    // space, since its host pages may lie elsewhere.
    if (address + static_cast<uint64_t>(size) > window_end) {
        return nullptr;
    }
    const uintptr_t host = (window->host_page << kPageShift) +
                           (address - (static_cast<uintptr_t>(window->bus_page) << kPageShift));
    return reinterpret_cast<uint8_t*>(host);
}

void Bus::fault(const char* what, uint32_t address) {
    char text[96];
    std::snprintf(text, sizeof text, "Bus fault: %s at 0x%08X", what, address);
    // Kept in a member, so the pointer handed to cpu_halt stays valid.
    fault_message_ = text;
    cpu_halt(fault_message_.c_str());
}

}  // namespace chip
