/*
 * Supplies test kinds of an OPC client tag and device, and a scope object that registers them with
 * the test connection. While the scope lives, devices of type dtOPCDAServer are made as
 * TTestClientDevice, whose CreateTag makes the matching tags. Its destructor puts the earlier
 * creators back, so overlapping scopes must end in reverse order.
 */
#pragma once
// A test kind of the OPC client device beside the test connection kind, registered only by test
// binaries.
#include <memory>
#include <string>

#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/testing/OpcClientTestServer.h"
#include "sources/OPCClientDeviceUnit.h"

namespace orvik::test {

class TTestClientTag : public TOPCClientTag {
public:
    // Passing the object as its own class keeps a copy from becoming a plain TOPCClientTag.
    std::unique_ptr<TTag> CloneSelf() const override { return CloneTag(*this); }
};

class TTestClientDevice : public TOPCClientDevice {
public:
    static constexpr const char* InvalidTagName = "Invalid";

    TTestClientDevice() { FDeviceType = dtOPCDAServer; }
    std::unique_ptr<TDevice> CloneSelf() const override { return CloneDevice(*this); }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TTestClientTag>(); }
    void GetDeviceTypeString(std::string& text) override { text = "OPC test client"; }

protected:
    // The type is set again after the base's own initialisation, so it holds whatever that step
    // assigns.
    void SpecificInit() override {
        TOPCClientDevice::SpecificInit();
        FDeviceType = dtOPCDAServer;
    }
    // Returns true while the channels are connected; otherwise it clears the device's state before
    // reporting false.
    bool ProcessChannelsDisconnectedState() override {
        if (ChannelsConnected()) return true;
        ClearOnChannelsDisconnect();
        return false;
    }
    // A test gets a refused tag simply by naming it InvalidTagName.
    bool IsTagValid(TTag* tag) override { return tag->GetName() != InvalidTagName; }
};

// Registers both kinds for a test's scope: the connection for both sections, the device for the
// OPC DA client device's type.
class TOPCClientKindsScope {
public:
    // Each call installs a test creator and returns the one it replaces, which the member keeps
    // for the destructor.
    TOPCClientKindsScope()
        : FDA(SetOPCServerClientCreator(TOPCServerClient::OPCDA,
                                        [] { return std::make_unique<TTestServerClient>(); })),
          FUA(SetOPCServerClientCreator(TOPCServerClient::OPCUA,
                                        [] { return std::make_unique<TTestServerClient>(); })),
          FDevice(
              RegisterDeviceCreator(dtOPCDAServer, [] { return std::make_unique<TTestClientDevice>(); })) {}
    ~TOPCClientKindsScope() {
        SetOPCServerClientCreator(TOPCServerClient::OPCDA, std::move(FDA));
        SetOPCServerClientCreator(TOPCServerClient::OPCUA, std::move(FUA));
        RegisterDeviceCreator(dtOPCDAServer, std::move(FDevice));
    }
    // A copy would put the saved creators back a second time.
    TOPCClientKindsScope(const TOPCClientKindsScope&) = delete;
    TOPCClientKindsScope& operator=(const TOPCClientKindsScope&) = delete;

private:
    TOPCServerClientCreator FDA, FUA;
    TDeviceCreator FDevice;
};

}  // namespace orvik::test
