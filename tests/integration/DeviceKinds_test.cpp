// What every device kind shows of itself, made the way the program makes it: the type text the
// system tree ("name (type)") and the device list's "Тип" column show, which is not the type key a
// configuration file stores.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/RegisterAll.h"
#include "channels/ChannelsDevice.h"
#include "channels/SNMPChannel.h"
#include "core/Config.h"
#include "core/DeviceTypes.h"
#include "core/DevicesUnit.h"

namespace orvik {
namespace {

struct TKindText {
    TDeviceType Type;
    const char* Key;   // the registry's type key, as a configuration file stores it
    const char* Text;  // what the device shows as its type
};

// Every member of the device types with a class, in member order.
const TKindText KindTexts[] = {
    {dtModbus, "modbus", "modbus"},
    {dtI7017, "i7017", "I7017"},
    {dtI7041, "i7041", "I7041"},
    {dtI7043, "i7043", "I7043"},
    {dtI7050, "i7050", "I7055"},
    {dtIVTM7M, "ivtm7m", "ИВТМ-7М"},
    {dtI7012, "i7012", "I7012"},
    {dtSPT961_1, "spt961_1", "СПТ 961 мод. 1,2"},
    {dtSPG761, "spg761", "СПГ 761"},
    {dtSPG761_1, "spg761_1", "СПГ 761 мод. 1,2"},
    {dtSPG762, "spg762", "СПГ 762"},
    {dtSPG762_1, "spg762_1", "СПГ 762 мод. 1,2"},
    {dtSPG763, "spg763", "СПГ 763"},
    {dtSPG763_1, "spg763_1", "СПГ 763 мод. 1,2"},
    {dtSPT961, "spt961", "СПТ 961"},
    {dtSPT961M, "spt961m", "СПТ 961М"},
    {dtSPT961_1M, "spt961_1m", "СПТ961, мод 1М/2М"},
    {dtSPT962, "spt962", "СПТ962"},
    {dtService, "service", "Управление системной службой"},  // a systemd unit here, not a Windows service
    {dtOmni, "omni", "OmniCom"},
    {dtProstarPR6100, "pr6100", "Prostar PR6100"},
    {dtAbak, "abakplus", "ИВК АБАК+"},
    {dtSimulation, "simulation", "Симуляция"},
    {dtMercury230, "mercury230", "Меркурий 230"},
    {dtPSCh405, "psch4tm05", "ПСЧ-4ТМ.05"},
    {dtPSCh405M, "psch4tm05m", "ПСЧ-4ТМ.05М"},
    {dtPSCh405D, "psch4tm05d", "ПСЧ-4ТМ.05Д"},
    {dtPSCh405MD, "psch4tm05md", "ПСЧ-4ТМ.05МД"},
    {dtPSCh405MK, "psch4tm05mk", "ПСЧ-4ТМ.05МК"},
    {dtPSCh405MN, "psch4tm05mn", "ПСЧ-4ТМ.05МН"},
    {dtSet4TM01, "set4tm01", "СЭТ-4ТМ.01"},
    {dtSet4TM02, "set4tm02", "СЭТ-4ТМ.02"},
    {dtSet4TM03, "set4tm03", "СЭТ-4ТМ.03"},
    {dtSet4TM02M, "set4tm02m", "СЭТ-4ТМ.02М"},
    {dtSet4TM03M, "set4tm03m", "СЭТ-4ТМ.03М"},
    {dtSeb1TM01, "seb1tm01", "СЭБ-1ТМ.01"},
    {dtSeb1TM02, "seb1tm02", "СЭБ-1ТМ.02"},
    {dtSeb1TM02D, "seb1tm02d", "СЭБ-1ТМ.02Д"},
    {dtSeb1TM02M, "seb1tm02m", "СЭБ-1ТМ.02M"},  // its last letter is the Latin M
    {dtSeb1TM03, "seb1tm03", "СЭБ-1ТМ.03"},
    {dtVSE, "vse", "ВСЭ И(БИ)-485"},
    {dtSystemInfo, "_sysinfo", "System Info Device"},
    {dtPulsarPulseCounter, "pulsarpulsecounter", "Счётчик импульсов Пульсар"},
    {dtPulsarModbusCounter, "pulsarpulsemodbuscounter", "Счётчик импульсов Пульсар (Modbus)"},
    {dtVKT7, "vkt7", "Теплосчётчик ВКТ-7"},
    {dtMercury200, "mercury200", "Меркурий 200"},
    {dtMercury203, "mercury203", "Меркурий 203"},
    {dtMercury206, "mercury206", "Меркурий 206"},
    {dtRT2010, "rt2010", "Терморегулятор РТ-2010"},
    {dtChannel, nullptr, "Channel settings device"},
    {dtSNMP, "snmp", "SNMP"},
    {dtMQTT, "mqtt", "MQTT"},
    {dtPulsarV4, "pulsarv4", "Теплосчётчик Пульсар V4"},
    {dtSANEXT, "sanext", "Теплосчётчик SANEXT mono RM"},
    {dtTRM138, "trm138", "ТРМ138"},  // Cyrillic letters
    {dtSPT40Modbus, "spt940modbus", "СПТ 940(Modbus)"},
    {dtCE303, "ce303", "CE303"},
    {dtCC10, "cc10", "CC-10"},
    {dtMX4A, "mx4a", "MX4A"},
    {dtCryoPump, "kdcppump", "Крионасос KDCP-IC"},
    {dtOPCDAServer, "opcdaserver", "OPC DA сервер"},
    {dtPulsarWC, "pulsarwc", "Счётчик воды Пульсар"},
    {dtBetarWater, "betwater", "СХВЭ/СГВЭ"},
    {dtOPCUAServer, "opcuaserver", "OPC UA сервер"},
    {dtGran101, "gran101", "СС-101"},  // Cyrillic letters
    {dtGran301, "gran301", "СС-301"},
    {dtSEM3, "sem3", "Сумматор СЭМ-3"},
    {dtSysInfo, "sysinfo", "Системная информация"},
    {dtSuperFlo21B, "superflo21b", "SuperFlo-21B"},
};

class DeviceKinds : public ::testing::Test {
protected:
    void SetUp() override { RegisterAll(); }
};

TEST_F(DeviceKinds, EachKindShowsItsOwnTypeTextInTheTreeAndTheTypeColumn) {
    TConfiguration config;
    config.Clear();
    TSNMPChannel channel;
    channel.SetName("K1");
    std::set<TDeviceType> seen;
    for (const TKindText& k : KindTexts) {
        SCOPED_TRACE(k.Text);
        seen.insert(k.Type);
        // Made as the program makes each: by the configuration's factory from the stored key, the
        // channel-settings devices from their channel.
        std::unique_ptr<TDevice> owned;
        TDevice* device = nullptr;
        if (k.Key) {
            EXPECT_EQ(DeviceTypeString(k.Type), std::optional<std::string_view>(k.Key));
            TFactoryDevice made = config.CreateDevice(std::string_view(k.Key));
            ASSERT_TRUE(made);
            device = made.Get();
            owned = std::move(made.Owned);
        } else {
            owned = CreateChannelDevice(channel);
            device = owned.get();
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetDeviceType(), k.Type);
        std::string shown;
        device->GetDeviceTypeString(shown);
        EXPECT_EQ(shown, k.Text);
        EXPECT_EQ(device->GetPropertyText("DeviceTypeString"), std::optional<std::string>(k.Text));
        // A copy shows what its original shows.
        if (k.Type != dtSystemInfo && k.Type != dtChannel) {
            std::unique_ptr<TDevice> copy = device->CloneSelf();
            ASSERT_TRUE(copy);
            copy->GetDeviceTypeString(shown);
            EXPECT_EQ(shown, k.Text);
        }
    }
    // Every member with a class has its row.
    for (int i = 0; i < DeviceTypesCount; ++i) {
        const auto type = static_cast<TDeviceType>(i);
        const bool hasClass = DeviceTypeString(type).has_value() || type == dtChannel;
        EXPECT_EQ(seen.count(type) == 1, hasClass) << i;
    }
}

}  // namespace
}  // namespace orvik
