/*
 * Builds the tables from which the generic device form lays out and binds the settings of the
 * electricity meters. Small helpers make one row for one setting, and each table builder starts
 * from the common device rows, then adds its passwords, link rows and special settings. Three of
 * the tables are function-local statics shared by all forms of their kind, so their callbacks keep
 * no state and work on the device they are given. The SEM-3 table is built anew on each call,
 * because its callbacks share a flag owned by the caller.
 */
#include "ui/forms/meters/ElectricMeterFormTables.h"

#include <exception>
#include <string>

#include <fmt/printf.h>

#include "drivers/electric/GranElectroUnit.h"
#include "drivers/electric/IEC61107Unit.h"
#include "drivers/electric/UPIDeviceUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "ui/forms/common/CorrectionPanels.h"
#include "ui/forms/common/DeviceFormTables.h"

namespace orvik {

namespace {
using enum TFieldKind;
using enum TApplyMode;

// These are object names, not titles. A row names its page with the same string that opens the
// page's entry in Pages.
constexpr const char* ElectricMeterFormTablesDevicePage = "TabSheet1";
constexpr const char* ElectricMeterFormTablesLinkPage = "TabSheet2";
constexpr const char* ElectricMeterFormTablesChannels = "ChannelsGroupBox";

// The CE303 protocol carries an address of at most 32 characters and a password of at most 6.
constexpr std::size_t CE303AddressLength = 32;
constexpr std::size_t CE303PasswordLength = 6;

// The key is null for a row that has no setting of its own: a group box, the channel box, or a
// check box whose Binding the caller fills in afterwards.
TFieldRow ElectricMeterFormTablesField(const char* page, const char* name, TFieldKind kind,
                                       const char* caption, const char* key) {
    return KeyedRow(page, name, kind, caption, key, amImmediate);
}

// Sets only the lower bound. The upper one comes from the width of the setting: 300 typed for a
// one-byte id is refused with the range 0 to 255. A caller may replace the rule, as the CE303's
// largest step does.
TFieldRow ElectricMeterFormTablesNumber(const char* page, const char* name, const char* caption,
                                        const char* key) {
    return KeyedRow(page, name, fkInteger, caption, key, amImmediate, TFieldRule::NonNegative());
}

// Takes the row by value and returns it, so that a row just made can be put in a box within one
// expression.
TFieldRow InBox(TFieldRow row, const char* box) {
    row.Box = box;
    return row;
}

// Name, address, description and the poll switch.
std::vector<TFieldRow> ElectricMeterFormTablesDeviceRows(TFieldRow address, const char* pollName) {
    // The address row comes from the caller because its kind, key and rule differ by meter: text
    // under "address" for the CE303, a number under "id" for the others. The object name of the
    // poll switch differs too.
    TFieldRow name = ElectricMeterFormTablesField(ElectricMeterFormTablesDevicePage, "DeviceNameEdit", fkText,
                                                  DeviceFormTablesTexts::DeviceName, "name");
    name.IsName = true;
    return {name, std::move(address),
            ElectricMeterFormTablesField(ElectricMeterFormTablesDevicePage, "DescrEdit", fkText,
                                         DeviceFormTablesTexts::Description, "description"),
            ElectricMeterFormTablesField(ElectricMeterFormTablesDevicePage, pollName, fkCheck,
                                         DeviceFormTablesTexts::EnablePoll, "enable")};
}

// The channel box and the device's tries, then what the kind adds to the page.
void ElectricMeterFormTablesAddLinkRows(std::vector<TFieldRow>& rows, std::vector<TFieldRow> below = {}) {
    // The row has no key: its kind alone tells the form to show the channels.
    rows.push_back(ElectricMeterFormTablesField(ElectricMeterFormTablesLinkPage,
                                                ElectricMeterFormTablesChannels, fkChannels,
                                                DeviceFormTablesTexts::Channels, nullptr));
    rows.push_back(ElectricMeterFormTablesNumber(ElectricMeterFormTablesLinkPage, "TryCountEdit",
                                                 DeviceFormTablesTexts::TryCount, "trycount"));
    rows.push_back(ElectricMeterFormTablesNumber(ElectricMeterFormTablesLinkPage, "TryDelayEdit",
                                                 DeviceFormTablesTexts::TryDelay, "trydelay"));
    // The vector was passed by value, so its rows belong to this call and can be moved out.
    for (TFieldRow& row : below) rows.push_back(std::move(row));
}

// A password of at most MeterPasswordLength characters; a longer one is refused and the stored one kept.
TFieldRow MeterPassword(const char* page, const char* key) {
    TFieldRow row = ElectricMeterFormTablesField(page, ElectricMeterFormNames::Password, fkPassword,
                                                 ElectricMeterFormTexts::Password, key);
    // This form of Longest refuses a longer text, while the CE303's, with true as its last
    // argument, cuts it. The message is formatted from the same constant as the limit, so a change
    // of the 8 changes both.
    row.Rule = TFieldRule::Longest(
        MeterPasswordLength,
        fmt::sprintf(ElectricMeterFormTexts::PasswordTooLong, static_cast<unsigned>(MeterPasswordLength)));
    return row;
}

// Rows added to the correction by hand, such as the CE303's largest step and the CC-101's mode,
// name this box to stand with the clock.
constexpr const char* CorrectionBoxName = CorrectionPanelNames::CorrectTimeBox;

// Gives the key, the upper bound and the refusal text only. With a maximum of 23 an hour of 23 is
// stored and 24 refused with this message; -1 gets the shared text about positive numbers instead.
TClockField Clock(const char* key, std::int64_t max, const char* message) {
    TClockField field;
    field.Binding.Key = key;
    field.Max = max;
    field.Message = message;
    return field;
}

// Serves both as the password's Enabled and as the mode box's Get, so the two agree. The cast is
// to a reference: a device of another kind throws std::bad_cast instead of giving false.
bool InProgrammingMode(const TDevice& device) {
    return dynamic_cast<const TIEC61107Device&>(device).FMode == iecProg;
}
}  // namespace

TRuleResult UnsignedNumber(std::string_view text) {
    TRuleResult r;
    long long value = 0;
    if (!TryStrToInt64(text, value)) {
        // The shared parser says why the text is no number.
        try {
            // Called for its exception: "12a" makes it throw, and the text of the exception
            // becomes the message. If it accepts what the 64-bit parser refused, the general
            // message is used.
            StringToIntExt(text, false);
            r.Message = SOnlyPositiveNumber;
        } catch (...) {
            r.Message = ExceptionMessage(std::current_exception());
        }
        // Sets a text that is no number apart from a negative one, which did parse and is refused
        // below without this flag.
        r.Unparsed = true;
        return r;
    }
    if (value < 0) {
        r.Message = SOnlyPositiveNumber;
        return r;
    }
    // Reached with any value from zero up, so 4294967296 passes here and is refused later by the
    // 32-bit setting.
    r.Value = static_cast<std::int64_t>(value);
    return r;
}

const TDeviceFormTable& Mercury200FormTable() {
    // Built on the first call and kept until the program ends, so the reference stays valid for
    // every form made from it.
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = ElectricMeterFormTexts::Mercury200Caption;
        // Tabs appear in the order of this list. The MQTT page carries the extra true and gets no
        // rows from the table.
        t.Pages = {{ElectricMeterFormTablesDevicePage, DeviceFormTablesTexts::DevicePage},
                   {ElectricMeterFormTablesLinkPage, DeviceFormTablesTexts::LinkPage},
                   {"TabSheet3", DeviceFormTablesTexts::MQTTPage, true}};
        TFieldRow id = ElectricMeterFormTablesField(ElectricMeterFormTablesDevicePage, "IDEdit", fkInteger,
                                                    ElectricMeterFormTexts::NetNumber, "id");
        // The row was made without a rule, and the 64-bit one is set here because 4294967295 is a
        // valid id that a signed 32-bit number can't hold.
        id.Rule = TFieldRule::Checked(UnsignedNumber);
        t.Fields = ElectricMeterFormTablesDeviceRows(std::move(id), "EnableBlockCheckBox");
        ElectricMeterFormTablesAddLinkRows(t.Fields);
        return t;
    }();
    return table;
}

const TDeviceFormTable& CE303FormTable() {
    static const TDeviceFormTable table = [] {
        constexpr const char* passwords = "PasswordsBox";
        TDeviceFormTable t;
        t.Caption = ElectricMeterFormTexts::CE303Caption;
        t.Pages = {{ElectricMeterFormTablesDevicePage, DeviceFormTablesTexts::DevicePage},
                   {ElectricMeterFormTablesLinkPage, DeviceFormTablesTexts::LinkPage},
                   {"TabSheet4", ElectricMeterFormTexts::OtherPage},
                   {"TabSheet3", DeviceFormTablesTexts::MQTTPage, true}};
        TFieldRow address = ElectricMeterFormTablesField(ElectricMeterFormTablesDevicePage, "IDEdit", fkText,
                                                         ElectricMeterFormTexts::NetNumber, "address");
        // The final true makes the rule cut: of 40 pasted characters the first 32 are kept and
        // stored. Nothing is refused, so the message is empty.
        address.Rule = TFieldRule::Longest(CE303AddressLength, {}, true);
        t.Fields = ElectricMeterFormTablesDeviceRows(std::move(address), "EnablePollCheckBox");

        // The box is a row of its own without a key; the password and the mode that follow name it
        // through InBox.
        t.Fields.push_back(ElectricMeterFormTablesField(ElectricMeterFormTablesDevicePage, passwords,
                                                        fkGroupBox, ElectricMeterFormTexts::PasswordBox,
                                                        nullptr));
        TFieldRow password = InBox(
            ElectricMeterFormTablesField(ElectricMeterFormTablesDevicePage, ElectricMeterFormNames::Password,
                                         fkPassword, ElectricMeterFormTexts::Password, "password"),
            passwords);
        // Cuts as the address does: "1234567" becomes "123456".
        password.Rule = TFieldRule::Longest(CE303PasswordLength, {}, true);
        // The password is sent only in programming mode, which a loaded meter always asks for.
        password.Enabled = InProgrammingMode;
        t.Fields.push_back(std::move(password));
        TFieldRow mode =
            InBox(ElectricMeterFormTablesField(ElectricMeterFormTablesDevicePage, "ProgModeCheckBox", fkCheck,
                                               ElectricMeterFormTexts::ProgMode, nullptr),
                  passwords);
        // With no setting key the row reads and writes FMode itself: checked stands for iecProg,
        // unchecked for iecRead.
        mode.Binding.Get = [](const TDevice& d) { return TSettingValue(InProgrammingMode(d)); };
        mode.Binding.Set = [](TDevice& d, const TSettingValue& v) {
            dynamic_cast<TIEC61107Device&>(d).FMode = std::get<bool>(v) ? iecProg : iecRead;
        };
        // The box is built and loaded from the device but stays hidden, so the user can't change
        // the mode with it.
        mode.Visible = [](const TDevice&) { return false; };
        t.Fields.push_back(std::move(mode));

        // The answer wait follows the tries, since the helper adds the rows passed to it last.
        ElectricMeterFormTablesAddLinkRows(
            t.Fields, {ElectricMeterFormTablesNumber(ElectricMeterFormTablesLinkPage, "SilentTimeEdit",
                                                     ElectricMeterFormTexts::SilentTime, "silenttime")});

        // The meter's clock is corrected at an hour and minute; it has no second to set.
        TTimeCorrectionPanel correction =
            MeterTimeCorrection("TabSheet4", ElectricMeterFormTexts::CE303HourRange,
                                ElectricMeterFormTexts::CE303MinuteRange, "");
        // Empties the field filled in by the call above, so no edit for seconds is made. That is
        // also why its message there is an empty string.
        correction.Second = {};
        for (TFieldRow& row : TimeCorrectionFields(correction)) t.Fields.push_back(std::move(row));
        // Added after the correction's own rows and not through them: the step stays open while
        // the automatic correction is off, when the hour and minute are closed.
        TFieldRow step =
            InBox(ElectricMeterFormTablesNumber("TabSheet4", "MaxCorrectionEdit",
                                                ElectricMeterFormTexts::MaxCorrection, "maxcorrect"),
                  CorrectionBoxName);
        step.Hint = ElectricMeterFormTexts::MaxCorrectionHint;
        // Replaces the non-negative rule the helper has set: 1 and 29 are stored, 0 and 30 are
        // refused.
        step.Rule = TFieldRule::Range(1, 29, ElectricMeterFormTexts::MaxCorrectionRange);
        t.Fields.push_back(std::move(step));
        return t;
    }();
    return table;
}

const TDeviceFormTable& GranElectroFormTable() {
    static const TDeviceFormTable table = [] {
        constexpr const char* other = "OtherTabSheet";
        TDeviceFormTable t;
        // One table serves both models, so it holds the CC-101's title and the form sets the title
        // again by type.
        t.Caption = ElectricMeterFormTexts::Gran101Caption;
        t.Pages = {{ElectricMeterFormTablesDevicePage, DeviceFormTablesTexts::DevicePage},
                   {ElectricMeterFormTablesLinkPage, DeviceFormTablesTexts::LinkPage},
                   {other, ElectricMeterFormTexts::OtherPage},
                   {"MQTT", DeviceFormTablesTexts::MQTTPage, true}};
        t.Fields = ElectricMeterFormTablesDeviceRows(
            ElectricMeterFormTablesNumber(ElectricMeterFormTablesDevicePage, "IDEdit",
                                          ElectricMeterFormTexts::NetAddress, "id"),
            "EnablePollCheckBox");
        t.Fields.push_back(MeterPassword(ElectricMeterFormTablesDevicePage, "psw"));
        ElectricMeterFormTablesAddLinkRows(t.Fields);

        TFieldRow mode = InBox(ElectricMeterFormTablesField(other, "CorrModeComboBox", fkCombo,
                                                            ElectricMeterFormTexts::CorrMode, "autocorrmode"),
                               CorrectionBoxName);
        // The meter's fourth mode (set the clock once) is not offered: a meter stored with it shows
        // "Нет" and keeps the mode until another is chosen.
        mode.Choices = {{ElectricMeterFormTexts::CorrNone, std::int64_t{TGranElectro::cmNone}, {}},
                        {ElectricMeterFormTexts::CorrCorrect, std::int64_t{TGranElectro::cmdCorrect}, {}},
                        {ElectricMeterFormTexts::CorrSynch, std::int64_t{TGranElectro::cmSynch}, {}}};
        mode.Unknown = TUnknownValue::uvFirstItem;
        // The correction fires when the time of day equals these fields, so each stays within a day.
        TTimeCorrectionPanel correction;
        correction.Page = other;
        correction.Hour = Clock("hourcorr", 23, ElectricMeterFormTexts::GranHourMax);
        correction.Minute = Clock("mincorr", 59, ElectricMeterFormTexts::GranMinuteMax);
        correction.Second = Clock("seccorr", 59, ElectricMeterFormTexts::GranSecondMax);
        // The meter is set at that time of day only in its two automatic modes.
        correction.Correcting = [](const TDevice& d) {
            const auto mode = dynamic_cast<const TGranElectro&>(d).FAutoCorrectTimeMode;
            // Both modes are named instead of testing for "not cmNone": a meter stored with the
            // set-once mode would otherwise open the clock fields.
            return mode == TGranElectro::cmdCorrect || mode == TGranElectro::cmSynch;
        };
        std::vector<TFieldRow> lead;
        // The mode list is handed over as a leading row. It does here what the on/off check box
        // does for the CE303, and Correcting above tells when the clock is open.
        lead.push_back(std::move(mode));
        for (TFieldRow& row : TimeCorrectionFields(correction, std::move(lead)))
            t.Fields.push_back(std::move(row));
        return t;
    }();
    return table;
}

// The callbacks keep the pointer, so it must not be null and the flag must outlive the table and
// every copy of it.
TDeviceFormTable UspdFormTable(bool* usePassword) {
    constexpr const char* other = "OtherTabSheet";
    constexpr const char* dateTime = "DateTimeGroupBox";
    TDeviceFormTable t;
    t.Caption = ElectricMeterFormTexts::UspdCaption;
    // Here the page of other settings comes before the link page, unlike in the tables above.
    t.Pages = {{ElectricMeterFormTablesDevicePage, DeviceFormTablesTexts::DevicePage},
               {other, ElectricMeterFormTexts::OtherPage},
               {ElectricMeterFormTablesLinkPage, DeviceFormTablesTexts::LinkPage},
               {"MQTT", DeviceFormTablesTexts::MQTTPage, true}};
    t.Fields = ElectricMeterFormTablesDeviceRows(
        ElectricMeterFormTablesNumber(ElectricMeterFormTablesDevicePage, "IDEdit",
                                      ElectricMeterFormTexts::NetAddress, "id"),
        "EnablePollCheckBox");
    TFieldRow password = MeterPassword(ElectricMeterFormTablesDevicePage, "psw");
    // Asks the flag and not the device. Just after the box is checked the stored password is still
    // empty, and a test of FPassword would keep the edit closed so that nothing could be typed.
    password.Enabled = [usePassword](const TDevice&) { return *usePassword; };
    t.Fields.push_back(std::move(password));
    TFieldRow use =
        ElectricMeterFormTablesField(ElectricMeterFormTablesDevicePage, ElectricMeterFormNames::UsePassword,
                                     fkCheck, ElectricMeterFormTexts::UsePassword, nullptr);
    // Shown checked exactly when a password is stored; unchecked, the meter is asked without one.
    use.Binding.Get = [usePassword](const TDevice& d) {
        *usePassword = !dynamic_cast<const TUPIDevice&>(d).FPassword.empty();
        // Loading the box also sets the flag the password row reads. Run again between checking
        // the box and typing a password, it would find FPassword empty and turn the flag off.
        return TSettingValue(*usePassword);
    };
    use.Binding.Set = [usePassword](TDevice& d, const TSettingValue& v) {
        *usePassword = std::get<bool>(v);
        // Checking changes only the flag; the device gets a password when one is typed.
        if (!*usePassword) dynamic_cast<TUPIDevice&>(d).FPassword.clear();
    };
    t.Fields.push_back(std::move(use));
    t.Fields.push_back(ElectricMeterFormTablesField(other, dateTime, fkGroupBox,
                                                    ElectricMeterFormTexts::DateTimeBox, nullptr));
    t.Fields.push_back(
        InBox(ElectricMeterFormTablesNumber(other, "DateTimePeriodEdit",
                                            ElectricMeterFormTexts::DateTimePeriod, "dtperiod"),
              dateTime));
    ElectricMeterFormTablesAddLinkRows(t.Fields);
    return t;
}

}  // namespace orvik
