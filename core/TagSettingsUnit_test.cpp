#include <gtest/gtest.h>

#include "core/CSVUnit.h"
#include "core/Config.h"
#include "core/GroupUnit.h"
#include "core/MQTTBrokerSettings.h"
#include "core/TagsUnit.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
std::unique_ptr<TSimpleTag> Load(const std::string& xml) {
    TXmlDocument doc;
    LoadXmlText(doc, xml);
    auto tag = std::make_unique<TSimpleTag>();
    tag->LoadSettings(doc.first_child());
    return tag;
}
std::string Saved(TTag& tag) {
    auto config = CreateXmlConfig();
    tag.SaveSettings(*config->GetRootNode()->AppendNode("tag"));
    return config->GetAsText();
}
}  // namespace

TEST(TagSettings, ReadDefaultsDifferFromANewTag) {
    auto tag = Load(R"(<tag name="T" type="3"/>)");
    EXPECT_EQ(tag->GetName(), "T");
    EXPECT_EQ(tag->GetVarType(), varInteger);
    EXPECT_EQ(tag->GetPeriod(0), 10000u);
    EXPECT_EQ(tag->GetPeriod(1), 10000u);
    EXPECT_EQ(tag->GetAccessType(), TTagAccessType::atFull);
    EXPECT_FALSE(tag->FEnableScale || tag->Scale().FEnableBounds || tag->FEnableInverse);
    EXPECT_EQ(tag->FMQTTDataType, 18);
    EXPECT_EQ(tag->FMQTTStringType, TStringType::stASCII);
    EXPECT_EQ(tag->MQTT().FMQTTDataFormat, TMQTTDataFormat::mqttdfLSB);
    EXPECT_EQ(tag->MQTT().FMQTTPoints, 6);
    EXPECT_EQ(tag->FOPCUAIdentifier, 0u);

    TSimpleTag fresh;
    EXPECT_EQ(fresh.GetName(), "Тег");
    EXPECT_EQ(fresh.GetPeriod(0), 1000u);
    EXPECT_EQ(fresh.FMQTTDataType, varOleStr);
    EXPECT_EQ(fresh.FMQTTStringType, TStringType::stUTF8);

    EXPECT_EQ(Load(R"(<tag name="S" type="256"/>)")->GetVarType(), varOleStr);
    EXPECT_THROW(Load(R"(<tag name="X" type="3" access="full"/>)"), Exception);
}

TEST(TagSettings, ScaleSourceCopiesTheEuRangeAndAnEmptyBrokerSavesNoMQTTKeys) {
    auto tag = Load(R"(<tag name="T" type="18" scale="True" minraw="0" maxraw="1000" mineu="0" maxeu="100"
                         bounds="True" limsource="0" resmin="-5" resmax="555" limtype="1" boundstime="300"/>)");
    EXPECT_DOUBLE_EQ(tag->Scale().FResultMin.AsDouble(), 0.0);
    EXPECT_DOUBLE_EQ(tag->Scale().FResultMax.AsDouble(), 100.0);
    EXPECT_EQ(tag->Scale().FLimitType, TLimitType::ltLastValue);
    EXPECT_EQ(tag->Scale().FBoundsTime, 300u);

    const std::string text = Saved(*tag);
    EXPECT_EQ(text.find("broker"), std::string::npos);
    EXPECT_EQ(text.find("mqtt_"), std::string::npos);
    EXPECT_NE(text.find("scale=\"True\" minraw=\"0\" maxraw=\"1000\""), std::string::npos) << text;

    tag->EditMQTT().FMQTTBroker = "B1";
    tag->EditMQTT().FMQTTTopic = "plant/t0";
    const std::string withBroker = Saved(*tag);
    EXPECT_NE(withBroker.find("broker=\"B1\" topic=\"plant/t0\""), std::string::npos) << withBroker;

    // Round trip of what was saved.
    TXmlDocument doc;
    LoadXmlText(doc, withBroker);
    TSimpleTag back;
    back.LoadSettings(doc.child("root").child("tag"));
    EXPECT_EQ(Saved(back), withBroker);
}

// A default switched on comes back from the file as it went, an empty text too (a missing "defval"
// would mean no default value at all); one switched off is not written.
TEST(TagSettings, ASwitchedOnDefaultComesBackFromTheFileAnEmptyTextToo) {
    struct TCase {
        bool On;
        TVariant Value;
        const char* Saved;  // the element's "defval"; null: none
    };
    for (const TCase& c :
         {TCase{true, TVariant(std::string()), ""}, TCase{true, TVariant(std::string("5")), "5"},
          TCase{true, TVariant(false), "False"}, TCase{false, TVariant(std::string("5")), nullptr}}) {
        SCOPED_TRACE(std::string(c.Saved ? c.Saved : "off") + "|");
        TDefaultValueTag tag(c.Value, c.On);
        TXmlDocument doc;
        LoadXmlText(doc, Saved(tag));
        const TXmlNode element = doc.child("root").child("tag");
        ASSERT_EQ(static_cast<bool>(element.attribute("defval")), c.Saved != nullptr);
        if (!c.Saved) continue;
        EXPECT_STREQ(element.attribute("defval").value(), c.Saved);
        TDefaultValueTag back;
        back.LoadSettings(element);
        EXPECT_TRUE(back.FEnableDefault);
        ASSERT_FALSE(back.FDefaultValue.IsNull());
        EXPECT_EQ(VarToStr(back.FDefaultValue), c.Saved);
    }
}

TEST(TagSettings, OnlyTagsWithScaleOrBoundsHoldThem) {
    struct Case {
        const char* Xml;
        bool Held;
    };
    for (
        const auto& c : std::vector<Case>{
            {R"(<tag name="T" type="3"/>)", false},
            {R"(<tag name="T" type="3" scale="False" minraw="5" bounds="False" resmin="-1" inverse="True"/>)",
             false},
            {R"(<tag name="T" type="3" scale="True" minraw="0" maxraw="0" mineu="0" maxeu="0"/>)", true},
            {R"(<tag name="T" type="3" bounds="True"/>)", true},
        }) {
        auto tag = Load(c.Xml);
        EXPECT_EQ(tag->HasScale(), c.Held) << c.Xml;
        // A save and load of the same text keeps the choice, and a copy takes it.
        const std::string text = Saved(*tag);
        TXmlDocument doc;
        LoadXmlText(doc, text);
        TSimpleTag back;
        back.LoadSettings(doc.child("root").child("tag"));
        EXPECT_EQ(back.HasScale(), c.Held) << text;
        EXPECT_EQ(Saved(back), text);
        EXPECT_EQ(tag->CloneSelf()->HasScale(), c.Held) << c.Xml;
    }

    // CSV fields with the default meaning allocate nothing; one other value does.
    TSimpleTag imported;
    imported.ProcessCSVData({"scale", "bounds", "limtype", "limsource", "boundstime"},
                            ExtractRow("False;False;BOUNDS;SCALE;0"), nullptr);
    EXPECT_FALSE(imported.HasScale());
    EXPECT_THROW(imported.ProcessCSVData({"boundstime"}, {"soon"}, nullptr), Exception);
    EXPECT_FALSE(imported.HasScale());
    imported.ProcessCSVData({"boundstime"}, {"300"}, nullptr);
    ASSERT_TRUE(imported.HasScale());
    EXPECT_EQ(imported.Scale().FBoundsTime, 300u);

    // Copies are deep, and a copy of a tag without them drops what the target held.
    auto copy = imported.CloneSelf();
    copy->EditScale().FBoundsTime = 5;
    EXPECT_EQ(imported.Scale().FBoundsTime, 300u);
    imported.Assign(TSimpleTag());
    EXPECT_FALSE(imported.HasScale());
    EXPECT_EQ(imported.Scale(), TTagScale::Defaults());
}

TEST(TagSettings, OnlyTagsWithMQTTSettingsHoldThem) {
    struct Case {
        const char* Xml;
        bool Held, HeldAfterSave;  // without a broker nothing MQTT is saved
    };
    const std::vector<Case> cases{
        {R"(<tag name="T" type="3"/>)", false, false},
        {R"(<tag name="T" type="3" mqtt_type="4" mqtt_string_type="2" mqtt_format="1" mqtt_points="6"/>)",
         false, false},
        {R"(<tag name="T" type="3" publish="True"/>)", true, false},
        {R"(<tag name="T" type="3" subscribe="True"/>)", true, false},
        {R"(<tag name="T" type="3" broker="B1"/>)", true, true},
        {R"(<tag name="T" type="3" broker="B1" topic="plant/t" publish="True" mqtt_pubqos="1"/>)", true,
         true},
    };
    for (const auto& c : cases) {
        auto tag = Load(c.Xml);
        EXPECT_EQ(tag->HasMQTT(), c.Held) << c.Xml;
        EXPECT_EQ(tag->CloneSelf()->HasMQTT(), c.Held) << c.Xml;
        TSimpleTag assigned;
        assigned.Assign(*tag);
        EXPECT_EQ(assigned.HasMQTT(), c.Held) << c.Xml;
        EXPECT_EQ(Saved(assigned), Saved(*tag));
        // The start's topic names and "no broker" leave a tag without them as it was.
        tag->UpdateMQTTTopicNames();
        tag->ChangeMQTT([](TTagMQTT& m) { m.FMQTTBrokerIndex = -1; });
        EXPECT_EQ(tag->HasMQTT(), c.Held) << c.Xml;

        TXmlDocument doc;
        LoadXmlText(doc, Saved(*tag));
        TSimpleTag back;
        back.LoadSettings(doc.child("root").child("tag"));
        EXPECT_EQ(back.HasMQTT(), c.HeldAfterSave) << c.Xml;
    }

    // The CSV export of a tag without them imports without allocating; one other value does.
    const std::vector<std::string> fields{"mqttauto", "naming",     "topic",  "publish",    "subscribe",
                                          "mqtttype", "mqttformat", "broker", "mqttstring", "sub",
                                          "pub",      "retain",     "pubsuf", "subsuf"};
    auto plain = Load(R"(<tag name="T" type="3"/>)");
    TSimpleTag imported;
    imported.ProcessCSVData(fields, ExtractRow(plain->MakeMQTTSettingsStringForCSV()), nullptr);
    EXPECT_FALSE(imported.HasMQTT());
    EXPECT_EQ(imported.MakeMQTTSettingsStringForCSV(), plain->MakeMQTTSettingsStringForCSV());
    EXPECT_THROW(imported.ProcessCSVData({"sub"}, {"high"}, nullptr), Exception);
    EXPECT_FALSE(imported.HasMQTT());
    imported.ProcessCSVData({"topic"}, {"plant/t"}, nullptr);
    ASSERT_TRUE(imported.HasMQTT());
    EXPECT_EQ(imported.MQTT().FMQTTTopic, "plant/t");

    // Copies are deep and take settings only: the target keeps its publish state, and a copy of
    // a tag without them drops what the target held.
    auto copy = imported.CloneSelf();
    copy->EditMQTT().FMQTTTopic = "other";
    EXPECT_EQ(imported.MQTT().FMQTTTopic, "plant/t");
    copy->EditMQTT().FMQTTBrokerIndex = 2;
    copy->Assign(imported);
    EXPECT_EQ(copy->MQTT().FMQTTTopic, "plant/t");
    EXPECT_EQ(copy->MQTT().FMQTTBrokerIndex, 2);
    imported.Assign(TSimpleTag());
    EXPECT_FALSE(imported.HasMQTT());
    EXPECT_EQ(imported.MQTT(), TTagMQTT::Defaults());
}

// A tag element without MQTT keys is loaded without working through the MQTT rows: the outcome
// must be what the rows give. Every row then holds its default (so the part's rows' defaults are the
// part's own), whether the rows were skipped, read because one key was there with its default, or
// read because the tag already held a part.
TEST(TagSettings, AnElementWithoutMQTTKeysLoadsWhatTheMQTTRowsGive) {
    const auto rowsAtDefault = [](TTag& tag, const std::string& label) {
        bool in = false;
        int rows = 0;
        for (const TSettingRow& row : TTag::Settings().GetRows()) {
            in = in || std::string_view(row.Key) == "broker";
            if (!in) continue;
            ++rows;
            EXPECT_TRUE(TTag::Settings().Get(&tag, row) == row.Default) << label << ": " << row.Key;
            if (std::string_view(row.Key) == "mqttsubsuf") break;
        }
        EXPECT_GE(rows, 16) << label;
    };
    // The part's defaults and the two type fields the tag itself holds.
    auto skipped = Load(R"(<tag name="T" type="3" desc="d" opcuaident="7"/>)");
    rowsAtDefault(*skipped, "no key");
    EXPECT_FALSE(skipped->HasMQTT());
    EXPECT_EQ(skipped->FMQTTDataType, varWord);
    EXPECT_EQ(skipped->FMQTTStringType, TStringType::stASCII);
    EXPECT_EQ(skipped->MQTT(), TTagMQTT::Defaults());
    EXPECT_EQ(skipped->FOPCUAIdentifier, 7u);  // the keys after the group are still found

    auto read = Load(R"(<tag name="T" type="3" desc="d" mqtt_points="6" opcuaident="7"/>)");
    rowsAtDefault(*read, "one key at its default");
    EXPECT_FALSE(read->HasMQTT());
    EXPECT_EQ(Saved(*read), Saved(*skipped));

    TXmlDocument doc;
    LoadXmlText(doc, R"(<tag name="T" type="3"/>)");
    TSimpleTag held;
    held.EditMQTT().FMQTTTopic = "plant/t";
    held.FMQTTDataType = varDouble;
    held.LoadSettings(doc.first_child());
    rowsAtDefault(held, "a part held");
    EXPECT_EQ(held.MQTT(), TTagMQTT::Defaults());
}

TEST(TagSettings, CsvRowsQuoteAndApply) {
    TGroupList groups(true);
    auto* g = new TGroup(true);
    g->SetName("G");
    groups.Add(g);
    TSimpleTag tag;
    tag.SetName("T");
    tag.SetGroup(g);
    tag.SetDescription("a;b \"c\"");
    tag.SetVarType(varInteger);
    const std::string row = tag.MakeCSVExportString();
    EXPECT_EQ(
        row.rfind(
            "T;3;G;\"a;b "
            "\"\"c\"\"\";FULL;False;False;0;0;0;0;0;0;BOUNDS;SCALE;0;False;0;;False;False;8;LSB;;2;0;0;False",
            0),
        0u)
        << row;

    // An independent reader reads the description back.
    const std::string file = test::MakeTempDir("csv") + "/row.csv";
    test::WriteFile(file, row + "\r\n");
    const std::string desc = test::RunCommand(
        "python3 -c \"import csv,sys; r=next(csv.reader(open(sys.argv[1], newline=''), delimiter=';')); "
        "sys.stdout.write(r[3])\" '" +
        file + "'");
    EXPECT_EQ(desc, "a;b \"c\"");

    TSimpleTag imported;
    imported.ProcessCSVData(
        {"name", "type", "group", "desc", "access", "limtype", "limsource", "mqttformat", "scale"},
        ExtractRow("N;5;G;\"x;y\";READ;bounds;scale;MSB"), &groups);
    EXPECT_EQ(imported.GetName(), "N");
    EXPECT_EQ(imported.GetVarType(), varDouble);
    EXPECT_EQ(imported.GetGroup(), g);
    EXPECT_EQ(imported.GetDescription(), "x;y");
    EXPECT_EQ(imported.GetAccessType(), TTagAccessType::atRead);
    EXPECT_EQ(imported.Scale().FLimitType, TLimitType::ltLastValue);  // exact comparisons
    EXPECT_EQ(imported.Scale().FLimitSource, TLimitSource::lsManual);
    EXPECT_EQ(imported.MQTT().FMQTTDataFormat, TMQTTDataFormat::mqttdfMSB);
    EXPECT_FALSE(imported.FEnableScale);  // no value for the last field
    EXPECT_THROW(imported.ProcessCSVData({"scale"}, {"maybe"}, &groups), Exception);
}

TEST(TagSettings, ExtractRowFollowsTheQuoteRules) {
    struct Case {
        const char* Line;
        std::vector<std::string> Fields;
    };
    for (const auto& c : std::vector<Case>{{"a;b;c", {"a", "b", "c"}},
                                           {"a;b;", {"a", "b"}},
                                           {"\"a;b\";c", {"a;b", "c"}},
                                           {"\"a \"\"q\"\"\";x", {"a \"q\"", "x"}},
                                           {";;x", {"", "", "x"}},
                                           {"", {}}})
        EXPECT_EQ(ExtractRow(c.Line), c.Fields) << c.Line;
    EXPECT_EQ(AddQuotes(""), "");
    EXPECT_EQ(AddQuotes("1,5"), "\"1,5\"");
}

TEST(TagSettings, TopicsTakeTheBrokersPrefixAndSuffix) {
    TConfiguration config;
    SetConfiguration(&config);
    auto owned = std::make_unique<TMQTTBroker>();
    owned->FName = "B1";
    owned->FTopicPrefix = "P";
    owned->FPublishSuffix = "S";
    owned->FSubscribeSuffix = "set";
    TMQTTBroker* broker = owned.get();
    config.GetMQTTBrokers().AddBroker(std::move(owned));

    TSimpleTag tag;
    tag.EditMQTT().FMQTTTopic = "T";
    EXPECT_EQ(tag.GetMQTTPubTopic(), "");  // no broker bound
    // A CSV row binds by name: a name no broker has binds nothing.
    tag.ProcessCSVData({"broker"}, {"B2"}, nullptr);
    EXPECT_TRUE(tag.MQTT().FMQTTBrokerGuid.IsNull());
    tag.ProcessCSVData({"broker"}, {"B1"}, nullptr);
    EXPECT_TRUE(tag.MQTT().FMQTTBrokerGuid == broker->GetUniqueNumber());
    tag.EditMQTT().FMQTTPublishSuffix = "own";
    EXPECT_EQ(tag.GetMQTTPubTopic(), "T/own");
    tag.EditMQTT().FMQTTAutoConfig = true;
    tag.UpdateMQTTTopicNames();
    EXPECT_EQ(tag.MQTT().FMQTTPubTopic, "P/T/S");
    EXPECT_EQ(tag.MQTT().FMQTTSubTopic, "P/T/set");
    // The broker gone from the list: the topic alone, the taken suffix forgotten.
    config.GetMQTTBrokers().RemoveBroker(broker);
    EXPECT_EQ(tag.GetMQTTPubTopic(), "T");
    EXPECT_EQ(tag.MQTT().FMQTTPublishSuffix, "");
}

// An imported row keeps a scale end as its text; one that is no number (an emptied cell, a decimal
// comma) must not make every later save of the configuration fail.
TEST(TagSettings, AnImportedScaleEndThatIsNoNumberSavesAsTheZeroTheFileReadsBack) {
    for (const char* text : {"", "abc", "1,5"}) {
        SCOPED_TRACE(text);
        TSimpleTag tag;
        tag.ProcessCSVData({"scale", "bounds", "limsource", "minraw", "maxraw", "resmin"},
                           {"True", "True", "MANUAL", text, "1000", text}, nullptr);
        std::string saved;
        ASSERT_NO_THROW(saved = Saved(tag));
        EXPECT_NE(saved.find(R"(minraw="0" maxraw="1000")"), std::string::npos) << saved;
        EXPECT_NE(saved.find(R"(resmin="0")"), std::string::npos) << saved;
        // Held as given until then: the export writes the text back.
        EXPECT_NE(tag.MakeScaleSettingsStringForCSV().find(";1000;"), std::string::npos);
    }
}

}  // namespace orvik
