/*
 * Runs the hidden system device on its own, with no server around it: lambdas stand in for the
 * configuration's figures, and each test calls Start and ProcessQueue by hand. Start takes the
 * figures from the sources into the tags, and the next ProcessQueue hands changed values to the
 * update events that the tests count. The OPC client count lives outside the device, so the tests
 * that raise it to 1 set it back to 0 before they end.
 */
#include "core/HiddenSystemDevice.h"

#include <gtest/gtest.h>

#include "core/OPCWriteSection.h"
#include "foundation/OPCQuality.h"

namespace orvik {

// The tag list is checked before any source is set, so the constructor alone must create all 13
// tags in order, with good quality.
TEST(SystemInfoDevice, PublishesItsFiguresAsGoodReadOnlyTags) {
    TSystemInfoDevice device;
    EXPECT_TRUE(device.GetHidden());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < device.GetSystemTags().GetCount(); ++i) {
        TTag* tag = device.GetSystemTags().GetItem(static_cast<long>(i));
        names.push_back(tag->GetFullName());
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD) << tag->GetName();
        EXPECT_TRUE(tag->GetReadOnly());
    }
    EXPECT_EQ(names.front(), "_System._System.Date");
    EXPECT_EQ(names.back(), "_System._System.IsService");
    EXPECT_EQ(names.size(), 13u);

    // The sources have to be in place before Start, because the figures are read at run start.
    device.SetSources({[] { return std::size_t(42); }, [] { return std::size_t(3); },
                       [] { return std::string("/srv/plant/demo.cfx"); }, [] { return true; }});
    device.Start(false);
    EXPECT_EQ(device.FindTag("TagsCount")->GetValue().AsUInt64(), 42u);
    EXPECT_EQ(device.FindTag("DevicesCount")->GetValue().AsUInt64(), 3u);
    EXPECT_EQ(device.FindTag("ProjectName")->GetValue().AsString(), "demo.cfx");
    EXPECT_EQ(device.FindTag("FullProjectName")->GetValue().AsString(), "/srv/plant/demo.cfx");
    EXPECT_TRUE(device.FindTag("IsService")->GetValue().AsBool());
    EXPECT_EQ(device.FindTag("Version")->GetValue().AsString(), ORVIK_VERSION);

    // Two steps within one second publish Second once.
    SetOPCClientsCount(1);
    int secondReports = 0;
    device.FindTag("Second")->SetUpdateEvent(
        [&](const TVariant&, std::uint16_t, std::uint64_t) { ++secondReports; });
    TDateTime start = TDateTime::Now();
    while (TDateTime::Now().Decode().MilliSecond > 800)
        start = TDateTime::Now();  // leave room in this second
    const int before = start.Decode().Second;
    EXPECT_FALSE(device.ProcessQueue());
    EXPECT_FALSE(device.ProcessQueue());
    // If the clock moved on to another second the count proves nothing, so the check is skipped.
    // The limit is at most one, not exactly one: the clock parts are set again only when the
    // second moves, so both steps may report nothing.
    if (TDateTime::Now().Decode().Second == before) {
        EXPECT_LE(secondReports, 1);
    }
    SetOPCClientsCount(0);
}

TEST(SystemInfoDevice, UnchangedTagsAreNotPublishedAndTheBaseSystemStepDoesNotApply) {
    TSystemInfoDevice device;
    SetOPCClientsCount(1);
    int reports = 0;
    TTag* count = device.FindTag("TagsCount");
    count->SetUpdateEvent([&](const TVariant&, std::uint16_t, std::uint64_t) { ++reports; });
    // Made good and published as good: nothing to send until the value changes.
    device.ProcessQueue();
    // The override is empty, so this call must not add a report to what ProcessQueue sent.
    device.ProcessSystemTags();
    EXPECT_EQ(reports, 0);
    // Setting the value only marks the tag; the report comes from the step that follows.
    count->SetValue(TVariant(std::uint32_t{5}));
    device.ProcessQueue();
    EXPECT_EQ(reports, 1);
    SetOPCClientsCount(0);
}

TEST(SystemInfoDevice, AStepVisitsOnlyTheTagsThatChanged) {
    TSystemInfoDevice device;
    device.SetSources({[] { return std::size_t(42); }, [] { return std::size_t(3); },
                       [] { return std::string("/srv/plant/demo.cfx"); }, [] { return true; }});
    SetOPCClientsCount(1);
    std::vector<std::string> reported;
    // The date and clock tags get no event here, since their changes depend on when the test runs
    // and would make the list unpredictable.
    for (const char* name :
         {"TagsCount", "DevicesCount", "FullProjectName", "ProjectName", "Version", "IsService"})
        device.FindTag(name)->SetUpdateEvent(
            [&reported, name](const TVariant&, std::uint16_t, std::uint64_t) { reported.push_back(name); });
    device.ProcessQueue();  // the first step visits every tag
    EXPECT_EQ(device.GetUpdateVisits(), device.GetSystemTags().GetCount());
    EXPECT_TRUE(reported.empty());

    // What the run start set is published by the next step, in the tags' order.
    device.Start(false);
    TDateTime start = TDateTime::Now();
    while (TDateTime::Now().Decode().MilliSecond > 800)
        start = TDateTime::Now();  // leave room in this second
    device.ProcessQueue();
    // Version has an event too but is absent: the run start leaves its value as it was, so there
    // is nothing to send.
    EXPECT_EQ(reported, (std::vector<std::string>{"TagsCount", "DevicesCount", "FullProjectName",
                                                  "ProjectName", "IsService"}));

    // Within one second a step visits the date alone.
    const std::uint64_t visits = device.GetUpdateVisits();
    // The visit counter only grows, so the step is measured as a difference.
    device.ProcessQueue();
    if (TDateTime::Now().Decode().Second == start.Decode().Second) {
        EXPECT_EQ(device.GetUpdateVisits() - visits, 1u);
    }
    SetOPCClientsCount(0);
}

TEST(SystemInfoDevice, SavesOnlyItsTypeAndSystemTags) {
    TSystemInfoDevice device;
    // A broker gives the Date tag a setting of its own that must show up in the saved text.
    device.FindTag("Date")->EditMQTT().FMQTTBroker = "B";
    auto config = CreateXmlConfig();
    device.SaveSettings(*config->GetRootNode()->AppendNode("device"));
    const std::string text = config->GetAsText();
    EXPECT_NE(text.find("<device type=\"_sysinfo\">"), std::string::npos) << text;
    EXPECT_NE(text.find("<tag name=\"Date\" broker=\"B\""), std::string::npos) << text;
    // The search covers the whole text, so neither an element nor an attribute with this word may
    // appear.
    EXPECT_EQ(text.find("channel"), std::string::npos);
}

}  // namespace orvik
