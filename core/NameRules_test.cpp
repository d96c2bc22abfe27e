// The one rule of each kind of name: what a file cannot bring back, and for the names that make a
// tag's full name a "." or a name of blanks, is refused with the kind's reason; a written name setting
// is refused by the same rule and leaves the object as it was.
#include "core/NameRules.h"

#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/DevicesUnit.h"
#include "core/MQTTBrokerSettings.h"
#include "core/testing/OpcClientTestServer.h"
#include "tests/support/DeviceFixtures.h"

namespace orvik {

namespace {

// A name of exactly bytes bytes in two-byte letters (and one ASCII letter when bytes is odd).
std::string NameOfBytes(std::size_t bytes) {
    std::string name = bytes % 2 ? "Z" : "";
    while (name.size() < bytes) name += "Ж";
    return name;
}

struct TKindCase {
    TNameKind Kind;
    const char* TooLong;
    const char* Invalid;  // null: the kind takes a "." and blanks
};

const std::vector<TKindCase>& KindCases() {
    static const std::vector<TKindCase> cases = {
        {TNameKind::nkDevice, NameRulesTexts::DeviceTooLong, NameRulesTexts::InvalidName},
        {TNameKind::nkGroup, NameRulesTexts::GroupTooLong, NameRulesTexts::InvalidName},
        {TNameKind::nkTag, NameRulesTexts::TagTooLong, NameRulesTexts::InvalidTagName},
        {TNameKind::nkChannel, NameRulesTexts::ChannelTooLong, nullptr},
        {TNameKind::nkBroker, NameRulesTexts::BrokerTooLong, nullptr},
        {TNameKind::nkOPCServer, NameRulesTexts::OPCServerTooLong, nullptr},
        {TNameKind::nkAccount, NameRulesTexts::AccountTooLong, nullptr},
    };
    return cases;
}

}  // namespace

TEST(NameRules, ADeviceGroupOrTagNameNeedsMoreThanBlanksAndNoDot) {
    struct Case {
        std::string name;
        bool named;
    };
    for (const Case& c : {Case{"", false}, Case{" ", false}, Case{"   ", false}, Case{" \t ", false},
                          Case{"\r\n", false}, Case{"A", true}, Case{" A ", true}, Case{"Насос 1", true},
                          Case{"A.B", false}, Case{" . ", false}, Case{".", false}})
        for (const TKindCase& k : KindCases()) {
            SCOPED_TRACE("\"" + c.name + "\" kind " + std::to_string(static_cast<int>(k.Kind)));
            const std::string refusal = NameRefusal(k.Kind, c.name);
            if (!k.Invalid || c.named)
                EXPECT_EQ(refusal, "");
            else
                EXPECT_EQ(refusal, k.Invalid);
            // A stored file keeps these names: only the length is the loader's.
            EXPECT_EQ(StoredNameRefusal(k.Kind, c.name), "");
        }
}

TEST(NameRules, EveryKindTakesANameAtTheBoundAndRefusesOneByteOverWithItsReason) {
    for (const TKindCase& k : KindCases())
        for (const std::size_t bytes : {MaxNameBytes - 1, MaxNameBytes, MaxNameBytes + 1, MaxNameBytes + 2}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(k.Kind)) + ": " + std::to_string(bytes));
            const std::string name = NameOfBytes(bytes);
            const std::string expected =
                bytes > MaxNameBytes ? fmt::sprintf(k.TooLong, MaxNameBytes, bytes) : std::string();
            EXPECT_EQ(NameRefusal(k.Kind, name), expected);
            EXPECT_EQ(StoredNameRefusal(k.Kind, name), expected);
        }
    // The loader's device refusal is this rule's.
    EXPECT_EQ(fmt::sprintf(DeviceTexts::NameTooLong, MaxDeviceNameBytes, std::size_t{4200}),
              NameRefusal(TNameKind::nkDevice, std::string(4200, 'x')));
}

// A name written by key (a settings write) goes through the kind's rule: refused with the same
// reason, the object keeps its name; one at the bound is taken.
TEST(NameRules, AWrittenNameSettingIsRefusedByTheKindsRule) {
    struct Case {
        TNameKind Kind;
        std::function<std::string(const std::string&)> Write;  // the refusal
        std::function<std::string()> Read;
    };
    TTestDevice device;
    device.Init();
    device.SetName("D");
    TGroup group;
    group.SetName("G");
    TSimpleTag tag;
    tag.SetName("T");
    test::TManualChannel channel;
    channel.SetName("C");
    TMQTTBroker broker;
    broker.FName = "B";
    test::TTestServerClient server;
    server.SetName("S");
    const std::vector<Case> cases = {
        {TNameKind::nkDevice,
         [&](const std::string& n) { return device.GetSettingsTable().SetText(&device, "name", n); },
         [&] { return device.GetName(); }},
        {TNameKind::nkGroup,
         [&](const std::string& n) { return group.GetSettingsTable().SetText(&group, "name", n); },
         [&] { return group.GetName(); }},
        {TNameKind::nkTag,
         [&](const std::string& n) { return tag.GetSettingsTable().SetText(&tag, "name", n); },
         [&] { return tag.GetName(); }},
        {TNameKind::nkChannel,
         [&](const std::string& n) { return channel.GetSettingsTable().SetText(&channel, "name", n); },
         [&] { return channel.GetName(); }},
        {TNameKind::nkBroker,
         [&](const std::string& n) { return TMQTTBroker::Settings().SetText(&broker, "name", n); },
         [&] { return broker.FName; }},
        {TNameKind::nkOPCServer,
         [&](const std::string& n) { return server.GetSettingsTable().SetText(&server, "name", n); },
         [&] { return server.GetName(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Kind));
        const std::string before = c.Read();
        const std::string over = NameOfBytes(MaxNameBytes + 1);
        EXPECT_EQ(c.Write(over), NameRefusal(c.Kind, over));
        EXPECT_NE(NameRefusal(c.Kind, over), "");
        EXPECT_EQ(c.Read(), before);
        const std::string longest = NameOfBytes(MaxNameBytes);
        EXPECT_EQ(c.Write(longest), "");
        EXPECT_EQ(c.Read(), longest);
    }
}

}  // namespace orvik
