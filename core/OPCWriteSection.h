#pragma once
// The process-wide OPC write section and the connected-client counters of the OPC servers.
#include <cstdint>

namespace orvik {

// One process-wide re-entrant lock, taken before any device, tag or write-task lock and never held
// while waiting for a device or a peer.
void EnterOPCWriteSection();
bool TryEnterOPCWriteSection();
void LeaveOPCWriteSection();

// Scoped form: leaves on every path out, exceptions included.
class TOPCWriteSectionGuard {
public:
    TOPCWriteSectionGuard() { EnterOPCWriteSection(); }
    struct TTry {};
    explicit TOPCWriteSectionGuard(TTry) : FHeld(TryEnterOPCWriteSection()) {}
    ~TOPCWriteSectionGuard() {
        if (FHeld) LeaveOPCWriteSection();
    }
    TOPCWriteSectionGuard(const TOPCWriteSectionGuard&) = delete;
    TOPCWriteSectionGuard& operator=(const TOPCWriteSectionGuard&) = delete;
    bool Held() const { return FHeld; }

private:
    bool FHeld = true;
};

// Connected OPC DA clients and open OPC UA sessions; tags notify each only while it is above 0.
std::int32_t OPCClientsCount();
void SetOPCClientsCount(std::int32_t value);
// One OPC DA client more; the count after.
std::int32_t IncOPCClientsCount();
// One OPC DA client fewer while the count is above 0; false (unchanged) when it was not.
bool DecOPCClientsCount();
std::int32_t GetOPCUAClientsCount();
void SetOPCUAClientsCount(std::int32_t value);

}  // namespace orvik
