/*
 * Describes the device forms as data: pages, and rows that tie a named control to a setting of the
 * device, of its first read block or of the selected one. Small builders make single rows or
 * groups of them, and SingleBlockTable, BlockListTable and MeterTable put these together into the
 * three kinds of form. The public functions add captions, models and the moment of writing, and
 * keep each table as a static built on first use. Tables are shared and hold no device, so a row
 * says only where its value is to be found. Rows stand in Fields in the order they are appended.
 */
#include "ui/forms/common/DeviceFormTables.h"

#include "drivers/dcon/DCONModules.h"

namespace orvik {

namespace {
using enum TFieldKind;
using enum TApplyMode;
using TDeviceScope = TFieldBinding::TScope;
// Pointers to members of DeviceScope. A static table cannot hold a device or a block, so a row
// names the member and the object is looked up when the field is used.
constexpr TDeviceScope bsDevice = &DeviceScope::Device;
constexpr TDeviceScope bsFirstBlock = &DeviceScope::FirstBlock;
constexpr TDeviceScope bsSelectedBlock = &DeviceScope::SelectedBlock;

// A row left without a key is tied to no stored setting by itself. The channels and the blocks box
// stay that way, and ModelSwitch gives its row a getter and a setter instead.
TFieldRow Row(const char* page, const char* name, TFieldKind kind, const char* caption, TApplyMode apply,
              TDeviceScope scope = bsDevice, const char* key = nullptr) {
    TFieldRow row;
    row.Page = page;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Apply = apply;
    row.Binding.Scope = scope;
    row.Binding.Key = key;
    return row;
}

// Takes and returns the row by value, so a call can be wrapped around a row on its way into a
// table.
TFieldRow Boxed(TFieldRow row, const char* box) {
    row.Box = box;
    return row;
}

// Name, address and description: the name follows the base's handling at every keystroke.
std::vector<TFieldRow> DeviceRows(const char* idCaption, TApplyMode apply, TFieldRule numbers) {
    TFieldRow name = Row(DeviceFormNames::DevicePage, "DeviceNameEdit", fkText,
                         DeviceFormTablesTexts::DeviceName, apply, bsDevice, "name");
    name.IsName = true;
    TFieldRow id = Row(DeviceFormNames::DevicePage, "IDEdit", fkInteger, idCaption, apply, bsDevice, "id");
    // Only the address gets the number rule; the name and the description are free text. An empty
    // rule passed by the caller leaves the row with the default one.
    id.Rule = numbers;
    return {name, id,
            Row(DeviceFormNames::DevicePage, "DescrEdit", fkText, DeviceFormTablesTexts::Description, apply,
                bsDevice, "description")};
}

// The control name is the same in every form, and the scope decides whose "enable" it switches:
// the first block's on the device page, or the selected block's in the blocks box.
TFieldRow EnableBlockRow(const char* page, TApplyMode apply, TDeviceScope scope) {
    return Row(page, "EnableBlockCheckBox", fkCheck, DeviceFormTablesTexts::EnablePoll, apply, scope,
               "enable");
}
TFieldRow EnableOPCRow(const char* page, TApplyMode apply, TDeviceScope scope) {
    return Row(page, "EnableOPCCheckBox", fkCheck, DeviceFormTablesTexts::EnableOPC, apply, scope,
               "enableopc");
}

// The rule is taken by value and moved into the row, so callers can hand the same rule to several
// rows.
TFieldRow NumberRow(const char* page, const char* name, const char* caption, const char* key,
                    TApplyMode apply, TDeviceScope scope, TFieldRule rule) {
    TFieldRow row = Row(page, name, fkInteger, caption, apply, scope, key);
    row.Rule = std::move(rule);
    return row;
}

// The four numbers of a read block, in the order the forms list them.
std::vector<TFieldRow> BlockNumberRows(const char* page, const char* resCaption, TApplyMode apply,
                                       TDeviceScope scope, const TFieldRule& rule) {
    // BlockListTable picks these by index: 0 is the tries, 1 the delay, 2 the period and 3 the
    // reserve period. A change of order here has to be carried over there, or its controls change
    // places.
    return {NumberRow(page, "TryCountEdit", DeviceFormTablesTexts::TryCount, "trycount", apply, scope, rule),
            NumberRow(page, "TryDelayEdit", DeviceFormTablesTexts::TryDelay, "trydelay", apply, scope, rule),
            NumberRow(page, "PeriodEdit", DeviceFormTablesTexts::Period, "period", apply, scope, rule),
            NumberRow(page, "ResPeriodEdit", resCaption, "rperiod", apply, scope, rule)};
}

// Immediate in every table, also in the forms whose other rows wait for OK. Only the page differs:
// block-list forms show the channels on the device page, the others on the second one.
TFieldRow ChannelsRow(const char* page) {
    return Row(page, DeviceFormNames::Channels, fkChannels, DeviceFormTablesTexts::Channels, amImmediate);
}

// The object names of the pages are the same for all forms, and rows refer to pages by those
// names. Only the title of the second page varies, between the link and the blocks.
std::vector<TFormPage> Pages(const char* second) {
    return {{DeviceFormNames::DevicePage, DeviceFormTablesTexts::DevicePage},
            {DeviceFormNames::SecondPage, second},
            {DeviceFormNames::MQTTPage, DeviceFormTablesTexts::MQTTPage, true}};
}

// Takes the rows by value and moves them on. A temporary or moved vector is not copied, and a
// caller that passes a named one keeps its own.
void Append(std::vector<TFieldRow>& to, std::vector<TFieldRow> rows) {
    for (TFieldRow& row : rows) to.push_back(std::move(row));
}

// The model of a module class that rebuilds itself for a model (SetDeviceType); no stored setting
// of the form's, since setting the model has to rebuild tags or blocks.
template <class TModule, typename TModel>
TFieldRow ModelSwitch(std::vector<TFieldChoice> models) {
    TFieldRow row = Row(DeviceFormNames::DevicePage, DeviceFormNames::Models, fkRadio,
                        DeviceFormTablesTexts::Model, amImmediate);
    // The model is widened to std::int64_t because the choices hold that type, so the two can be
    // compared. The cast to a reference throws std::bad_cast for another device class, so the row
    // belongs only in the table of its own module.
    row.Binding.Get = [](const TDevice& d) {
        return TSettingValue(static_cast<std::int64_t>(dynamic_cast<const TModule&>(d).GetModuleType()));
    };
    // Choosing "I-7042", for example, passes tI7042 as std::int64_t, which is cast back to the
    // module's enum and given to SetDeviceType. std::get throws if the value holds any other type.
    row.Binding.Set = [](TDevice& d, const TSettingValue& v) {
        dynamic_cast<TModule&>(d).SetDeviceType(static_cast<TModel>(std::get<std::int64_t>(v)));
    };
    row.Choices = std::move(models);
    return row;
}

// Name, address, description and the rest of the device page on OK; the first block's settings on
// OK; the channels on the second page.
TDeviceFormTable SingleBlockTable(const char* caption, std::vector<TFieldRow> devicePage,
                                  const char* resCaption) {
    TDeviceFormTable table;
    table.Caption = caption;
    table.Pages = Pages(DeviceFormTablesTexts::LinkPage);
    table.Fields = DeviceRows(DeviceFormTablesTexts::ID, amOnOk, {});
    // The form's own rows go in after the description and before the channels, in the order the
    // caller lists them.
    Append(table.Fields, std::move(devicePage));
    table.Fields.push_back(ChannelsRow(DeviceFormNames::SecondPage));
    // The empty rule leaves the four numbers with the default checks, as with the address above.
    Append(table.Fields, BlockNumberRows(DeviceFormNames::SecondPage, resCaption, amOnOk, bsFirstBlock, {}));
    // The channel panel keeps its own read-only state.
    table.ReadOnlyLocksChannels = false;
    return table;
}

TDeviceFormTable BlockListTable(const char* caption, std::vector<TFieldRow> models) {
    TDeviceFormTable table;
    table.Caption = caption;
    table.Pages = Pages(DeviceFormTablesTexts::BlocksPage);
    table.Fields = DeviceRows(DeviceFormTablesTexts::ID, amOnOk, {});
    // The list may be empty, as for the I-7012, which then has no model buttons.
    Append(table.Fields, std::move(models));
    table.Fields.push_back(ChannelsRow(DeviceFormNames::DevicePage));
    // The frame for the rows below, which refer to it by name through Box. It carries no setting
    // itself.
    table.Fields.push_back(Row(DeviceFormNames::SecondPage, DeviceFormNames::BlocksBox, fkGroupBox,
                               DeviceFormTablesTexts::Blocks, amImmediate));
    // Typed into at every keystroke: a bad text is let be, the block keeps its value.
    const std::vector<TFieldRow> numbers = BlockNumberRows(
        DeviceFormNames::SecondPage, DeviceFormTablesTexts::ResPeriod, amImmediate, bsSelectedBlock, {});
    // In the order of the block's controls: period, tries, delay, the two switches, reserve period.
    std::vector<TFieldRow> block = {numbers[2],
                                    numbers[0],
                                    numbers[1],
                                    EnableBlockRow(DeviceFormNames::SecondPage, amImmediate, bsSelectedBlock),
                                    EnableOPCRow(DeviceFormNames::SecondPage, amImmediate, bsSelectedBlock),
                                    numbers[3]};
    // The rows are moved out of the vector, so block must not be read after this loop. Silent is
    // set before the move, while the row is still whole.
    for (TFieldRow& row : block) {
        row.Silent = true;
        table.Fields.push_back(Boxed(std::move(row), DeviceFormNames::BlocksBox));
    }
    // The list of blocks has no row of its own in Fields; the table knows it only by this name.
    table.Browsable = {DeviceFormNames::BlocksList};
    return table;
}

// One apply mode and one rule serve the whole form: the rule covers the address and the four block
// numbers, the mode every row except the channels. Unlike SingleBlockTable, it leaves
// ReadOnlyLocksChannels at its default.
TDeviceFormTable MeterTable(const char* caption, const char* idCaption, TApplyMode apply,
                            const TFieldRule& rule) {
    TDeviceFormTable table;
    table.Caption = caption;
    table.Pages = Pages(DeviceFormTablesTexts::LinkPage);
    table.Fields = DeviceRows(idCaption, apply, rule);
    table.Fields.push_back(EnableBlockRow(DeviceFormNames::DevicePage, apply, bsFirstBlock));
    table.Fields.push_back(EnableOPCRow(DeviceFormNames::DevicePage, apply, bsFirstBlock));
    table.Fields.push_back(ChannelsRow(DeviceFormNames::SecondPage));
    Append(table.Fields, BlockNumberRows(DeviceFormNames::SecondPage, DeviceFormTablesTexts::ResPeriod, apply,
                                         bsFirstBlock, rule));
    return table;
}
}  // namespace

const TDeviceFormTable& I7017FormTable() {
    static const TDeviceFormTable table = [] {
        TFieldRow format = Row(DeviceFormNames::DevicePage, "FormatBox", fkCombo,
                               DeviceFormTablesTexts::DataFormat, amOnOk, bsDevice, "format");
        // The values are the driver's own constants, so what is stored under "format" does not
        // depend on the order of the items.
        format.Choices = {{DeviceFormTablesTexts::FormatReal, std::int64_t{dconReal}, {}},
                          {DeviceFormTablesTexts::FormatHex, std::int64_t{dconHex}, {}}};
        // Here the model is an ordinary setting, "moduletype", written on OK with the rest. The
        // other modules with a choice of model go through ModelSwitch and change at once.
        TFieldRow models = Row(DeviceFormNames::DevicePage, DeviceFormNames::Models, fkRadio,
                               DeviceFormTablesTexts::Model, amOnOk, bsDevice, "moduletype");
        models.Choices = {{"I7017/R/C/F", std::int64_t{I7017CRF}, "I7017RCF"},
                          {"I7017Z 10 каналов", std::int64_t{I7017Z10}, "I7017Z_10"},
                          {"I7017Z 20 каналов", std::int64_t{I7017Z20}, "I7017Z_20"}};
        return SingleBlockTable(DeviceFormTablesTexts::I7017Caption,
                                {format, EnableBlockRow(DeviceFormNames::DevicePage, amOnOk, bsFirstBlock),
                                 EnableOPCRow(DeviceFormNames::DevicePage, amOnOk, bsFirstBlock), models},
                                DeviceFormTablesTexts::ResPeriodShort);
    }();
    return table;
}

const TDeviceFormTable& I7043FormTable() {
    // The model row comes last and takes effect when it is picked, while its neighbours on the
    // page wait for OK.
    static const TDeviceFormTable table = SingleBlockTable(
        DeviceFormTablesTexts::I7043Caption,
        {EnableBlockRow(DeviceFormNames::DevicePage, amOnOk, bsFirstBlock),
         EnableOPCRow(DeviceFormNames::DevicePage, amOnOk, bsFirstBlock),
         ModelSwitch<TI7043Device, TI7043Type>(
             {{"I-7042", std::int64_t{tI7042}, "I7042"}, {"I-7043/I-7045", std::int64_t{tI7043}, "I7043"}})},
        DeviceFormTablesTexts::ResPeriod);
    return table;
}

const TDeviceFormTable& I7041FormTable() {
    // The device's own rows wait for OK, but the model and the selected block's settings are
    // written at once.
    static const TDeviceFormTable table = BlockListTable(
        DeviceFormTablesTexts::I7041Caption,
        {ModelSwitch<TI7041Device, TI7041Type>({{"I-7041", std::int64_t{tI7041}, "I7041"},
                                                {"I-7051/I-7053", std::int64_t{tI7053}, "I7053"},
                                                {"I-7052", std::int64_t{tI7052}, "I7052"}})});
    return table;
}

const TDeviceFormTable& I7050FormTable() {
    static const TDeviceFormTable table =
        BlockListTable(DeviceFormTablesTexts::I7050Caption,
                       {ModelSwitch<TI7050Device, TI7050Type>({{"I-7044", std::int64_t{tI7044}, "I7044"},
                                                               {"I-7050", std::int64_t{tI7050}, "I7050"},
                                                               {"I-7055", std::int64_t{tI7055}, "I7055"}})});
    return table;
}

const TDeviceFormTable& I7012FormTable() {
    static const TDeviceFormTable table = BlockListTable(DeviceFormTablesTexts::I7012Caption, {});
    return table;
}

const TDeviceFormTable& IVTM7MFormTable() {
    static const TDeviceFormTable table =
        MeterTable(DeviceFormTablesTexts::IVTM7MCaption, DeviceFormTablesTexts::ID, amOnOk, {});
    return table;
}

const TDeviceFormTable& VSEFormTable() {
    // The one table here whose name, address and block settings are all written as they are typed.
    // The non-negative rule goes to the serial number and to the four block numbers alike.
    static const TDeviceFormTable table =
        MeterTable(DeviceFormTablesTexts::VSECaption, DeviceFormTablesTexts::SerialNumber, amImmediate,
                   TFieldRule::NonNegative());
    return table;
}

}  // namespace orvik
