#pragma once
// systemd's manager for the tests of code that watches and commands units: python-dbusmock's
// template on a private bus, with the unit calls the template lacks. Units are made by the test;
// LoadUnit of any other name fails with systemd's NoSuchUnit error. A unit may pass through
// "activating"/"deactivating" (its job object answering meanwhile) for a set time, or stay there.
#include <string>
#include <vector>

#include "tests/support/DbusMock.h"

namespace orvik::test {

class TSystemdMock : public TDbusMock {
public:
    TSystemdMock();

    // Makes the unit or changes it. transitionMs: how long a start or stop stays pending (0: done
    // at once, negative: never done). timeoutUs: the service's start and stop time-outs (0: the
    // unit gives none).
    void SetUnit(const std::string& name, const std::string& activeState,
                 const std::string& loadState = "loaded", int transitionMs = 0,
                 unsigned long long timeoutUs = 0);
    // Installs a unit file: ListUnitFiles lists it with its state ("enabled", "disabled",
    // "static"...). It is not loaded by that: only SetUnit makes a unit ListUnits and LoadUnit know.
    void SetUnitFile(const std::string& name, const std::string& state = "disabled");
    // StartUnit, StopUnit, ListUnits or ListUnitFiles answer systemd's access-denied error with
    // message (empty: they work). ListUnits lists every unit made, ListUnitFiles every file installed.
    void SetRefusal(const std::string& method, const std::string& message);
    // The calls of the manager's unit methods (LoadUnit, StartUnit, StopUnit) since the last clear.
    std::vector<TMockCall> UnitCalls();
};

}  // namespace orvik::test
