/*
 * Keeps one process-wide lock and two atomic client counters behind plain functions; the lock is a
 * function-local static, so it is ready at its first use.
 */
#include "core/OPCWriteSection.h"

#include <atomic>

#include "foundation/ThreadUnit.h"

namespace orvik {

namespace {
TCriticalSection& WriteSection() {
    static TCriticalSection section;
    return section;
}
std::atomic<std::int32_t> gOPCClients{0};
std::atomic<std::int32_t> gOPCUAClients{0};
}  // namespace

void EnterOPCWriteSection() {
    WriteSection().lock();
}
bool TryEnterOPCWriteSection() {
    return WriteSection().try_lock();
}
void LeaveOPCWriteSection() {
    WriteSection().unlock();
}

std::int32_t OPCClientsCount() {
    return gOPCClients.load();
}
void SetOPCClientsCount(std::int32_t value) {
    gOPCClients.store(value);
}
std::int32_t IncOPCClientsCount() {
    return gOPCClients.fetch_add(1) + 1;
}
bool DecOPCClientsCount() {
    // A plain subtraction could take the count below 0. A failed exchange reloads n, so the test
    // is repeated: when two callers race on a count of 1, one gets true and the other false.
    std::int32_t n = gOPCClients.load();
    while (n > 0)
        if (gOPCClients.compare_exchange_weak(n, n - 1)) return true;
    return false;
}
std::int32_t GetOPCUAClientsCount() {
    return gOPCUAClients.load();
}
void SetOPCUAClientsCount(std::int32_t value) {
    gOPCUAClients.store(value);
}

}  // namespace orvik
