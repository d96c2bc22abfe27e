/*
 * Checks the topic rules at two levels. The first three tests call the functions directly: the
 * refusal reasons with their boundary values, the quoted form for the log, and the choice of
 * topics by a tag's publish and subscribe flags. The last one builds a whole configuration with a
 * broker and a device, prepares its topics and compares the captured log and the resulting
 * bindings with a table of cases.
 */
#include "core/MQTTTopicCheck.h"

#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <string>

#include "core/Config.h"
#include "core/TagsUnit.h"
#include "foundation/ScopeGuard.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/LogCapture.h"

namespace orvik {
namespace {

TEST(MQTTTopicCheck, RefusesWhatTheBrokerCannotTakeWithItsReason) {
    namespace T = MQTTTopicTexts;
    const std::string tooLong = fmt::sprintf(T::TooLong, 65535);
    const auto bad = [](unsigned cp) { return fmt::sprintf(T::BadCharacter, cp); };
    struct Case {
        std::string topic, reason;
    };
    // An empty reason marks a topic that is taken. The length cases sit on both sides of the
    // bound, 65535 bytes taken and 65536 refused, and the last code points come from different
    // planes, so a check limited to U+FFFE and U+FFFF would miss 0x1FFFE.
    const Case cases[] = {
        {"plant/t0", ""},
        {"цех/Температура 1", ""},
        {"/", ""},
        {"a//b", ""},
        {"emoji/\xF0\x9F\x98\x80", ""},
        {std::string(65535, 'a'), ""},
        {"", T::Empty},
        {std::string(65536, 'a'), tooLong},
        {"orvik/bad/+", T::Wildcard},
        {"orvik/#", T::Wildcard},
        {"a+b", T::Wildcard},
        {"#", T::Wildcard},
        {std::string("a\0b", 3), bad(0)},
        {"a\tb", bad(0x09)},
        {"a\x7F", bad(0x7F)},
        {"a\xC2\x85", bad(0x85)},
        {"\xEF\xB7\x90", bad(0xFDD0)},
        {"\xEF\xBF\xBF", bad(0xFFFF)},
        {"\xF0\x9F\xBF\xBE", bad(0x1FFFE)},
        {"a\xE9", T::NotUTF8},             // a Windows-1251 letter
        {"\xC0\xAF", T::NotUTF8},          // an overlong "/"
        {"\xED\xA0\x80", T::NotUTF8},      // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", T::NotUTF8},  // beyond U+10FFFF
        {"a\xE2\x82", T::NotUTF8},         // cut short
    };
    for (const Case& c : cases) {
        // A long topic is traced by its size alone, so a failure does not print 65536 letters.
        SCOPED_TRACE(c.topic.size() > 40 ? std::to_string(c.topic.size()) + " bytes" : c.topic);
        EXPECT_EQ(MQTTTopicRefusal(c.topic), c.reason);
    }
}

TEST(MQTTTopicCheck, ALogLineQuotesATopicPrintablyAndCutsALongOne) {
    EXPECT_EQ(MQTTTopicForLog("цех/+"), "цех/+");
    // The explicit length of 5 keeps the bytes after the NUL, which a plain literal would lose.
    // Each unprintable byte becomes its own \xNN, while "a" and "b" stay as they are.
    EXPECT_EQ(MQTTTopicForLog(std::string("a\0b\t\xE9", 5)), "a\\x00b\\x09\\xE9");
    const std::string shown = MQTTTopicForLog(std::string(70000, 'x'));
    EXPECT_EQ(shown, fmt::sprintf(MQTTTopicTexts::Shortened, std::string(MQTTTopicLogBytes, 'x'), 70000));
}

TEST(MQTTTopicCheck, ATagIsCheckedOnlyOnTheTopicsItUses) {
    TSimpleTag tag;
    tag.SetFullName("D.t");
    // Both topics are set on every call and only the subscribe one is bad, so the flags alone
    // decide the outcome: publishing without subscribing must pass although a wildcard is stored
    // beside it.
    const auto bind = [&](bool publish, bool subscribe) {
        tag.ChangeMQTT([&](TTagMQTT& m) {
            m.FMQTTPublish = publish;
            m.FMQTTSubscribe = subscribe;
            m.FMQTTPubTopic = "plant/t";
            m.FMQTTSubTopic = "plant/t/#";
        });
    };
    const std::string subRefused =
        fmt::sprintf(MQTTTopicTexts::TagRunsWithoutMQTT, "D.t", "plant/t/#", MQTTTopicTexts::Wildcard);
    bind(true, false);
    EXPECT_EQ(MQTTTagTopicsRefusal(tag), "");
    bind(false, true);
    EXPECT_EQ(MQTTTagTopicsRefusal(tag), subRefused);
    bind(true, true);
    EXPECT_EQ(MQTTTagTopicsRefusal(tag), subRefused);
    bind(false, false);
    EXPECT_EQ(MQTTTagTopicsRefusal(tag), "");
}

TEST(MQTTTopicCheck, EveryTopicTheBrokerCannotTakeGivesOneLineAtLoad) {
    namespace T = MQTTTopicTexts;
    // Capture starts before the configuration is built, so lines written at any step of the load
    // are counted.
    test::TLogCaptureScope logs;
    TConfiguration config;
    config.Clear();
    SetConfiguration(&config);
    // Declared after config and therefore run before its destructor, so the global pointer never
    // outlives the object it points to.
    const TScopeGuard leave([] { SetConfiguration(nullptr); });
    auto broker = std::make_unique<TMQTTBroker>();
    broker->FName = "Main";
    TMQTTBroker* main = broker.get();
    config.GetMQTTBrokers().AddBroker(std::move(broker));
    auto owned = std::make_unique<test::TTestDevice>();
    owned->Init();
    owned->SetName("D");
    test::TTestDevice* device = owned.get();
    config.GetDevices().Add(std::move(owned));
    struct Case {
        std::string topic;
        bool publish, subscribe;
        std::string reason;  // empty: taken, or not used
    };
    // The oversized topic is used in both directions yet must give one line, since the tag check
    // returns at the first refusal. The last case has an empty topic but no direction in use, so
    // it must stay silent.
    const std::vector<Case> cases = {
        {"", true, false, T::Empty},
        {"", false, true, T::Empty},
        {"plant/+", true, false, T::Wildcard},
        {"plant/#", false, true, T::Wildcard},
        {std::string(65536, 'a'), true, true, fmt::sprintf(T::TooLong, 65535)},
        {"a\tb", true, false, fmt::sprintf(T::BadCharacter, 0x09)},
        {"plant/good", true, true, ""},
        {"", false, false, ""},  // bound to the broker, used for nothing: nothing to say
    };
    std::vector<TTag*> tags;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto* tag = new TSimpleTag();
        tag->SetName("t" + std::to_string(i));
        tag->EditMQTT().FMQTTBroker = "Main";
        tag->EditMQTT().FMQTTTopic = cases[i].topic;
        tag->EditMQTT().FMQTTPublish = cases[i].publish;
        tag->EditMQTT().FMQTTSubscribe = cases[i].subscribe;
        device->AddTag(tag);
        tags.push_back(tag);
    }
    config.AssignMQTT(true);
    config.GetDevices().UpdateTagsNames();
    config.GetDevices().UpdateGlobalTagsList();
    // Runs after the tags have their full names and stand in the global list, because the lines
    // expected below quote those names.
    config.PrepareMQTTTopics();

    std::size_t refused = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(tags[i]->GetFullName());
        const std::string line =
            fmt::sprintf(T::TagRunsWithoutMQTT, tags[i]->GetFullName(), MQTTTopicForLog(c.topic), c.reason);
        // Two counts per tag: the exact line appears once, and so does any text opening with the
        // tag's name, which rules out a second line with another reason. The space after the name
        // keeps a longer name with the same beginning from matching.
        EXPECT_EQ(logs.Capture().CountLine(line), c.reason.empty() ? 0u : 1u);
        EXPECT_EQ(logs.Capture().Count("Тег " + tags[i]->GetFullName() + " "), c.reason.empty() ? 0u : 1u);
        if (!c.reason.empty()) {
            ++refused;
            EXPECT_EQ(tags[i]->MQTT().FMQTTBrokerIndex, -1);
        }
    }
    // The total over the whole log equals the six refused cases, so no line names a tag outside
    // the table.
    EXPECT_EQ(logs.Capture().Count("работает без MQTT"), refused);
    // Only the good tag is bound.
    ASSERT_EQ(config.GetMQTTPublishTags().GetCount(), 1u);
    // Index 6 is "plant/good": the six before it are refused and the one after it uses no
    // direction.
    EXPECT_EQ(config.GetMQTTPublishTags().GetItem(0), tags[6]);
    ASSERT_EQ(main->FTopics.GetCount(), 1u);
    EXPECT_EQ(main->FTopics.GetItem(0)->FTopic, "plant/good");
}

}  // namespace
}  // namespace orvik
