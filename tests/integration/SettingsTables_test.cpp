// The stored-settings tables of every registered kind (devices, their tags and blocks, channels and
// their settings objects), driven by their own rows: each row takes a value other than the one it
// holds by name, keeps it through a save and a load into a fresh object, and refuses a text of the
// wrong type or outside its range with the reason while the object stays as it was; a tag's
// stored settings that are CSV columns come back through the CSV.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/RegisterAll.h"
#include "channels/Channel.h"
#include "channels/ChannelsList.h"
#include "core/CSVUnit.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/ConfigSpace.h"
#include "core/DeviceImportCSVUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/MQTTBrokerSettings.h"
#include "core/OPCUAServerSettings.h"
#include "core/OpcClientCore.h"
#include "core/SettingsTable.h"

namespace orvik {
namespace {

// Rows a kind declares but its own load does not keep as set, each for a rule of that kind.
struct TNotKept {
    const char* Kind;
    const char* Key;
    const char* Why;
};
const TNotKept NotKept[] = {
    {"abakplus", "basenum", "only a parameter base found in the device's folder is taken"},
    {"set4tm01", "extid", "the oldest models have no extended identifier"},
    {"set4tm02", "extid", "the oldest models have no extended identifier"},
    {"set4tm03", "extid", "the oldest models have no extended identifier"},
    {"pulsarpulsemodbuscounter", "regsbreak", "the pulse counter always reads one register at a time"},
    {"pulsarpulsemodbuscounter", "bitsbreak", "the pulse counter always reads one register at a time"},
    {"ce303", "mode", "written for the file's readers, never read back"},
    {"sysinfo", "enable", "the system-information device stores no poll settings"},
    {"sysinfo", "writepoll", "the system-information device stores no poll settings"},
    {"sysinfo", "chswitch", "the system-information device stores no poll settings"},
    {"sysinfo", "alltagsbad", "the system-information device stores no poll settings"},
    {"UA connection", "delim", "the OPC UA library always splits browse paths on the dot"},
    {"tcpserver channel settings", "enabledisc", "only the kinds that release an idle line keep it"},
    {"snmp channel settings", "enabledisc", "only the kinds that release an idle line keep it"},
};

// Rows a copy takes by its kind's rule rather than as they stand.
const TNotKept NotCopiedAsSet[] = {
    {"tag", "size", "a Modbus register of a fixed-width type takes the register count of its type"},
};

bool IsNotCopiedAsSet(const std::string& kind, const char* key) {
    for (const TNotKept& n : NotCopiedAsSet)
        if (kind.ends_with(n.Kind) && std::string_view(key) == n.Key) return true;
    return false;
}

bool IsNotKept(const std::string& kind, const char* key) {
    for (const TNotKept& n : NotKept)
        if (kind == n.Kind && std::string_view(key) == n.Key) return true;
    return false;
}

// Objects are shared so that one may live inside another (a channel's settings object).
template <class Root>
struct TKind {
    std::string Name;
    std::function<std::shared_ptr<Root>()> Make;
    std::function<const TSettingsTable<Root>&(const Root&)> Table;
    std::function<void(Root&, INode&)> Save;
    std::function<void(Root&, const TXmlNode&)> Load;
    std::function<std::shared_ptr<Root>(const Root&)> Clone;
};

std::string Shown(const TSettingValue& v) {
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return std::get<std::string>(v);
}

// A text for the row that differs from what the object holds and that the row accepts.
std::string OtherValue(const TSettingRow& row, const TSettingValue& held) {
    switch (row.Type) {
        case TSettingType::stBool:
            return std::get<bool>(held) ? "False" : "True";
        case TSettingType::stEnum:
            for (std::int64_t v : row.Allowed)
                if (v != std::get<std::int64_t>(held)) return std::to_string(v);
            return std::to_string(std::get<std::int64_t>(held));
        case TSettingType::stInt: {
            const std::int64_t v = std::get<std::int64_t>(held);
            if (!row.Ranged || static_cast<double>(v) + 1 <= row.Max) return std::to_string(v + 1);
            return std::to_string(v - 1);
        }
        case TSettingType::stReal: {
            const double v = std::get<double>(held);
            const double other = !row.Ranged || v + 0.5 <= row.Max ? v + 0.5 : v - 0.5;
            return std::to_string(other);
        }
        case TSettingType::stGuid:
            return TGuid::Create().ToString();
        case TSettingType::stSecret:
            return "тайна-" + std::get<std::string>(held) + "1";
        case TSettingType::stText:
            if (row.MaxLength > 0 && std::get<std::string>(held).size() >= row.MaxLength) return "x";
            return std::get<std::string>(held) + "ж";
    }
    return {};
}

// Texts the row must refuse, each with a word its reason must hold.
std::vector<std::pair<std::string, std::string>> RefusedValues(const TSettingRow& row) {
    std::vector<std::pair<std::string, std::string>> refused;
    switch (row.Type) {
        case TSettingType::stBool:
            refused.push_back({"может быть", "не логическое"});
            break;
        case TSettingType::stInt:
        case TSettingType::stEnum:
        case TSettingType::stReal:
            refused.push_back({"12abc", "не число"});
            if (row.Ranged && row.Max < 9.0e15)
                refused.push_back({std::to_string(static_cast<long long>(row.Max) + 1),
                                   row.Type == TSettingType::stEnum ? "допустимых" : "вне диапазона"});
            if (row.Type == TSettingType::stEnum && !row.Allowed.empty())
                refused.push_back(
                    {std::to_string(*std::max_element(row.Allowed.begin(), row.Allowed.end()) + 1),
                     "допустимых"});
            break;
        case TSettingType::stGuid:
            refused.push_back({"не-идентификатор", "GUID"});
            break;
        case TSettingType::stText:
        case TSettingType::stSecret:
            if (row.MaxLength > 0) refused.push_back({std::string(row.MaxLength + 1, 'w'), "длиннее"});
            break;
    }
    return refused;
}

template <class Root>
std::shared_ptr<Root> SavedAndLoaded(const TKind<Root>& kind, Root& object) {
    IConfigPtr config = CreateXmlConfig();
    INodePtr node = config->GetRootNode()->AppendNode("item");
    kind.Save(object, *node);
    auto fresh = kind.Make();
    kind.Load(*fresh, XmlConfigDocument(*config).child("root").child("item"));
    return fresh;
}

template <class Root>
void CheckEveryRow(const TKind<Root>& kind) {
    SCOPED_TRACE(kind.Name);
    // One object takes a changed value in every row, in order; a setter may move a row set before
    // (a bound that follows another), so what it holds at the end is what the file must give back.
    auto object = kind.Make();
    const TSettingsTable<Root>& table = kind.Table(*object);
    std::vector<const TSettingRow*> rows;
    table.ForEach([&](const TSettingRow& row) { rows.push_back(&row); });
    EXPECT_FALSE(rows.empty());
    for (const TSettingRow* row : rows) {
        SCOPED_TRACE(row->Key);
        const TSettingValue held = table.Get(object.get(), *row);
        const std::string text = OtherValue(*row, held);
        ASSERT_EQ(table.SetText(object.get(), row->Key, text), "") << text;
        const TSettingValue set = table.Get(object.get(), *row);
        if (!IsNotKept(kind.Name, row->Key)) {
            EXPECT_NE(Shown(set), Shown(held)) << "the row ignored " << text;
        }
        if (row->Type == TSettingType::stSecret) {
            EXPECT_EQ(table.GetText(object.get(), row->Key), SettingSecretMask) << "a secret is never shown";
        }
        for (const auto& [bad, reason] : RefusedValues(*row)) {
            const std::string refusal = table.SetText(object.get(), row->Key, bad);
            EXPECT_NE(refusal.find(reason), std::string::npos) << bad << " -> \"" << refusal << "\"";
            EXPECT_NE(refusal.find(row->Key), std::string::npos) << "the refusal names the setting";
            EXPECT_EQ(Shown(table.Get(object.get(), *row)), Shown(set))
                << "a refused text changed it: " << bad;
        }
    }
    EXPECT_NE(table.SetText(object.get(), "нет-такой", "1"), "");

    // Through the file: every row saved (rows saved only under a condition that does not hold are
    // not in it) reads the same from a fresh object.
    auto back = SavedAndLoaded(kind, *object);
    for (const TSettingRow* row : rows) {
        if ((row->SavedWhen && !row->SavedWhen(object.get())) || IsNotKept(kind.Name, row->Key)) continue;
        EXPECT_EQ(Shown(kind.Table(*back).Get(back.get(), *row)), Shown(table.Get(object.get(), *row)))
            << "lost in the file: " << row->Key;
    }

    // A copy takes every setting of every class level (a level missing from a kind's chain would be
    // lost here).
    auto copy = kind.Clone(*object);
    for (const TSettingRow* row : rows) {
        if (IsNotCopiedAsSet(kind.Name, row->Key)) continue;
        // A part copied whole goes with its whole only while that is in force, as in the file (a
        // slot's own serial line without a serial channel).
        if (row->CopiedWhole && row->SavedWhen && !row->SavedWhen(object.get())) continue;
        EXPECT_EQ(Shown(kind.Table(*copy).Get(copy.get(), *row)), Shown(table.Get(object.get(), *row)))
            << "not copied: " << row->Key;
    }
}

// A channel's configured settings object: the one its file form and its copies hold.
struct TConfiguredSettings : TChannel {
    static TChannelSettings& Of(TChannel& channel) {
        return *(channel.*(&TConfiguredSettings::FConfigSettings));
    }
};

// Each channel kind's own rows, and those of its settings object reached through a channel of the
// kind (saved and loaded in the channel's file form, copied by copying the channel).
void CheckEveryChannelKind() {
    std::vector<std::shared_ptr<TChannel>> made;
    const auto channelOf = [&made](const TChannelSettings& settings) -> TChannel& {
        for (const auto& channel : made)
            if (&TConfiguredSettings::Of(*channel) == &settings) return *channel;
        throw std::logic_error("a settings object of no channel made here");
    };
    for (const char* key :
         {ChannelKeys::Serial, ChannelKeys::Ethernet, ChannelKeys::TCPServer, ChannelKeys::SNMP}) {
        const auto make = [key, &made] {
            std::shared_ptr<TChannel> channel = TChannelsList::CreateChannel(key);
            if (channel) made.push_back(channel);
            return channel;
        };
        ASSERT_TRUE(make()) << key << " is registered";
        const auto copyOf = [make](const TChannel& c) {
            auto copy = make();
            copy->Assign(c);
            return copy;
        };
        CheckEveryRow(TKind<TChannel>{
            std::string(key) + " channel", make,
            [](const TChannel& c) -> const TSettingsTable<TChannel>& { return c.GetSettingsTable(); },
            [](TChannel& c, INode& n) { c.SaveSettings(n); },
            [](TChannel& c, const TXmlNode& n) { c.LoadSettings(n); }, copyOf});
        const auto settingsOf = [](std::shared_ptr<TChannel> channel) {
            TChannelSettings& settings = TConfiguredSettings::Of(*channel);
            return std::shared_ptr<TChannelSettings>(std::move(channel), &settings);
        };
        CheckEveryRow(TKind<TChannelSettings>{
            std::string(key) + " channel settings", [make, settingsOf] { return settingsOf(make()); },
            [](const TChannelSettings& s) -> const TSettingsTable<TChannelSettings>& {
                return s.GetSettingsTable();
            },
            [channelOf](TChannelSettings& s, INode& n) { channelOf(s).SaveSettings(n); },
            [channelOf](TChannelSettings& s, const TXmlNode& n) { channelOf(s).LoadSettings(n); },
            [channelOf, copyOf, settingsOf](const TChannelSettings& s) {
                return settingsOf(copyOf(channelOf(s)));
            }});
    }
}

class SettingsTables : public ::testing::Test {
protected:
    void SetUp() override { RegisterAll(); }
};

TEST_F(SettingsTables, EveryDeviceKindAndItsTagsAndBlocksKeepAndRefuseByTheirRows) {
    int kinds = 0;
    for (int t = 0; t < DeviceTypesCount; ++t) {
        const auto type = static_cast<TDeviceType>(t);
        if (!CreateDevice(type)) continue;
        ++kinds;
        const std::string name = std::string(DeviceTypeString(type).value_or("?"));
        CheckEveryRow(TKind<TDevice>{
            name, [type] { return CreateDevice(type); },
            [](const TDevice& d) -> const TSettingsTable<TDevice>& { return d.GetSettingsTable(); },
            [](TDevice& d, INode& n) { d.SaveSettings(n); },
            [](TDevice& d, const TXmlNode& n) { d.LoadSettings(n); },
            [](const TDevice& d) { return d.CloneSelf(); }});
        // Tags and blocks are made by a device that outlives them.
        std::shared_ptr<TDevice> device = CreateDevice(type);
        if (device->CreateTag())
            CheckEveryRow(
                TKind<TTag>{name + " tag", [device] { return device->CreateTag(); },
                            [](const TTag& x) -> const TSettingsTable<TTag>& { return x.GetSettingsTable(); },
                            [](TTag& x, INode& n) { x.SaveSettings(n); },
                            [](TTag& x, const TXmlNode& n) { x.LoadSettings(n); },
                            [](const TTag& x) { return x.CloneSelf(); }});
        if (device->CreateBlock())
            CheckEveryRow(TKind<TBlock>{
                name + " block", [device] { return device->CreateBlock(); },
                [](const TBlock& x) -> const TSettingsTable<TBlock>& { return x.GetSettingsTable(); },
                [](TBlock& x, INode& n) { x.SaveSettings(n); },
                [](TBlock& x, const TXmlNode& n) { x.LoadSettings(n); },
                [device](const TBlock& x) {
                    auto copy = device->CreateBlock();
                    copy->Assign(x);
                    return copy;
                }});
    }
    EXPECT_GE(kinds, 60) << "the drivers are registered";
}

// A tag of every kind whose device exchanges tags as CSV: each column of the device's tag header
// that is a stored setting takes another value by name, goes out in the tag's CSV line and comes
// back through an import into a fresh tag (a column written but not read, or read into another
// setting, shows here).
TEST_F(SettingsTables, EveryTagColumnThatIsAStoredSettingComesBackThroughTheCsv) {
    int kinds = 0;
    for (int t = 0; t < DeviceTypesCount; ++t) {
        const auto type = static_cast<TDeviceType>(t);
        std::unique_ptr<TDevice> made = CreateDevice(type);
        auto* device = dynamic_cast<TImportCSVDevice*>(made.get());
        if (!device || !device->CreateTag()) continue;
        const std::vector<std::string> columns = ExtractRow(device->MakeTagHeader());
        if (columns.empty()) continue;
        ++kinds;
        SCOPED_TRACE(std::string(DeviceTypeString(type).value_or("?")));

        std::unique_ptr<TTag> tag = device->CreateTag();
        const TSettingsTable<TTag>& table = tag->GetSettingsTable();
        std::vector<const TSettingRow*> rows;
        for (const std::string& column : columns)
            if (const TSettingRow* row = table.FindCSV(column)) rows.push_back(row);
        for (const TSettingRow* row : rows) {
            const std::string text = OtherValue(*row, table.Get(tag.get(), *row));
            ASSERT_EQ(table.SetText(tag.get(), row->Key, text), "") << row->Key << " = " << text;
        }
        const std::string line = tag->MakeCSVExportString();

        std::unique_ptr<TTag> imported = device->CreateTag();
        imported->ProcessCSVData(columns, ExtractRow(line), nullptr);
        for (const TSettingRow* row : rows)
            EXPECT_EQ(table.GetText(imported.get(), row->Key), table.GetText(tag.get(), row->Key))
                << "column " << row->CSVName << " of " << line;
    }
    EXPECT_GE(kinds, 10) << "the drivers are registered";
}

TEST_F(SettingsTables, TheBrokerTheOPCUAServerAndEveryChannelKindKeepAndRefuseByTheirRows) {
    CheckEveryRow(TKind<TMQTTBroker>{
        "broker", [] { return std::make_unique<TMQTTBroker>(); },
        [](const TMQTTBroker&) -> const TSettingsTable<TMQTTBroker>& { return TMQTTBroker::Settings(); },
        [](TMQTTBroker& b, INode& n) { b.SaveSettings(n); },
        [](TMQTTBroker& b, const TXmlNode& n) { b.LoadSettings(n); },
        [](const TMQTTBroker& b) { return b.CloneBroker(false); }});
    CheckEveryRow(TKind<TOPCUAServer>{
        "OPC UA server", [] { return std::make_unique<TOPCUAServer>(); },
        [](const TOPCUAServer&) -> const TSettingsTable<TOPCUAServer>& { return TOPCUAServer::Settings(); },
        [](TOPCUAServer& s, INode& n) { s.SaveSettings(n); },
        [](TOPCUAServer& s, const TXmlNode& n) { s.LoadSettings(n); },
        [](const TOPCUAServer& s) {
            auto copy = std::make_unique<TOPCUAServer>();
            copy->Assign(s);
            return copy;
        }});
    CheckEveryChannelKind();
}

TEST_F(SettingsTables, EveryConnectionKindAndEveryGroupKindKeepAndRefuseByTheirRows) {
    int connections = 0;
    for (std::uint8_t k : {TOPCServerClient::OPCDA, TOPCServerClient::OPCUA}) {
        // The registered maker, put back as it was.
        TOPCServerClientCreator make = SetOPCServerClientCreator(k, nullptr);
        SetOPCServerClientCreator(k, make);
        if (!make) continue;
        ++connections;
        CheckEveryRow(
            TKind<TOPCServerClient>{make()->GetTypeString() + " connection", make,
                                    [](const TOPCServerClient& c) -> const TSettingsTable<TOPCServerClient>& {
                                        return c.GetSettingsTable();
                                    },
                                    [](TOPCServerClient& c, INode& n) { c.SaveSettings(n); },
                                    [](TOPCServerClient& c, const TXmlNode& n) { c.LoadSettings(n); },
                                    [make](const TOPCServerClient& c) {
                                        auto copy = make();
                                        copy->Assign(c);
                                        return copy;
                                    }});
    }
    EXPECT_EQ(connections, 2) << "both connection kinds are registered";

    // Each group kind once, as the device kinds that hold it make it.
    std::set<const TSettingsLevel*> seen;
    for (int t = 0; t < DeviceTypesCount; ++t) {
        const auto type = static_cast<TDeviceType>(t);
        std::shared_ptr<TDevice> device = CreateDevice(type);
        if (!device) continue;
        if (!seen.insert(&device->CreateGroup(nullptr)->GetSettingsTable()).second) continue;
        CheckEveryRow(TKind<TGroup>{
            std::string(DeviceTypeString(type).value_or("?")) + " group",
            [device] { return device->CreateGroup(nullptr); },
            [](const TGroup& g) -> const TSettingsTable<TGroup>& { return g.GetSettingsTable(); },
            [](TGroup& g, INode& n) { g.SaveSettings(n); },
            [](TGroup& g, const TXmlNode& n) { g.LoadSettings(n); },
            [](const TGroup& g) { return g.CloneSelf(); }});
    }
    EXPECT_GE(seen.size(), 3U) << "the plain group and the OPC client groups";
}

}  // namespace
}  // namespace orvik
