// The configuration tree built from a large configuration: 2000 device groups listed children
// first (the placement's worst order) and 500 devices, each build timed.
//   tree_bench [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/GroupUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "ui/main/window/SystemTreeState.h"

// Registers the classes, fills one configuration shared by the runs, then times a tree build per
// run and prints its milliseconds and progress steps.
int main(int argc, char** argv) {
    using namespace orvik;
    // Text that is not a number gives 0, so the loop below builds and prints nothing.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    RegisterAll();
    TConfiguration config;
    SetConfiguration(&config);
    std::vector<TDeviceGroup*> groups;
    for (int i = 0; i < 2000; ++i) {
        auto group = std::make_unique<TDeviceGroup>();
        group->SetName("G" + std::to_string(i));
        groups.push_back(group.get());
        config.GetGroupsList().Add(std::move(group));
    }
    // One single chain: G0 sits under G1, G1 under G2, up to G1999, which gets no parent.
    for (std::size_t i = 0; i + 1 < groups.size(); ++i) groups[i]->SetParent(groups[i + 1]);
    for (int i = 0; i < 500; ++i) {
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName("D" + std::to_string(i));
        // D0 to D499 go one each to G0 to G499, the deep end of the chain.
        device->SetOwner(groups[static_cast<std::size_t>(i)]);
        config.GetDevices().Add(std::move(device));
    }
    for (int run = 0; run < runs; ++run) {
        // A fresh state per run, constructed before the clock starts and destroyed after the time
        // is taken.
        TSystemTreeState state;
        int steps = 0;
        TTreeProgress progress;
        progress.Step = [&] { ++steps; };
        const auto start = std::chrono::steady_clock::now();
        state.Build(config, progress);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("build %d: %.1f ms, %d progress steps\n", run + 1, ms, steps);
    }
    // Unset while config still exists, as the local is destroyed on return.
    SetConfiguration(nullptr);
    return 0;
}
