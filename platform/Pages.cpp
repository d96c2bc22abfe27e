/*
 * Maps whole anonymous pages for one owning object at a time and keeps a process-wide byte count,
 * which mapping raises, freeing lowers and a move construction leaves unchanged.
 */
#include "platform/Pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>

namespace orvik::platform {

namespace {
std::atomic<std::size_t> gHeld{0};
}  // namespace

TPages::TPages(std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up: with 4096-byte pages, 1 gives 4096 and 4097 gives 8192. Size 0 takes one page,
    // because mmap rejects a zero length.
    const std::size_t rounded = size == 0 ? page : (size + page - 1) / page * page;
    void* data = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    FData = static_cast<std::uint8_t*>(data);
    FSize = rounded;
    gHeld += rounded;
}

TPages::TPages(TPages&& other) noexcept
    : FData(std::exchange(other.FData, nullptr)), FSize(std::exchange(other.FSize, 0)) {}

TPages& TPages::operator=(TPages&& other) noexcept {
    if (this != &other) {
        Free();
        FData = std::exchange(other.FData, nullptr);
        FSize = std::exchange(other.FSize, 0);
    }
    return *this;
}

void TPages::Free() {
    // A moved-from or freed object holds null, so its bytes are not subtracted twice.
    if (!FData) return;
    ::munmap(FData, FSize);
    gHeld -= FSize;
    FData = nullptr;
    FSize = 0;
}

std::size_t HeldPageBytes() {
    return gHeld.load();
}

}  // namespace orvik::platform
