#pragma once
// Tests of the OPC clients read a simulation device of the program's own server: "Sim" with group
// "G" holding double tags.
#include <memory>
#include <string>

#include "core/Config.h"
#include "sources/SimulationUnit.h"

namespace orvik::test {

// A double tag of the given access in group of device; the device owns it.
inline TTag* AddSimTag(TSimulationDevice& device, const std::string& name, TGroup* group,
                       TTagAccessType access = TTagAccessType::atFull) {
    std::unique_ptr<TTag> tag = device.CreateTag();
    tag->SetName(name);
    tag->SetGroup(group);
    tag->SetVarType(varDouble);
    tag->SetAccessType(access);
    TTag* raw = tag.get();
    device.AddTag(tag.release());
    return raw;
}

// "Sim" with the empty group "G", not yet added to a configuration.
inline std::unique_ptr<TSimulationDevice> MakeSimDevice(TGroup*& group) {
    auto device = std::make_unique<TSimulationDevice>();
    device->Init();
    device->SetName("Sim");
    auto g = device->CreateGroup(nullptr);
    g->SetName("G");
    group = g.get();
    device->GetGroups().Add(std::move(g));
    return device;
}

struct TSimTags {
    TTag* T1 = nullptr;  // read and write
    TTag* T2 = nullptr;  // read only
};

// "Sim" with "G.T1" and "G.T2" added to config, tag names updated.
inline TSimTags AddSimDevice(TConfiguration& config) {
    TGroup* group = nullptr;
    auto device = MakeSimDevice(group);
    TSimTags tags;
    tags.T1 = AddSimTag(*device, "T1", group, TTagAccessType::atFull);
    tags.T2 = AddSimTag(*device, "T2", group, TTagAccessType::atRead);
    config.GetDevices().Add(std::move(device));
    config.GetDevices().UpdateTagsNames();
    return tags;
}

}  // namespace orvik::test
