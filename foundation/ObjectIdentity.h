#pragma once
// A number no other object of the process ever gets. An address is no identity: an object made after
// one is freed often takes its place, so whatever must tell "the same object" from "one at the same
// place" keeps this number beside the pointer.
#include <atomic>
#include <cstdint>

namespace orvik {

inline std::uint64_t NewObjectIdentity() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace orvik
