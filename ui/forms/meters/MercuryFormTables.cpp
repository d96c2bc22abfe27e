/*
 * Builds the tables that describe two meter settings forms: their pages, and one row per field
 * with its caption, settings key, rule and visibility. Small helpers make the common rows, and
 * each public table function assembles them once, on its first call, and then returns the same
 * constant object. Rows with a settings key are bound through KeyedRow, while the test period and
 * the extended address switch carry their own Get and Set. In the second table the address check
 * and the switch both read Extended, so what is shown and what is accepted follow one rule.
 */
#include "ui/forms/meters/MercuryFormTables.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "core/DevicesUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "ui/forms/common/CorrectionPanels.h"
#include "ui/forms/common/DeviceFormTables.h"

namespace orvik {

namespace {
using enum TFieldKind;
using enum TApplyMode;

// Only these two page names mean the same in both tables. TabSheet3 and TabSheet4 swap roles: the
// first table keeps its other settings on TabSheet4 and MQTT on TabSheet3, the second the reverse,
// so rows cannot be copied between them unchanged.
constexpr const char* MercuryFormTablesDevicePage = "TabSheet1";
constexpr const char* MercuryFormTablesLinkPage = "TabSheet2";
constexpr const char* MercuryFormTablesChannels = "ChannelsGroupBox";
// Serves both as the name of the group box row and as the Box value of the rows placed in it, so
// the two must stay equal.
constexpr const char* PasswordsBox = "PasswordsBox";
// 2147483647, held in 64 bits so that a larger number can still be compared with it instead of
// wrapping first.
constexpr std::int64_t MaxSignedID = std::numeric_limits<std::int32_t>::max();

// A null key suits a row that is not tied to one setting by name, such as a group box, or one
// whose Binding the caller fills in afterwards. A null box leaves the row outside any group box.
TFieldRow MercuryFormTablesField(const char* page, const char* name, TFieldKind kind, const char* caption,
                                 const char* key, const char* box = nullptr) {
    TFieldRow row = KeyedRow(page, name, kind, caption, key, amImmediate);
    row.Box = box;
    return row;
}

TFieldRow MercuryFormTablesNumber(const char* page, const char* name, const char* caption, const char* key) {
    return KeyedRow(page, name, fkInteger, caption, key, amImmediate, TFieldRule::NonNegative());
}

// At most six characters; a longer text marks the edit red and keeps the password.
TFieldRow Password(const char* name, const char* caption, const char* key) {
    TFieldRow row =
        MercuryFormTablesField(MercuryFormTablesDevicePage, name, fkPassword, caption, key, PasswordsBox);
    row.Rule = TFieldRule::Longest(6, MercuryFormTexts::PasswordTooLong);
    row.KeepTextColour = true;
    return row;
}

TFieldRow DeviceName() {
    TFieldRow row = MercuryFormTablesField(MercuryFormTablesDevicePage, "DeviceNameEdit", fkText,
                                           DeviceFormTablesTexts::DeviceName, "name");
    row.IsName = true;
    return row;
}

// The test period is typed in whole seconds and kept in milliseconds. A stored period of part
// seconds stays as it is until a number is typed: opening a form must not alter what it only shows.
TFieldRow TestPeriod() {
    // The key is null because the Binding below converts units, which a plain keyed row would not
    // do.
    TFieldRow row = MercuryFormTablesField(MercuryFormTablesLinkPage, "TestPeriodEdit", fkInteger,
                                           MercuryFormTexts::TestPeriod, nullptr);
    row.Rule = TFieldRule::NonNegative();
    row.Binding.Get = [](const TDevice& d) {
        // Find's result is dereferenced unchecked, so the device's settings table must contain
        // testperiod, and it must hold a 64-bit integer or std::get throws.
        const TSettingValue ms = d.GetSettingsTable().Get(&d, *d.GetSettingsTable().Find("testperiod"));
        // Integer division drops the part second: 1500 ms is shown as 1.
        return TSettingValue(std::get<std::int64_t>(ms) / 1000);
    };
    // The typed seconds are multiplied in 64 bits and handed over as text: 5 is written as "5000".
    row.Binding.Set = [](TDevice& d, const TSettingValue& seconds) {
        d.GetSettingsTable().SetText(&d, "testperiod",
                                     std::to_string(std::get<std::int64_t>(seconds) * 1000));
    };
    // The limit keeps the product within an unsigned 32-bit number of milliseconds: 4294967 s
    // gives 4294967000, which fits, while 4294968 s would give 4294968000, above 4294967295.
    row.Binding.Width = TFieldWidth{0, std::numeric_limits<std::uint32_t>::max() / 1000};
    return row;
}

// Shared by both tables, so a change here alters both forms. The rows are appended, which puts
// them after the device page rows already in the list.
void MercuryFormTablesAddLinkRows(std::vector<TFieldRow>& rows) {
    rows.push_back(MercuryFormTablesField(MercuryFormTablesLinkPage, MercuryFormTablesChannels, fkChannels,
                                          DeviceFormTablesTexts::Channels, nullptr));
    rows.push_back(MercuryFormTablesNumber(MercuryFormTablesLinkPage, "TryCountEdit",
                                           DeviceFormTablesTexts::TryCount, "trycount"));
    rows.push_back(MercuryFormTablesNumber(MercuryFormTablesLinkPage, "TryDelayEdit",
                                           DeviceFormTablesTexts::TryDelay, "trydelay"));
    rows.push_back(TestPeriod());
}

// Takes the second list by value, so its rows can be moved out without touching anything the
// caller still holds.
void MercuryFormTablesAppend(std::vector<TFieldRow>& rows, std::vector<TFieldRow> more) {
    for (TFieldRow& row : more) rows.push_back(std::move(row));
}

bool ShowsExtendedID(const TDevice& d) {
    return !HasShortIDOnly(d.GetDeviceType());
}

// The stored switch counts only on models that show it: a dtSet4TM01 with extid set to true still
// gives false, and so keeps the short address range. The setting is looked up before the model is
// checked, so extid must exist in the table of the early models too.
bool Extended(const TDevice& d) {
    const TSettingValue v = d.GetSettingsTable().Get(&d, *d.GetSettingsTable().Find("extid"));
    return ShowsExtendedID(d) && std::get<bool>(v);
}
}  // namespace

// The list is built once and lives until the program ends, so callers may keep the reference.
const std::vector<TDeviceType>& SetDeviceTypes() {
    static const std::vector<TDeviceType> types = {
        dtPSCh405,  dtPSCh405M,  dtPSCh405D,  dtPSCh405MD, dtPSCh405MK, dtPSCh405MN, dtSet4TM01,  dtSet4TM02,
        dtSet4TM03, dtSet4TM02M, dtSet4TM03M, dtSeb1TM01,  dtSeb1TM02,  dtSeb1TM02D, dtSeb1TM02M, dtSeb1TM03};
    return types;
}

// The match is exact: dtSet4TM02M and dtSet4TM03M are not in it and so have the extended switch.
bool HasShortIDOnly(TDeviceType type) {
    return type == dtSet4TM01 || type == dtSet4TM02 || type == dtSet4TM03;
}

// An empty result means the address is accepted; otherwise it is the message to show. Zero is
// valid only as a short address. For example, 300 is refused when short and accepted when
// extended, and 2147483648 is refused in both cases.
std::string SetIDRefusal(std::int64_t id, bool extended) {
    if (id < 0) return MercuryFormTexts::BadAddress;
    // The conditional binds more loosely than ||, so both tests together select the message.
    if (extended) return id == 0 || id > MaxSignedID ? MercuryFormTexts::BadAddress : "";
    return id > 255 ? MercuryFormTexts::BadAddress : "";
}

// The lambda runs once, when the static is first initialised, so the table cannot depend on a
// particular device; whatever varies by device has to go through the rows' callbacks.
const TDeviceFormTable& Mercury230FormTable() {
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = MercuryFormTexts::Mercury230Caption;
        t.Pages = {{MercuryFormTablesDevicePage, DeviceFormTablesTexts::DevicePage},
                   {MercuryFormTablesLinkPage, DeviceFormTablesTexts::LinkPage},
                   {"TabSheet4", MercuryFormTexts::OtherPage},
                   {"TabSheet3", DeviceFormTablesTexts::MQTTPage, true}};
        TFieldRow id = MercuryFormTablesField(MercuryFormTablesDevicePage, MercuryFormNames::ID, fkInteger,
                                              MercuryFormTexts::NetNumber, "id");
        // Addresses 0 to 240 pass. The same message is given for both bounds, so a number below
        // the range reads the same as one above it.
        id.Rule = BoundedNumber(0, 240, MercuryFormTexts::NetNumberAbove240,
                                MercuryFormTexts::NetNumberAbove240, true);
        TFieldRow level = MercuryFormTablesField(MercuryFormTablesDevicePage, "UserLevelBox", fkCombo,
                                                 MercuryFormTexts::Access, "userlevel", PasswordsBox);
        // The explicit std::int64_t gives the choices the integer type of the setting value; a
        // plain 0 or 1 would leave the type to conversion.
        level.Choices = {{MercuryFormTexts::Consumer, std::int64_t{0}, {}},
                         {MercuryFormTexts::Owner, std::int64_t{1}, {}}};
        // The braced list copies its rows, so id and level must be complete by this point; a later
        // change to those locals would not reach the table.
        t.Fields = {DeviceName(),
                    id,
                    MercuryFormTablesField(MercuryFormTablesDevicePage, "DescrEdit", fkText,
                                           DeviceFormTablesTexts::Description, "description"),
                    MercuryFormTablesField(MercuryFormTablesDevicePage, "EnableBlockCheckBox", fkCheck,
                                           DeviceFormTablesTexts::EnablePoll, "enable"),
                    MercuryFormTablesField(MercuryFormTablesDevicePage, PasswordsBox, fkGroupBox,
                                           MercuryFormTexts::Password, nullptr),
                    level,
                    Password("UserPasswordEdit", MercuryFormTexts::UserPassword, "userpassw"),
                    MercuryFormTablesField(MercuryFormTablesDevicePage, "HexCheckBox", fkCheck,
                                           MercuryFormTexts::HexPassword, "hexpassw", PasswordsBox)};
        MercuryFormTablesAddLinkRows(t.Fields);
        TFieldRow buffer = MercuryFormTablesField("TabSheet4", "BuffSizeEdit", fkInteger,
                                                  MercuryFormTexts::BuffSize, "maxinsize");
        // Sizes 15 to 255 pass, with a separate message for each side: 14 gets the first, 256 the
        // second.
        buffer.Rule =
            BoundedNumber(15, 255, MercuryFormTexts::BuffBelow15, MercuryFormTexts::BuffAbove255, true);
        t.Fields.push_back(buffer);
        MercuryFormTablesAppend(t.Fields, TimeCorrectionFields(MeterTimeCorrection(
                                              "TabSheet4", MercuryFormTexts::HourRange,
                                              MercuryFormTexts::MinuteRange, MercuryFormTexts::SecondRange)));
        MercuryFormTablesAppend(t.Fields, RatiosFields(MeterRatios("TabSheet4", true)));
        return t;
    }();
    return table;
}

// Built once like the table above, but its address row also depends on the device, through Accepts
// and the extended switch.
const TDeviceFormTable& SetFormTable() {
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = MercuryFormTexts::SetCaption;
        t.Pages = {{MercuryFormTablesDevicePage, DeviceFormTablesTexts::DevicePage},
                   {MercuryFormTablesLinkPage, DeviceFormTablesTexts::LinkPage},
                   {"TabSheet3", MercuryFormTexts::OtherPage},
                   {"TabSheet4", DeviceFormTablesTexts::MQTTPage, true}};
        TFieldRow id = MercuryFormTablesField(MercuryFormTablesDevicePage, MercuryFormNames::ID, fkInteger,
                                              MercuryFormTexts::NetNumber, "id");
        // A signed 32-bit number first (the parser's message otherwise), then the address rule
        // against the extended switch as the form shows it.
        id.Rule = TFieldRule::Checked([](std::string_view text) {
            TRuleResult r;
            try {
                const std::int64_t id = StringToIntExt(text, false);
                if (id < 0)
                    r.Message = MercuryFormTexts::BadAddress;
                else
                    r.Value = id;
            } catch (...) {
                // Whatever the parser throws becomes the row's message here, so a mistyped address
                // does not escape as an exception.
                r.Message = ExceptionMessage(std::current_exception());
                r.Unparsed = true;
            }
            return r;
        });
        // The switch is read at each check, not when the table is built, so the verdict on one
        // number can change: 300 is refused while the switch is off and accepted once it is on.
        id.Accepts = [](const TDevice& d, const TSettingValue& v) {
            return SetIDRefusal(std::get<std::int64_t>(v), Extended(d));
        };
        // No key is given because reading goes through Extended, which can differ from the stored
        // extid.
        TFieldRow extended = MercuryFormTablesField(MercuryFormTablesDevicePage, MercuryFormNames::ExtendedID,
                                                    fkCheck, MercuryFormTexts::ExtendedID, nullptr);
        // The early models show it unchecked and leave the stored switch alone.
        extended.Binding.Get = [](const TDevice& d) { return TSettingValue(Extended(d)); };
        extended.Binding.Set = [](TDevice& d, const TSettingValue& v) {
            d.GetSettingsTable().SetText(&d, "extid", std::get<bool>(v) ? "True" : "False");
        };
        extended.Visible = ShowsExtendedID;
        TFieldRow admin = Password(MercuryFormNames::AdminPassword, MercuryFormTexts::Owner, "adminpassw");
        // Never edited here: it keeps its value.
        admin.Visible = [](const TDevice&) { return false; };
        // These rows are copied too, so the rule, callbacks and visibility of id, extended and
        // admin have to be set above.
        t.Fields = {DeviceName(),
                    id,
                    extended,
                    MercuryFormTablesField(MercuryFormTablesDevicePage, "DescrEdit", fkText,
                                           DeviceFormTablesTexts::Description, "description"),
                    MercuryFormTablesField(MercuryFormTablesDevicePage, "EnableBlockCheckBox", fkCheck,
                                           DeviceFormTablesTexts::EnablePoll, "enable"),
                    MercuryFormTablesField(MercuryFormTablesDevicePage, PasswordsBox, fkGroupBox,
                                           MercuryFormTexts::Passwords, nullptr),
                    Password("UserPasswordEdit", MercuryFormTexts::Consumer, "userpassw"),
                    admin};
        MercuryFormTablesAddLinkRows(t.Fields);
        // The same maxinsize setting as in the first table, but on the link page and with only a
        // non-negative rule, so the 15 to 255 bounds do not apply here.
        TFieldRow buffer = MercuryFormTablesNumber(MercuryFormTablesLinkPage, "MaxBuffSizeEdit",
                                                   MercuryFormTexts::MaxBuffSize, "maxinsize");
        buffer.Hint = MercuryFormTexts::MaxBuffSizeHint;
        t.Fields.push_back(buffer);
        MercuryFormTablesAppend(t.Fields, TimeCorrectionFields(MeterTimeCorrection(
                                              "TabSheet3", MercuryFormTexts::HourRange,
                                              MercuryFormTexts::MinuteRange, MercuryFormTexts::SecondRange)));
        MercuryFormTablesAppend(t.Fields, RatiosFields(MeterRatios("TabSheet3", false)));
        return t;
    }();
    return table;
}

}  // namespace orvik
