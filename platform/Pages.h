#pragma once
// Memory taken from the system in whole pages and handed straight back when freed. For buffers that
// may grow large and then go at once (a log-socket client's backlog): the heap keeps what is freed
// for its own reuse, and a burst of small blocks freed among live ones stays with the process for
// good; pages given back leave the resident size at once.
#include <cstddef>
#include <cstdint>

namespace orvik::platform {

class TPages {
public:
    TPages() = default;
    // At least size bytes, zero-filled, rounded up to whole pages; raises std::bad_alloc when the
    // system gives none.
    explicit TPages(std::size_t size);
    TPages(TPages&& other) noexcept;
    TPages& operator=(TPages&& other) noexcept;
    TPages(const TPages&) = delete;
    TPages& operator=(const TPages&) = delete;
    ~TPages() { Free(); }

    std::uint8_t* GetData() const { return FData; }
    std::size_t GetSize() const { return FSize; }
    void Free();

private:
    std::uint8_t* FData = nullptr;
    std::size_t FSize = 0;
};

// Bytes the process holds in TPages now.
std::size_t HeldPageBytes();

}  // namespace orvik::platform
