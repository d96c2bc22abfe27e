// Topic names of tags by their naming rule, over real devices and groups (the names go on the wire,
// so they are compared exactly), and the payload type list the panels offer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/GroupUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "ui/forms/common/MQTTTopicNames.h"

namespace orvik {

namespace {
// A tag of a group of a device that sits in no device folder.
struct TTagOfDevice {
    // Builds the tree from the outside in. The group's plain pointer is taken before the move,
    // since the unique_ptr is empty after it, and the tag has its name and group before it is
    // handed to the device.
    TTagOfDevice(const char* device, const char* group, const char* tag) {
        Device.Init();
        Device.SetName(device);
        auto g = std::make_unique<TGroup>(true);
        g->SetName(group);
        TGroup* owner = g.get();
        Device.GetGroups().Add(std::move(g));
        auto t = std::make_unique<TModbusRegister>();
        t->SetName(tag);
        t->SetGroup(owner);
        Tag = t.get();
        Device.AddTag(t.release());
    }
    // Puts the rule and the starting topic into the tag first, because MakeTopicName takes only
    // the tag and leaves its result there, where Topic() reads it.
    void Name(TMQTTNamingRule rule, const char* topic = "") {
        Tag->ChangeMQTT([&](TTagMQTT& m) {
            m.FMQTTNaming = static_cast<std::uint8_t>(rule);
            m.FMQTTTopic = topic;
        });
        MakeTopicName(*Tag);
    }
    std::string Topic() const { return Tag->MQTT().FMQTTTopic.str(); }

    TModbusDevice Device;
    TTag* Tag = nullptr;
};
}  // namespace

TEST(MQTTTopicNames, PathAndHashNamesOfTagsAreExactlyTheWireNames) {
    struct Case {
        const char *device, *group, *tag, *path, *hash;
    };
    // In the first case "Тег 1" becomes TEG_1: Latin capitals, with the space as an underscore.
    // The path joins device, group and tag with slashes; the hash name is the tag's part, an
    // underscore and eight hex digits. The letters "й" and "ё" become two letters each, as in
    // USTROYISTVO and KOTYEL.
    for (const Case& c : {
             Case{"Устройство", "Группа", "Тег 1", "USTROYISTVO/GRUPPA/TEG_1", "TEG_1_CDC3C9A3"},
             Case{"Dev1", "G", "T0", "DEV1/G/T0", "T0_0B3DE192"},
             Case{"Котёл", "Насос", "Давление 2", "KOTYEL/NASOS/DAVLENIE_2", "DAVLENIE_2_DE56DCE4"},
         }) {
        SCOPED_TRACE(c.tag);
        TTagOfDevice t(c.device, c.group, c.tag);
        // The "old" topic shows that both generated names replace one already set.
        t.Name(TMQTTNamingRule::mqttNameFull, "old");
        EXPECT_EQ(t.Topic(), c.path);
        t.Name(TMQTTNamingRule::mqttNameHash, "old");
        EXPECT_EQ(t.Topic(), c.hash);
    }
}

TEST(MQTTTopicNames, ManualNamingKeepsATopicAndFillsAnEmptiedOneWithTheName) {
    TTagOfDevice t("Устройство", "Группа", "Тег 1");
    t.Name(TMQTTNamingRule::mqttNameManual, "own/topic");
    EXPECT_EQ(t.Topic(), "own/topic");
    t.Name(TMQTTNamingRule::mqttNameManual, "");
    EXPECT_EQ(t.Topic(), "TEG_1");
}

TEST(MQTTTopicNames, TheHashIsStandardFnv1aOverLowByteFirstUtf16) {
    // With no bytes to mix in, the hash is its start value.
    EXPECT_EQ(Fnv1aUtf16(""), 0x811C9DC5u);
    // "a" is the bytes 61 00.
    EXPECT_EQ(Fnv1aUtf16("a"), ((0x811C9DC5u ^ 0x61u) * 16777619u) * 16777619u);
    // A character beyond the basic plane counts as its two surrogates.
    EXPECT_NE(Fnv1aUtf16("\U0001F600"), Fnv1aUtf16("\uFFFD"));
}

TEST(MQTTTopicNames, PayloadItemsAreFoundByTypeAndStringsByTheirCoding) {
    EXPECT_EQ(MQTTPayloadItem(varBoolean, TStringType::stASCII), 0);
    EXPECT_EQ(MQTTPayloadItem(varLongWord, TStringType::stUTF8), 5);
    EXPECT_STREQ(MQTTPayloadItems[5].Caption, "UIn32");
    // One variant type covers three list items here, so the string coding alone picks 13, 14 or
    // 15.
    EXPECT_EQ(MQTTPayloadItem(varOleStr, TStringType::stASCII), 13);
    EXPECT_EQ(MQTTPayloadItem(varOleStr, TStringType::stUnicode), 14);
    EXPECT_EQ(MQTTPayloadItem(varOleStr, TStringType::stUTF8), 15);
    EXPECT_EQ(MQTTPayloadItem(varCurrency, TStringType::stUTF8), -1);
    EXPECT_TRUE(MQTTByteOrderOffered(varShortInt));
    EXPECT_FALSE(MQTTByteOrderOffered(varByte));
    EXPECT_FALSE(MQTTByteOrderOffered(varOleStr));
    // Both arguments count: a string with a single or double is offered points, while a string
    // with a word, or a double with a double, is not.
    EXPECT_TRUE(MQTTPointsOffered(varOleStr, varSingle));
    EXPECT_TRUE(MQTTPointsOffered(varOleStr, varDouble));
    EXPECT_FALSE(MQTTPointsOffered(varOleStr, varWord));
    EXPECT_FALSE(MQTTPointsOffered(varDouble, varDouble));
}

}  // namespace orvik
