// What an OPC DA client reads of a tag the driver has no value for: each driver gives either an empty
// value or Null, made by the driver's own code on a tag of its own device, and the client reads it
// through the item as VT_EMPTY or VT_NULL, never as a zero of the tag's type.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DeviceWithParams.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/SettingsUnit.h"
#include "drivers/cryopump/CryoDevice.h"
#include "drivers/electric/MercuryFrames.h"
#include "drivers/heat/SuperFloDevice.h"
#include "drivers/heat/Vkt7Frames.h"
#include "drivers/modbus/ModbusSpace.h"
#include "drivers/owen/OwenHelper.h"
#include "drivers/televac/TelevacFrames.h"
#include "servers/OpcDaServer.h"
#include "servers/OpcServerItems.h"

namespace orvik {
namespace {

struct TNoValue {
    const char* Name;
    const char* Kind;   // the device's type key
    TVarType Type;      // the tag's own type
    const char* Param;  // the catalogue row a parameter tag is bound to
    std::function<void(TDevice&, TTag&)> Produce;
    VARTYPE Read;
};

// The read or write block of the tag's parameter, of the driver's own kind, holding the tag as a run
// puts it there; null when the parameter has no such block.
template <class TBlockKind>
TBlockKind* BlockHolding(TTag& tag, bool writeBlock) {
    const auto* param = dynamic_cast<DeviceWithParams::TParamTag&>(tag).FParam;
    auto* block = dynamic_cast<TBlockKind*>(writeBlock ? param->FWriteBlock : param->FReadBlock);
    if (block) block->AddTag(&tag);
    return block;
}

class EmptyAndNull : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterAll();
        AppSettings().Reset();
        Config.Clear();
        SetConfiguration(&Config);
    }
    void TearDown() override {
        OpcItemServer().FreeServerItemList();
        Config.Clear();
        SetConfiguration(nullptr);
        AppSettings().Reset();
    }
    TConfiguration Config;  // read through the program's own item server, which RegisterAll made
};

TEST_F(EmptyAndNull, EachDriverGivesEmptyOrNullAsItsOwnAndTheClientReadsIt) {
    const std::vector<TNoValue> rows = {
        // An archive group's value rows before any record was read, and when the device has none.
        {"SuperFlo-21B archive at its block's start", "superflo21b", varSingle, "Часовой архив 1.Temp",
         [](TDevice&, TTag& tag) {
             auto* block = BlockHolding<TArchiveBlock>(tag, true);
             ASSERT_NE(block, nullptr);
             block->Start();
         },
         VT_EMPTY},
        {"SuperFlo-21B archive without the record", "superflo21b", varSingle, "Часовой архив 1.Temp",
         [](TDevice&, TTag& tag) {
             auto* block = BlockHolding<TArchiveBlock>(tag, true);
             ASSERT_NE(block, nullptr);
             tag.SetValue(TVariant(1.5));
             TSuperFloResponse refused;
             refused.Status = 5;
             block->PrepareResponseFunction()(block, refused);
         },
         VT_EMPTY},
        // A counter-information offset that carries no field; an impossible date.
        {"VKT-7 information", "vkt7", varWord, nullptr,
         [](TDevice&, TTag& tag) { tag.SetValue(Vkt7InfoValue(std::vector<std::uint8_t>(16, 1), 2)); },
         VT_EMPTY},
        {"VKT-7 impossible date", "vkt7", varDate, nullptr,
         [](TDevice&, TTag& tag) {
             tag.SetValue(Vkt7Date(std::vector<std::uint8_t>{0x20, 0x0D, 0x18, 0x19}, false));
         },
         VT_EMPTY},
        // An integer of a width the protocol has none of; too short a float; no byte for a flag.
        {"Owen integer of 3 bytes", "trm138", varInteger, nullptr,
         [](TDevice&, TTag& tag) { tag.SetValue(DecodeOwenInteger(std::vector<std::uint8_t>(3, 1), false)); },
         VT_NULL},
        {"Owen short float", "trm138", varSingle, nullptr,
         [](TDevice&, TTag& tag) { tag.SetValue(DecodeOwenFloat32(std::vector<std::uint8_t>(2, 1))); },
         VT_NULL},
        // A state of a mode the protocol does not know.
        {"Televac unknown mode", "cc10", varBoolean, nullptr,
         [](TDevice&, TTag& tag) {
             const std::array<std::uint8_t, 4> data{'1', '1', '1', '1'};
             tag.SetValue(DecodeTelevacState('X', data, 0));
         },
         VT_NULL},
        // The meter's mark for an energy it does not keep.
        {"Mercury 230 energy the meter lacks", "mercury230", varDouble, nullptr,
         [](TDevice&, TTag& tag) {
             const std::vector<std::uint8_t> data(16, 0xFF);
             const std::array<TMercuryTagPlace, 1> places{};
             TModbusSpace space;
             const TMercuryDecoded decoded = DecodeMercuryAnswer(0x05, 0, 0, data, places, {}, 0, space);
             ASSERT_EQ(decoded.Values.size(), 1u);
             ASSERT_TRUE(decoded.Values[0].has_value());
             tag.SetValue(*decoded.Values[0]);
         },
         VT_NULL},
        // A status whose step number lies outside the step flags.
        {"cryopump step out of range", "kdcppump", varBoolean, "Статусы и управление.CoolDownFull",
         [](TDevice&, TTag& tag) {
             auto* block = BlockHolding<TCryoBlock>(tag, false);
             ASSERT_NE(block, nullptr);
             const std::string step0 = std::string("A") + char(0x21) + char(0x40) + char(0x30) + "00000";
             EXPECT_EQ((*block->FCmdFunction)(block, step0), OPC_QUALITY_GOOD);
         },
         VT_NULL},
        // A tag gone bad under "failaction" 2.
        {"a bad tag under the empty-values fail action", "modbus", varSmallint, nullptr,
         [](TDevice&, TTag& tag) {
             AppSettings().FailAction = 2;
             tag.SetValue(TVariant(std::int16_t(5)));
             tag.SetQuality(OPC_QUALITY_COMM_FAILURE);
             tag.SetFailValue();
         },
         VT_NULL},
    };
    for (const TNoValue& row : rows) {
        SCOPED_TRACE(row.Name);
        Config.Clear();
        TFactoryDevice made = Config.CreateDevice(std::string_view(row.Kind));
        ASSERT_TRUE(made.Owned);
        TDevice& device = *made.Owned;
        device.SetName("Dev");
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        device.GetGroups().Add(std::move(group));
        std::unique_ptr<TTag> tag = device.CreateTag();
        tag->SetName("T");
        if (row.Param) {
            auto* param = dynamic_cast<DeviceWithParams::TParamTag*>(tag.get());
            auto* owner = dynamic_cast<TParamsDevice*>(&device);
            ASSERT_TRUE(param && owner);
            const auto* found = owner->FindParam(row.Param);
            ASSERT_NE(found, nullptr);
            param->BindParam(found, false);
            param->FParam = found;  // as the run binds it
        }
        tag->SetVarType(row.Type);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        TTag& t = *tag;
        device.AddTag(tag.release());
        Config.GetDevices().Add(std::move(made.Owned));
        Config.GetDevices().UpdateTagsNames();
        Config.GetDevices().UpdateGlobalTagsList();

        row.Produce(device, t);

        TServerItemRef item("Dev.G.T");
        TVariant value(1);
        std::uint16_t quality = 0;
        FILETIME stamp;
        item.GetItemVQT(value, quality, stamp);
        EXPECT_EQ(value.Type(), row.Read);
    }
}

}  // namespace
}  // namespace orvik
