#pragma once
// Tests of the OPC client devices load configuration texts with the device kind registered by a
// scope object (TKinds) and look up the loaded devices as their kind.
#include <gtest/gtest.h>

#include <string>

#include "core/Config.h"
#include "foundation/Dispatcher.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {

template <class TKinds, class TDeviceKind>
class ClientConfigFixture : public ::testing::Test {
protected:
    explicit ClientConfigFixture(std::string dirName) : FDirName(std::move(dirName)) {}
    void SetUp() override {
        SetMainDispatcher(&Dispatcher);
        SetConfiguration(&Config);
        Config.Clear();
        Dir = MakeTempDir(FDirName);
    }
    void TearDown() override {
        SetConfiguration(nullptr);
        SetMainDispatcher(nullptr);
    }
    bool Load(const std::string& text) {
        const std::string path = Dir + "/c.cfx";
        WriteFile(path, text);
        return Config.LoadConfig(path);
    }
    TDeviceKind* Device(const std::string& name) {
        for (TDevice* device : Config.GetDevices())
            if (device->GetName() == name) return dynamic_cast<TDeviceKind*>(device);
        return nullptr;
    }

    TKinds Kinds;
    TPlainDispatcher Dispatcher;
    TConfiguration Config;
    std::string Dir;

private:
    std::string FDirName;
};

}  // namespace orvik::test
