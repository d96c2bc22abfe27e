// The main window's lock and hand-write commands without a window: the password and protection
// dialogs, the value dialog and the message boxes are fakes.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/DeviceImportCSVUnit.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "foundation/Exceptions.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestSupport.h"
#include "ui/base/Messages.h"
#include "ui/main/dialogs/SmallDialogsRules.h"
#include "ui/main/window/MainCommands.h"

namespace orvik {

namespace {

enum class TEdit { Nothing, EditLock, Password, ViewLock, ProtectionOff };

void Apply(TConfiguration& config, TEdit edit) {
    switch (edit) {
        case TEdit::Nothing:
            break;
        case TEdit::EditLock:
            config.SetLocked(!config.GetLocked());
            break;
        case TEdit::Password:
            config.SetPasswordHash("changed");
            break;
        case TEdit::ViewLock:
            config.SetConfigProtected(!config.GetConfigProtected());
            break;
        case TEdit::ProtectionOff:
            config.SetCrypted(false);
            config.SetLocked(false);
            config.SetPasswordHash("");
            break;
    }
}

// Records the boxes shown (no question is asked here).
class TRecordedMessages : public IMessages {
public:
    struct TShown {
        std::string Caption, Text;
    };
    TAnswer Question(const std::string& caption, const std::string& text) override {
        Record(caption, "?" + text);
        return TAnswer::No;
    }
    TAnswer QuestionWithCancel(const std::string& caption, const std::string& text) override {
        Record(caption, "?" + text);
        return TAnswer::Cancel;
    }
    void Error(const std::string& caption, const std::string& text) override { Record(caption, text); }
    void Warning(const std::string& caption, const std::string& text) override {
        Record(caption, "!" + text);
    }
    void Information(const std::string& caption, const std::string& text) override {
        Record(caption, "i" + text);
    }
    // Error boxes as they are; other kinds marked by a first character.
    std::vector<TShown> Shown;

private:
    void Record(const std::string& caption, const std::string& text) { Shown.push_back({caption, text}); }
};

// The value dialog: OK with a value, or without one the typed text converted as the dialog does.
class TFakeEntry : public IValueEntry {
public:
    bool Ask(TTag& tag) override {
        Asked.push_back(tag.GetFullName());
        FTag = &tag;
        return Ok;
    }
    TVariant GetValue() override {
        if (Value.IsEmpty()) return ValueFromText(Text, FTag->GetVarType(), FTag->FEnableScale);
        return Value;
    }
    std::string GetTextValue() override { return Text; }

    bool Ok = true;
    TVariant Value;
    std::string Text;
    std::vector<std::string> Asked;

private:
    TTag* FTag = nullptr;
};

// A refusal as users and clients' logs read it: no inner name of a type, one line.
void ExpectPlainReason(const std::string& text) {
    for (TVarType code : {varSmallint, varInteger, varSingle, varDouble, varCurrency, varDate, varOleStr,
                          varBoolean, varVariant, varShortInt, varByte, varWord, varLongWord, varInt64,
                          varUInt64, varUnixTime, varLocalText})
        EXPECT_EQ(text.find("(" + VarTypeAsText(code) + ")"), std::string::npos) << text;
    for (const char* inner : {"variant", "OleStr", "Word", "Overflow", "convert"})
        EXPECT_EQ(text.find(inner), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}
}  // namespace

TEST(MainCommands, TheLockAsksALockedConfigurationsPasswordAndMarksOnlyRealChanges) {
    struct Case {
        const char* name;
        bool locked;
        std::optional<std::string> typed;  // nothing: Cancel
        TEdit edit;
        bool asked, wrong, shown, changed;
    };
    TConfiguration hashed;
    hashed.SetPassword("secret");
    for (const Case& c : {
             Case{"cancel", true, std::nullopt, TEdit::Nothing, true, false, false, false},
             Case{"wrong", true, "wrong", TEdit::Nothing, true, true, false, false},
             Case{"unlocking alone", true, "secret", TEdit::EditLock, true, false, true, false},
             // Unlocked, nothing is asked; what the dialog changed decides alone.
             Case{"locking alone", false, std::nullopt, TEdit::EditLock, false, false, true, false},
             Case{"password", false, std::nullopt, TEdit::Password, false, false, true, true},
             Case{"view lock", false, std::nullopt, TEdit::ViewLock, false, false, true, true},
             Case{"protection off", false, std::nullopt, TEdit::ProtectionOff, false, false, true, true},
         }) {
        SCOPED_TRACE(c.name);
        TConfiguration config;
        config.SetPasswordHash(hashed.GetPassword());
        config.SetCrypted(true);
        config.SetLocked(c.locked);
        TRecordedMessages messages;
        bool asked = false, shown = false;
        const TLockResult result = ProcessConfigurationLock(
            config, messages,
            [&] {
                asked = true;
                return c.typed;
            },
            [&] {
                shown = true;
                Apply(config, c.edit);
            });
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(result.Shown, c.shown);
        EXPECT_EQ(result.Changed, c.changed);
        if (c.wrong) {
            ASSERT_EQ(messages.Shown.size(), 1u);
            EXPECT_EQ(messages.Shown[0].Caption, "Управление защитой");
            EXPECT_EQ(messages.Shown[0].Text, "Неверный пароль.");
        } else {
            EXPECT_TRUE(messages.Shown.empty());
        }
    }
}

TEST(MainCommands, AHandWriteNeedsNoClientsOrASimulationDeviceAndAWritableTag) {
    test::TInProcessRun run;
    const std::string path = test::TempRoot() + "/write.cfx";
    test::WriteFile(
        path,
        "<root><channels><channel name=\"C\" type=\"ethernet\" host=\"127.0.0.1\" port=\"1\"/>"
        "</channels><groups/><devices>"
        "<device type=\"modbus\" name=\"Dev1\" channel=\"C\"><groups><group name=\"G\"/></groups>"
        "<tags><tag name=\"T5\" type=\"18\" group=\"G\" addr=\"5\" space=\"2\"/>"
        "<tag name=\"R\" type=\"18\" group=\"G\" addr=\"6\" space=\"2\" access=\"1\"/></tags></device>"
        "<device type=\"simulation\" name=\"Sim\"><groups><group name=\"G\"/></groups>"
        "<tags><tag name=\"S\" type=\"18\" group=\"G\"/></tags></device></devices></root>");
    ASSERT_TRUE(run.Config.LoadConfig(path));
    auto device = [&](const char* name) {
        for (TDevice* d : run.Config.GetDevices())
            if (d->GetName() == name) return d;
        return static_cast<TDevice*>(nullptr);
    };
    TDevice* dev1 = device("Dev1");
    TDevice* sim = device("Sim");
    ASSERT_TRUE(dev1 && sim);
    TTag* t5 = dev1->GetTags().GetItem(0);
    TTag* readOnly = dev1->GetTags().GetItem(1);
    TTag* s = sim->GetTags().GetItem(0);

    struct Case {
        const char* name;
        TDevice* device;
        TTag* tag;
        int clients;
        bool asked;
    };
    for (const Case& c : {
             Case{"no device", nullptr, t5, 0, false},
             Case{"no tag", dev1, nullptr, 0, false},
             Case{"a client", dev1, t5, 1, false},
             Case{"read-only", dev1, readOnly, 0, false},
             Case{"simulation with a client", sim, s, 1, true},
             Case{"no client", dev1, t5, 0, true},
         }) {
        SCOPED_TRACE(c.name);
        TRecordedMessages messages;
        TFakeEntry entry;
        entry.Ok = false;
        WriteTagValue(c.device, c.tag, c.clients, entry, messages, "Cap");
        EXPECT_EQ(entry.Asked.size(), c.asked ? 1u : 0u);
        EXPECT_TRUE(messages.Shown.empty());
    }
    // Cancel wrote nothing.
    EXPECT_TRUE(s->GetWriteValue().IsEmpty() || s->GetWriteValue().IsNull());
    EXPECT_EQ(sim->GetWriteTags().GetCount(), 0u);

    // A text that does not convert: shown with its line break, logged as one record, nothing queued.
    TRecordedMessages messages;
    TFakeEntry entry;
    entry.Text = "abc";
    WriteTagValue(sim, s, 0, entry, messages, "Cap");
    ASSERT_EQ(messages.Shown.size(), 1u);
    EXPECT_EQ(messages.Shown[0].Caption, "Cap");
    EXPECT_EQ(messages.Shown[0].Text,
              "Не удалось записать значение \"abc\" в устройство!\n\rОшибка: значение \"abc\" — не число");
    const std::string line =
        "Не удалось записать значение \"abc\" в устройство! Ошибка: значение \"abc\" — не число";
    EXPECT_TRUE(run.Capture->WaitFor(line));
    EXPECT_EQ(run.Capture->CountLine(line), 1u);
    EXPECT_EQ(sim->GetWriteTags().GetCount(), 0u);

    messages.Shown.clear();
    entry.Value = TVariant(std::uint16_t{42});
    entry.Text = "42";
    WriteTagValue(sim, s, 0, entry, messages, "Cap");
    EXPECT_EQ(s->GetWriteValue().AsInteger(), 42);
    ASSERT_EQ(sim->GetWriteTags().GetCount(), 1u);
    EXPECT_EQ(sim->GetWriteTags().GetItem(0), s);
    EXPECT_TRUE(run.Capture->WaitFor("Ручная запись значения 42 в тег Sim.G.S"));
    EXPECT_TRUE(messages.Shown.empty());
}

// One value that a UInt16 does not hold, on each road it can come by: typed in the value dialog, a
// field of a CSV row (a register address holds a UInt16 too) and a client's write (the conversion
// the OPC UA and MQTT roads decide by; their roads end to end: WriteRoads.MQTTAndOPCUATakeAndRefuse-
// TheSameValues, MQTTLink.WritesThatDoNotFitTheTagSendNothingAndAreLoggedByTheDevice). Each road says
// the same reason, in Russian, naming no inner type, and its log record is one line.
TEST(MainCommands, AValueAUInt16CannotHoldIsRefusedWithTheSameReasonOnEveryRoad) {
    test::TInProcessRun run;
    const std::string folder = test::MakeTempDir("refusals");
    test::WriteFile(folder + "/write.cfx",
                    "<root><channels><channel name=\"C\" type=\"ethernet\" host=\"127.0.0.1\" port=\"1\"/>"
                    "</channels><groups/><devices>"
                    "<device type=\"modbus\" name=\"Dev1\" channel=\"C\"><groups><group name=\"G\"/></groups>"
                    "</device><device type=\"simulation\" name=\"Sim\"><groups><group name=\"G\"/></groups>"
                    "<tags><tag name=\"S\" type=\"18\" group=\"G\"/></tags></device></devices></root>");
    ASSERT_TRUE(run.Config.LoadConfig(folder + "/write.cfx"));
    auto device = [&](const char* name) {
        for (TDevice* d : run.Config.GetDevices())
            if (d->GetName() == name) return d;
        return static_cast<TDevice*>(nullptr);
    };
    TDevice* dev1 = device("Dev1");
    TDevice* sim = device("Sim");
    ASSERT_TRUE(dev1 && sim);
    auto* csvDevice = dynamic_cast<TImportCSVDevice*>(dev1);
    ASSERT_NE(csvDevice, nullptr);
    TTag* s = sim->GetTags().GetItem(0);
    ASSERT_EQ(s->GetVarType(), varWord);

    struct Case {
        const char* name;
        const char* typed;  // in the dialog and the CSV field
        TVariant written;   // by a client
        std::string reason;
    };
    for (const Case& c : {
             Case{"no number", "abc", TVariant("abc"), "значение \"abc\" — не число"},
             Case{"too large", "70000", TVariant(70000), "значение 70000 вне диапазона от 0 до 65535"},
             Case{"negative", "-1", TVariant(-1), "значение -1 вне диапазона от 0 до 65535"},
             Case{"fraction", "1.5", TVariant(1.5), "дробное значение 1.5 для целого типа"},
         }) {
        SCOPED_TRACE(c.name);
        ExpectPlainReason(c.reason);

        // By hand: the box keeps its line break, the log record has none; nothing is queued.
        TRecordedMessages messages;
        TFakeEntry entry;
        entry.Text = c.typed;
        WriteTagValue(sim, s, 0, entry, messages, "Cap");
        const std::string failed = fmt::sprintf("Не удалось записать значение \"%s\" в устройство!", c.typed);
        ASSERT_EQ(messages.Shown.size(), 1u);
        EXPECT_EQ(messages.Shown[0].Text, failed + "\n\rОшибка: " + c.reason);
        const std::string handLine = failed + " Ошибка: " + c.reason;
        EXPECT_TRUE(run.Capture->WaitFor(handLine));
        EXPECT_EQ(run.Capture->CountLine(handLine), 1u);
        EXPECT_EQ(sim->GetWriteTags().GetCount(), 0u);

        // A CSV row: the field and the row's tag named, the other rows imported.
        const std::string csv = folder + "/" + c.name + ".csv";
        test::WriteFile(csv, fmt::format("groups\r\nname;parent\r\nG;\r\n\r\ntags\r\nname;type;group;addr\r\n"
                                         "Bad;18;G;{}\r\nGood;18;G;7\r\n\r\n",
                                         c.typed));
        csvDevice->ImportFrom(csv);
        const std::string rowLine = fmt::sprintf("Устройство \"Dev1\": Поле \"addr\": %s \"Bad\".", c.reason);
        EXPECT_TRUE(run.Capture->WaitFor(rowLine));
        EXPECT_EQ(run.Capture->CountLine(rowLine), 1u);
        ASSERT_EQ(dev1->GetTags().GetCount(), 1u);
        EXPECT_EQ(dev1->GetTags().GetItem(0)->GetName(), "Good");

        // A client's value: refused with the reason before anything is queued.
        TVariant converted;
        std::string reason;
        EXPECT_NE(s->ConvertWriteValue(c.written, converted, &reason), TWriteValueFit::wfOk);
        EXPECT_EQ(reason, c.reason);
    }
    // Every record of the roads is one line.
    for (const std::string& l : run.Capture->Lines())
        EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
}

// A text that is no Boolean word, on each road it can come by to a Boolean tag: the value dialog's
// text (its list offers TRUE and FALSE; the conversion is the one every road makes) and a client's
// write (the check the OPC UA and MQTT roads decide by; MQTT end to end:
// MQTTLink.EachPayloadReachesTheDeviceAsItsValueOrIsRefusedWithOneLine). The words are taken; any
// other text is refused with one reason, which says what is taken, and nothing is queued.
TEST(MainCommands, AWordThatIsNoBooleanIsRefusedWithTheSameReasonOnEveryRoad) {
    test::TInProcessRun run;
    const std::string folder = test::MakeTempDir("booleans");
    test::WriteFile(folder + "/write.cfx",
                    "<root><channels/><groups/><devices>"
                    "<device type=\"simulation\" name=\"Sim\"><groups><group name=\"G\"/></groups>"
                    "<tags><tag name=\"B\" type=\"11\" group=\"G\"/></tags></device></devices></root>");
    ASSERT_TRUE(run.Config.LoadConfig(folder + "/write.cfx"));
    TDevice* sim = nullptr;
    for (TDevice* d : run.Config.GetDevices())
        if (d->GetName() == "Sim") sim = d;
    ASSERT_NE(sim, nullptr);
    TTag* b = sim->GetTags().GetItem(0);
    ASSERT_EQ(b->GetVarType(), varBoolean);

    struct Case {
        const char* typed;
        std::optional<bool> taken;
    };
    for (const Case& c : {Case{"TRUE", true}, Case{"FALSE", false}, Case{" on ", true}, Case{"Нет", false},
                          Case{"abc", std::nullopt}, Case{"2", std::nullopt}, Case{"-1", std::nullopt},
                          Case{"", std::nullopt}}) {
        SCOPED_TRACE(std::string("\"") + c.typed + "\"");
        const std::string reason = fmt::sprintf(VariantTexts::NotABoolean, c.typed);
        b->SetWriteValue(TVariant::Null());
        TRecordedMessages messages;
        TFakeEntry entry;
        entry.Text = c.typed;
        WriteTagValue(sim, b, 0, entry, messages, "Cap");
        TVariant converted;
        std::string said;
        const TWriteValueFit fit = b->ConvertWriteValue(TVariant(c.typed), converted, &said);
        if (c.taken) {
            EXPECT_TRUE(messages.Shown.empty());
            EXPECT_EQ(b->GetWriteValue(), TVariant(*c.taken));
            ASSERT_EQ(sim->GetWriteTags().GetCount(), 1u);
            sim->GetWriteTags().Clear();
            EXPECT_EQ(fit, TWriteValueFit::wfOk);
            EXPECT_EQ(converted, TVariant(*c.taken));
            continue;
        }
        ASSERT_EQ(messages.Shown.size(), 1u);
        EXPECT_EQ(messages.Shown[0].Text,
                  fmt::sprintf("Не удалось записать значение \"%s\" в устройство!", c.typed) +
                      "\n\rОшибка: " + reason);
        EXPECT_TRUE(b->GetWriteValue().IsNull());
        EXPECT_EQ(sim->GetWriteTags().GetCount(), 0u);
        EXPECT_EQ(fit, TWriteValueFit::wfTypeMismatch);
        EXPECT_EQ(said, reason);
        ExpectPlainReason(reason);
    }
}

}  // namespace orvik
