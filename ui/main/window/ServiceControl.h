#pragma once
// The settings dialog's hold on the installed service: its start mode as last written, whether
// systemd knows the unit, and its start and stop with a bounded wait. No Qt; main thread only.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace orvik {

namespace ServiceControlTexts {
// The machine key whose "Start" value the run-mode switch writes.
inline constexpr const char* ServiceKey = "SYSTEM\\CurrentControlSet\\Services\\OrvikService";
inline constexpr const char* StartValue = "Start";
}  // namespace ServiceControlTexts

// How long a start or stop may stay pending before the wait gives up (tests shorten it).
inline constexpr std::chrono::milliseconds ServiceWaitLimit{60000};
// How often the wait asks for the unit's state.
inline constexpr std::chrono::milliseconds ServiceWaitTick{50};

// "OrvikService.service".
std::string ServiceUnitFile();

// The service's "Start" value (2 automatic, 3 manual); nothing when none was ever written or it is
// not a number.
std::optional<int> ReadServiceStartMode();
// Whether systemd has the unit loaded from a unit file (a bus that cannot be reached counts as no).
bool ServiceUnitExists();

class TServiceControl {
public:
    // Starts (or stops) the unit, then waits until it runs (or until it is stopped and no service
    // instance holds "orvik_service"), asking every ServiceWaitTick while the main thread keeps
    // serving its calls. Returns the error to show: systemd's or the bus's text, or the time-out
    // text naming the unit and the limit in seconds; empty when it came through.
    static std::string RunStop(bool start);

    // The wait's bound (ServiceWaitLimit unless a test set another).
    static std::chrono::milliseconds GetWaitLimit() { return std::chrono::milliseconds(FWaitLimitMs.load()); }
    static void SetWaitLimit(std::chrono::milliseconds limit) { FWaitLimitMs.store(limit.count()); }

private:
    static inline std::atomic<long long> FWaitLimitMs{ServiceWaitLimit.count()};
};

}  // namespace orvik
