/*
 * Starts and stops the systemd unit and answers questions about how it is installed. RunStop sends
 * the request over the bus, then polls the unit's state in a loop until it fits or the deadline
 * passes, with WaitTick between two looks. The start mode comes from the machine keys instead, so
 * it can be read without a bus.
 */
#include "ui/main/window/ServiceControl.h"

#include <charconv>
#include <thread>

#include <fmt/printf.h>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "foundation/Dispatcher.h"
#include "foundation/OSUnit.h"
#include "platform/Systemd.h"
#include "sources/AppDevices.h"

namespace orvik {

namespace {
// One tick of the wait: the main thread keeps drawing and serving its calls meanwhile.
void WaitTick() {
    IDispatcher* dispatcher = MainDispatcher();
    // Off the main thread, or with no dispatcher, there is nothing to pump, so a plain sleep does.
    if (dispatcher && dispatcher->IsMainThread())
        dispatcher->WaitPumping([] { return false; }, ServiceWaitTick);
    else
        std::this_thread::sleep_for(ServiceWaitTick);
}

// A unit that ended in failure counts as stopped too, while a state such as "deactivating" keeps
// the wait going.
bool Stopped(const std::string& activeState) {
    return activeState == "inactive" || activeState == "failed";
}
}  // namespace

std::string ServiceUnitFile() {
    return std::string(ServiceName) + ".service";
}

std::optional<int> ReadServiceStartMode() {
    const auto text =
        MachineKeys().ReadString(ServiceControlTexts::ServiceKey, ServiceControlTexts::StartValue);
    if (!text) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text has to be the number: "3" gives 3, while "3x", "x2" and an empty text give
    // nothing.
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

bool ServiceUnitExists() {
    platform::TSystemdManager systemd;
    std::string path, state;
    // systemd can hand out a path for a unit that has no file, so LoadState decides.
    return systemd.Open() && systemd.LoadUnit(ServiceUnitFile(), &path) &&
           systemd.GetUnitText(path, "LoadState", &state) && state != "not-found";
}

std::string TServiceControl::RunStop(bool start) {
    const std::string unit = ServiceUnitFile();
    platform::TSystemdManager systemd;
    std::string error, path, job;
    if (!systemd.Open(&error) || !systemd.LoadUnit(unit, &path, &error)) return error;
    if (!(start ? systemd.StartUnit(unit, &job, &error) : systemd.StopUnit(unit, &job, &error))) return error;
    // Read once, so the deadline and the seconds in the time-out text agree even if the limit is
    // changed meanwhile.
    const auto limit = GetWaitLimit();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string state;
        if (!systemd.GetUnitText(path, "ActiveState", &state, &error)) return error;
        if (start ? ServiceRunning(state) : (Stopped(state) && !GetIsOPCServerRunningAsService())) return {};
        // Tested after the state, so the unit is asked at least once however short the limit is.
        if (std::chrono::steady_clock::now() >= deadline)
            return fmt::sprintf(
                ServiceDeviceTexts::PendingTooLong, unit,
                static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        WaitTick();
    }
}

}  // namespace orvik
