/*
 * Builds the modal dialog that edits the configuration's channels, and the small one that asks for
 * a new channel's kind. LoadChannels clones the configuration's channels into FChannels, so edits
 * land on copies the form owns, and EditChannels hands them to ApplyChannels after OK. Row tables
 * describe the panels' fields, and a selection source ties the rows to the channels selected in
 * the list. A new selection goes through ShowSelection, which rebuilds the shared
 * FSelectedChannels before a panel is filled from it. A changed field goes the other way: through
 * the source into the channels, then through FieldChanged into the list's cells and their order.
 */
#include "ui/main/dialogs/ChannelsFormUnit.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <utility>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/EthernetServerChannel.h"
#include "channels/SNMPChannel.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "foundation/FormatsUnit.h"
#include "platform/SerialPortNames.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/base/Messages.h"
#include "ui/base/PasswordEdit.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/main/dialogs/ChannelsRules.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
using forms::MakeButton;
using forms::Q;
using TChannelFieldRow = TFieldRowOf<TChannel>;
using TChannelFormTable = TFormTableOf<TChannel>;

constexpr const char* OwnHintProperty = "orvikOwnHint";
constexpr int ColumnCount = 4;
constexpr int PanelMargin = 15;
// The column widths set in the constructor add up to 120 + 100 + 60 + 75 = 355, so this minimum
// leaves 8 pixels beyond them.
constexpr int MinListWidth = 363;
constexpr int EditWidth = 150;
constexpr int DescriptionHeight = 70;

// Empty until SetSerialPortsRoot is called. FillPortNames takes an empty root to mean the
// platform's own directory, platform::SysfsTtyClass.
std::string& SerialPortsRoot() {
    static std::string root;
    return root;
}

// The label's object name is built from the buddy's, so the buddy must have been named first. The
// buddy link is also what the constructor looks at when it lines up the caption column.
QLabel* MakeLabel(QWidget* buddy, const char* caption) {
    auto* label = new QLabel(Q(caption));
    label->setObjectName(buddy->objectName() + "Label");
    label->setBuddy(buddy);
    return label;
}

// AddChannel stores the channel's address as a number in the item of column 0. An item of another
// column holds no such data, so the conversion gives 0 and the result is null, as it is for a null
// item.
TChannel* ChannelOf(const QTableWidgetItem* item) {
    return item ? reinterpret_cast<TChannel*>(item->data(Qt::UserRole).value<quintptr>()) : nullptr;
}

// ---- where a row's setting lives ----

// The channel's line settings (the triple's object of its kind): time-out, delay, interval, the
// enable flags and the kind's own line settings.
TBoundObject ChannelsLine(TChannel& channel, void* /*selected*/) {
    // Table and object go together: the table tells how a key maps to a setting, the object holds
    // the values. A row therefore needs just a key, whatever the channel's kind.
    TChannelSettings& settings = channel.GetEditedSettings();
    return TBoundObject(settings.GetSettingsTable(), &settings);
}

// A kind's own line settings: a channel of another kind has none of them.
template <class Kind>
TBoundObject ChannelsKindLine(TChannel& channel, void* selected) {
    // The empty object is how a row says it has nothing in this channel: no setting is found for
    // its key, and Applicable leaves the channel out of a write.
    return dynamic_cast<Kind*>(&channel) ? ChannelsLine(channel, selected) : TBoundObject();
}

// A kind's settings kept in the channel itself (SNMP's).
template <class Kind>
TBoundObject ChannelsKindOwn(TChannel& channel, void* /*selected*/) {
    return dynamic_cast<Kind*>(&channel) ? OwnSettings(channel) : TBoundObject();
}

// The channel's getters take its settings lock, so a predicate over the shown channel reaches them
// through a channel it may lock.
TChannel& ChannelsLockable(const TChannel& channel) {
    // Dropping const is defined here because the dialog's channels are created as non-const
    // objects, by CloneSelf or NewChannelOfKind.
    return const_cast<TChannel&>(channel);
}

// ---- the rows ----

TChannelFieldRow ChannelsRow(const char* name, TFieldKind kind, const char* caption,
                             TFieldBindingOf<TChannel>::TScope scope, const char* key,
                             const char* hint = nullptr) {
    // Scope and key together choose the binding. Both given: the key is looked up in the object
    // the scope returns. A key without a scope, as in "description", is not tied to one of the
    // scopes above. Neither given: the row must bring its own Get and Set, as the IPv6 box does,
    // or hold no value, as the community group box.
    TChannelFieldRow row;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Hint = hint;
    // Every change goes to the selected channels at once; Cancel drops the copies.
    row.Apply = TApplyMode::amImmediate;
    row.Binding.Scope = scope;
    row.Binding.Key = key;
    return row;
}

// The hint is used twice, as the field's own hint and as an argument of its number rule. The upper
// bound defaults to MaxChannelNumber, and ChannelsPortRow narrows it to MaxChannelPort.
TChannelFieldRow ChannelsNumberRow(const char* name, const char* caption,
                                   TFieldBindingOf<TChannel>::TScope scope, const char* key, const char* hint,
                                   std::int64_t max = MaxChannelNumber) {
    TChannelFieldRow row = ChannelsRow(name, TFieldKind::fkInteger, caption, scope, key, hint);
    row.Rule = ChannelNumberRule(max, hint);
    return row;
}

// A port of a network kind: zero to 65535.
TChannelFieldRow ChannelsPortRow(const char* name, TFieldBindingOf<TChannel>::TScope scope, const char* key,
                                 const char* hint) {
    return ChannelsNumberRow(name, ChannelsFormTexts::Port, scope, key, hint, MaxChannelPort);
}

// The length of the item array is deduced, so lists of different sizes share this function. The
// last argument decides what a stored value outside the list shows: uvFirstItem falls back to the
// first item, while uvNoItem chooses none and leaves the fallback to FillPanel.
template <std::size_t N>
TChannelFieldRow ChannelsListRow(const char* name, const char* caption,
                                 TFieldBindingOf<TChannel>::TScope scope, const char* key,
                                 const std::array<TChannelItem, N>& items, TUnknownValue unknown) {
    TChannelFieldRow row = ChannelsRow(name, TFieldKind::fkCombo, caption, scope, key);
    for (const TChannelItem& item : items) row.Choices.push_back({item.Text, std::int64_t{item.Value}, {}});
    row.Unknown = unknown;
    return row;
}

// A TCP server's setting whose text the server checks as a whole (an address, a list of them, a cap).
// A cap is a number field whose value is a number, as its setting holds it: whoever reads the row's
// value by the setting's type takes it as one.
TChannelFieldRow ChannelsServerSettingRow(const char* name, const char* caption, const char* key,
                                          const char* hint) {
    // The field's kind follows the setting's declared type. A key that is not found gives null and
    // is treated as text.
    const TSettingRow* setting = TEthServerSettings::Settings().Find(key);
    const bool number = setting && setting->Type == TSettingType::stInt;
    TChannelFieldRow row = ChannelsRow(name, number ? TFieldKind::fkInteger : TFieldKind::fkText, caption,
                                       &ChannelsKindLine<TEthernetServerChannel>, key, hint);
    // The rule outlives this call and keeps the key as a bare pointer, so the key must be a string
    // literal or live as long as the row.
    row.Rule = TFieldRule::Checked([key, number](std::string_view text) {
        TRuleResult result;
        result.Message = TEthServerSettings::CheckText(key, text);
        if (!result.Message.empty()) return result;
        long long value = 0;
        // For an integer setting the text "25" becomes the number 25, and for a text setting it
        // stays "25". Text that passes the check but does not parse as a number is also kept as
        // text.
        result.Value = number && TryStrToInt64(text, value) ? TSettingValue(std::int64_t{value})
                                                            : TSettingValue(std::string(text));
        return result;
    });
    return row;
}

// The row names serve as keys too. FillPortNames looks up "ComPortBox" and FillPanel looks up
// "SpeedBox", so a row renamed here must be renamed there as well.
std::vector<TChannelFieldRow> ChannelsSerialRows() {
    using namespace ChannelsFormTexts;
    constexpr auto line = &ChannelsKindLine<TSerialChannel>;
    TChannelFieldRow port =
        ChannelsRow("ComPortBox", TFieldKind::fkCombo, ComPort, line, "port", ComPortHint);
    // Any typed name is the port; the machine's ports only offer names.
    port.Editable = true;
    return {
        port,
        // A rate the list lacks shows "9600" (see FillPanel) and stays until one is chosen.
        ChannelsListRow("SpeedBox", Speed, line, "baud", SpeedItems, TUnknownValue::uvNoItem),
        ChannelsListRow("ParityBox", Parity, line, "parity", ParityItems, TUnknownValue::uvFirstItem),
        ChannelsListRow("StopBitsBox", StopBits, line, "bits", StopBitsItems, TUnknownValue::uvFirstItem),
        ChannelsListRow("ByteSizeBox", ByteSize, line, "byte", ByteSizeItems, TUnknownValue::uvFirstItem),
        ChannelsListRow("DTRBox", DTR, line, "dtr", DTRItems, TUnknownValue::uvNoItem),
        ChannelsListRow("RTSBox", RTS, line, "rts", RTSItems, TUnknownValue::uvNoItem),
        ChannelsRow("CTSBox", TFieldKind::fkCheck, CTS, line, "cts"),
        ChannelsRow("DSRBox", TFieldKind::fkCheck, DSR, line, "dsr"),
        ChannelsRow("SerialCloseCheckBox", TFieldKind::fkCheck, SerialClose, line, "enabledisc"),
    };
}

std::vector<TChannelFieldRow> ChannelsClientRows() {
    using namespace ChannelsFormTexts;
    constexpr auto line = &ChannelsKindLine<TEthernetChannel>;
    // Checked means the channel does not keep to IPv4.
    TChannelFieldRow ipv6 = ChannelsRow("IPv6CheckBox", TFieldKind::fkCheck, IPv6, nullptr, nullptr);
    // The cast to a reference throws std::bad_cast for a channel of another kind. ShowSelection
    // fills this panel when all the selected channels are of the client kind, so the first of them
    // passes the cast.
    ipv6.Binding.Get = [](const TChannel& c) -> TSettingValue {
        return !dynamic_cast<TEthernetChannel&>(ChannelsLockable(c)).GetIPv4();
    };
    // A row without a key applies to whatever is selected (see Applicable), so the setter itself
    // has to skip channels of other kinds. That is why it casts a pointer and tests it.
    ipv6.Binding.Set = [](TChannel& c, const TSettingValue& v) {
        if (auto* client = dynamic_cast<TEthernetChannel*>(&c)) client->SetIPv4(!std::get<bool>(v));
    };
    // The whole 32-bit number: an inactivity time is checked against the time-out, not against the
    // stored setting's range.
    TChannelFieldRow inactive =
        ChannelsNumberRow("ClientInactiveTimeEdit", InactiveTime, nullptr, nullptr, InactiveTimeHint);
    inactive.Binding.Get = [](const TChannel& c) -> TSettingValue {
        return std::int64_t{dynamic_cast<TEthernetChannel&>(ChannelsLockable(c)).GetInactiveTime()};
    };
    inactive.Binding.Set = [](TChannel& c, const TSettingValue& v) {
        if (auto* client = dynamic_cast<TEthernetChannel*>(&c))
            client->SetInactiveTime(static_cast<std::uint32_t>(std::get<std::int64_t>(v)));
    };
    // This row has no key, so there is no stored setting to take a range from and it is given
    // here. The upper bound matters to the setter, which narrows the value to 32 bits: 4294967296
    // would turn into 0.
    inactive.Binding.Width = TFieldWidth{0, MaxChannelNumber};
    // An empty text means accepted. The value is measured against the time-out of the channel at
    // hand, so with several clients selected one may refuse a value that another takes.
    inactive.Accepts = [](const TChannel& c, const TSettingValue& v) -> std::string {
        if (InactivityAccepted(static_cast<std::uint32_t>(std::get<std::int64_t>(v)),
                               ChannelsLockable(c).GetTimeout()))
            return {};
        return ChannelsRulesTexts::InactivityTooShort;
    };
    return {
        ChannelsRow("IPEdit", TFieldKind::fkText, IPAddress, line, "host", IPAddressHint),
        ChannelsPortRow("PortEdit", line, "port", PortHint),
        ChannelsNumberRow("ReconnectEdit", Reconnect, line, "recperiod", ReconnectHint),
        ipv6,
        inactive,
        ChannelsRow("EthernetCloseCheckBox", TFieldKind::fkCheck, EthernetClose, line, "enabledisc"),
    };
}

// The last three rows leave the judging of their text to TEthServerSettings::CheckText, so the
// form holds no second copy of those rules.
std::vector<TChannelFieldRow> ChannelsServerRows() {
    using namespace ChannelsFormTexts;
    constexpr auto line = &ChannelsKindLine<TEthernetServerChannel>;
    return {
        ChannelsPortRow("ServerPortEdit", line, "port", PortHint),
        // No inactivity rule here: a server's clients are dropped by their own silence.
        ChannelsNumberRow("InactivePeriodEdit", InactiveTime, line, "inactivetime", InactiveTimeHint),
        ChannelsServerSettingRow("BindAddressEdit", BindAddress, "bindaddr", BindAddressHint),
        ChannelsServerSettingRow("AllowListEdit", AllowList, "allowlist", AllowListHint),
        ChannelsServerSettingRow("MaxClientsEdit", MaxClients, "maxclients", MaxClientsHint),
    };
}

// These values live in the SNMP channel itself, not in its line settings, hence the other scope.
// Its time-out, delay and interval still come from the timing panel through ChannelsLine.
std::vector<TChannelFieldRow> ChannelsSNMPRows() {
    using namespace ChannelsFormTexts;
    constexpr auto own = &ChannelsKindOwn<TSNMPChannel>;
    TChannelFieldRow read =
        ChannelsRow("CommunityReadEdit", TFieldKind::fkText, CommunityRead, own, SNMPKeys::ReadCommunity);
    // Box names the group box row that this field is placed in. That row stands before the two
    // fields in the list returned below.
    read.Box = "CommunityGroupBox";
    TChannelFieldRow write =
        ChannelsRow("CommunityWriteEdit", TFieldKind::fkText, CommunityWrite, own, SNMPKeys::WriteCommunity);
    write.Box = "CommunityGroupBox";
    // Version 3 signs in with a user and sends no community: the two are not used then.
    const auto communities = [](const TChannel& c) {
        // For a channel of another kind the cast gives null, and the test answers "enabled" before
        // the version is read.
        const auto* snmp = dynamic_cast<const TSNMPChannel*>(&c);
        return !snmp || snmp->FVersion != SNMP_V3;
    };
    read.Enabled = communities;
    write.Enabled = communities;
    return {
        ChannelsRow("IPEditSNMP", TFieldKind::fkText, IPAddress, own, SNMPKeys::Host),
        ChannelsPortRow("PortEditSNMP", own, SNMPKeys::Port, nullptr),
        ChannelsRow("CommunityGroupBox", TFieldKind::fkGroupBox, CommunityGroup, nullptr, nullptr),
        read,
        write,
        // A version the list lacks leaves the box as it was (see FillPanel).
        ChannelsListRow("SNMPProtocolBox", Protocol, own, SNMPKeys::Version, SNMPProtocolItems,
                        TUnknownValue::uvNoItem),
        ChannelsListRow("SNMPCryptTypeBox", CryptType, own, SNMPKeys::AtrLevel, SNMPCryptTypeItems,
                        TUnknownValue::uvNoItem),
        ChannelsRow("SNMPUserEdit", TFieldKind::fkText, User, own, SNMPKeys::User),
        ChannelsRow("SNMPPasswordEdit", TFieldKind::fkPassword, Password, own, SNMPKeys::EncPassword),
        ChannelsListRow("SNMPAutorizationBox", Autorization, own, SNMPKeys::AtrType, SNMPAutorizationItems,
                        TUnknownValue::uvNoItem),
        ChannelsListRow("SNMPCryptBox", Crypt, own, SNMPKeys::PrivType, SNMPCryptItems,
                        TUnknownValue::uvNoItem),
        ChannelsRow("SNMPCryptPasswordEdit", TFieldKind::fkPassword, CryptPassword, own,
                    SNMPKeys::EncCryptPassword),
    };
}

// The fields the SNMP panel shows for version 3 only.
constexpr const char* ChannelsVersion3Fields[] = {"SNMPCryptTypeBox", "SNMPUserEdit",
                                                  "SNMPPasswordEdit", "SNMPAutorizationBox",
                                                  "SNMPCryptBox",     "SNMPCryptPasswordEdit"};

// ChannelsLine does not ask for the channel's kind, so these rows also serve a mixed selection:
// with a serial channel and a client selected, a new delay is offered to both.
std::vector<TChannelFieldRow> ChannelsTimingRows() {
    using namespace ChannelsFormTexts;
    return {
        ChannelsNumberRow("TimeoutEdit", Timeout, &ChannelsLine, "timeout", TimeoutHint),
        ChannelsNumberRow("DelayEdit", Delay, &ChannelsLine, "delay", DelayHint),
        ChannelsNumberRow("IntervalEdit", Interval, &ChannelsLine, "interval", IntervalHint),
    };
}

std::vector<TChannelFieldRow> ChannelsCommonRows() {
    using namespace ChannelsFormTexts;
    TChannelFieldRow devices =
        ChannelsRow("EnableDevicesBox", TFieldKind::fkCheck, EnableDevices, &ChannelsLine, "enable_poll");
    // Without OPC access the box is greyed, because the rule below has switched polling on and it
    // must stay on.
    devices.Enabled = [](const TChannel& c) { return c.GetEnableOPC(); };
    TChannelFieldRow opc = ChannelsRow("EnableOPCBox", TFieldKind::fkCheck, EnableOPC, nullptr, "enableopc");
    // Without OPC access a channel's devices must be polled, or it would serve nothing.
    opc.AfterChange = [](TChannel& c) {
        if (!c.GetEnableOPC()) c.SetEnableDevices(true);
    };
    return {devices, opc,
            ChannelsRow("DescriptionMemo", TFieldKind::fkMemo, Description, nullptr, "description")};
}

// A panel's table, made once from the rows its function lists: the panel keeps the rows.
template <std::vector<TChannelFieldRow> (*Rows)()>
const TChannelFormTable& ChannelsTable() {
    // Each row function gets its own instance of this template and with it one table that lives
    // until the program ends. BuildPanel and the selection source keep references into the table,
    // so it must not be returned as a copy.
    static const TChannelFormTable table = [] {
        TChannelFormTable t;
        t.Fields = Rows();
        return t;
    }();
    return table;
}

// The rows of one panel over the dialog's selection: shown from its first channel, and a change
// checked against and written to every selected channel the row applies to (a channel of another
// kind, which lacks the row's setting, is left alone).
class TChannelsSelectionSource final : public TFieldSource {
public:
    TChannelsSelectionSource(const std::vector<TChannelFieldRow>& rows,
                             const std::vector<TChannel*>& selected)
        : FRows(rows), FSelected(selected) {}

    std::size_t Size() const override { return FRows.size(); }
    const TFieldLook& Look(std::size_t i) const override { return FRows[i]; }
    // With nothing selected there is no value to show. With several channels selected the first
    // one's value is shown and differences between them are not marked.
    std::optional<TSettingValue> Read(std::size_t i) override {
        TChannel* first = First();
        return first ? ReadField(FRows[i], *first, nullptr) : std::nullopt;
    }
    std::string Write(std::size_t i, const TSettingValue& value) override {
        // A channel that refuses the value keeps its own; the others take it.
        std::string refusal;
        for (TChannel* channel : Applicable(i)) {
            // The row's own check runs before the setting's. If it gives a reason, WriteField is
            // not called for this channel.
            std::string reason = FRows[i].Accepts ? FRows[i].Accepts(*channel, value) : std::string();
            if (reason.empty()) reason = WriteField(FRows[i], *channel, nullptr, value);
            // The last reason met is the one returned. With three channels of which the second
            // refuses, the first and third hold the new value and the caller gets the second's
            // reason.
            if (!reason.empty()) refusal = std::move(reason);
        }
        return refusal;
    }
    const TSettingRow* Setting(std::size_t i) override {
        TChannel* first = First();
        return first ? FindBoundSetting(FRows[i], *first, nullptr).Row : nullptr;
    }
    std::optional<TFieldWidth> Width(std::size_t i) const override { return FRows[i].Binding.Width; }
    bool ChoosesOnShow(std::size_t i) const override { return static_cast<bool>(FRows[i].ChoicesOnShow); }
    // Call this for a row whose ChoosesOnShow is true and while a channel is selected: both the
    // row's function and the first channel are used without a test.
    std::vector<TFieldChoice> ChoicesOnShow(std::size_t i) override {
        return FRows[i].ChoicesOnShow(*First());
    }
    // A row without a condition counts as enabled, and so does a row while nothing is selected.
    bool Enabled(std::size_t i) override {
        TChannel* first = First();
        return !FRows[i].Enabled || !first || FRows[i].Enabled(*first);
    }
    // No value means that the row has no condition of its own for being shown. The SNMP rows for
    // version 3 are of this sort, as ShowSNMPVersion3 shows and hides them.
    std::optional<bool> Visible(std::size_t i) override {
        TChannel* first = First();
        if (!FRows[i].Visible || !first) return std::nullopt;
        return FRows[i].Visible(*first);
    }
    // Refused only when no selected channel takes the value; Write keeps it from those that refuse.
    std::string Accepts(std::size_t i, const TSettingValue& value) override {
        if (!FRows[i].Accepts) return {};
        std::string refusal;
        for (TChannel* channel : Applicable(i)) {
            // One channel that takes the value ends the search with an empty text. If the row
            // applies to no selected channel the loop does not run, and the value counts as
            // accepted too.
            refusal = FRows[i].Accepts(*channel, value);
            if (refusal.empty()) return {};
        }
        return refusal;
    }
    // The hook runs on the channels the row applies to, including one that has just refused the
    // value. It must therefore go by the channel's present state, not assume the new value, as the
    // OPC row's hook does.
    void AfterChange(std::size_t i) override {
        if (!FRows[i].AfterChange) return;
        for (TChannel* channel : Applicable(i)) FRows[i].AfterChange(*channel);
    }

private:
    TChannel* First() const { return FSelected.empty() ? nullptr : FSelected.front(); }
    // A row with a key applies where the channel has that setting. A row without one applies to
    // each selected channel, so its own functions must cope with other kinds.
    std::vector<TChannel*> Applicable(std::size_t i) const {
        std::vector<TChannel*> channels;
        for (TChannel* channel : FSelected)
            if (!FRows[i].Binding.Key || FindBoundSetting(FRows[i], *channel, nullptr).Row)
                channels.push_back(channel);
        return channels;
    }

    const std::vector<TChannelFieldRow>& FRows;
    // A reference to the form's own vector, not a copy: RebuildSelection changes that vector in
    // place, and the panels see the new selection without being told. It must outlive the source,
    // and its channels must be alive whenever a method here is called.
    const std::vector<TChannel*>& FSelected;
};

// A name that no row has gives Size(), one past the last valid index.
std::size_t ChannelsRowIndex(const TTablePanel& panel, std::string_view name) {
    const TFieldSource& source = panel.GetSource();
    for (std::size_t i = 0; i < source.Size(); ++i)
        if (name == source.Look(i).Name) return i;
    return source.Size();
}

// The name must be that of an existing row, since the control is dereferenced at once. Callers
// cast the result to the widget of the row's field kind, such as QComboBox for a list row, so
// changing a row's kind means checking those casts.
QWidget& ChannelsControl(const TTablePanel& panel, std::string_view name) {
    return *panel.GetControl(ChannelsRowIndex(panel, name));
}
}  // namespace

// ---- the kind dialog ----

TCreateChannelForm::TCreateChannelForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("CreateChannelForm");
    setWindowTitle(Q(ChannelsFormTexts::CreateCaption));
    SetFixedBorder(true);
    FKind = new QComboBox;
    FKind->setObjectName("ChannelTypeBox");
    // The order of these items carries meaning: GetKind returns the position in the list, and
    // NewChannel passes that number to NewChannelOfKind.
    for (const char* kind : ChannelKindItems) FKind->addItem(Q(kind));
    FKind->setCurrentIndex(0);
    FKind->setMinimumWidth(EditWidth);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(MakeLabel(FKind, ChannelsFormTexts::ChannelType));
    layout->addWidget(FKind);
    layout->addSpacing(8);
    layout->addLayout(forms::MakeOkCancelRow(*this, "OkButton", ChannelsFormTexts::Ok, "CancelButton",
                                             ChannelsFormTexts::Cancel));
}

int TCreateChannelForm::GetKind() const {
    return FKind->currentIndex();
}

// A cell remembers its column because the comparison of two texts depends on which column they
// stand in.
TChannelCell::TChannelCell(int column, const std::string& text)
    : QTableWidgetItem(Q(text)), FColumn(column) {}

// Qt calls this operator while it sorts the table. Equal cells compare as 0 and give false both
// ways round, which a sort needs from its ordering.
bool TChannelCell::operator<(const QTableWidgetItem& other) const {
    return CompareChannelCells(FColumn, text().toStdString(), other.text().toStdString()) < 0;
}

// ---- the channels dialog ----

void TChannelsForm::SetSerialPortsRoot(const std::string& root) {
    // Takes effect at the next LoadChannels, which reads the port names again.
    SerialPortsRoot() = root;
}

TChannelsForm::TChannelsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("ChannelsForm");
    setWindowTitle(Q(ChannelsFormTexts::Caption));

    FList = new QTableWidget(0, ColumnCount);
    FList->setObjectName("ChannelsView");
    FList->setHorizontalHeaderLabels({Q(ChannelsFormTexts::NameColumn), Q(ChannelsFormTexts::AddressColumn),
                                      Q(ChannelsFormTexts::PortColumn), Q(ChannelsFormTexts::TypeColumn)});
    FList->setColumnWidth(0, 120);
    FList->setColumnWidth(1, 100);
    FList->setColumnWidth(2, 60);
    FList->setColumnWidth(3, 75);
    FList->verticalHeader()->hide();
    FList->verticalHeader()->setDefaultSectionSize(FList->fontMetrics().height() + 6);
    FList->setShowGrid(true);
    FList->setWordWrap(false);
    FList->setSelectionBehavior(QAbstractItemView::SelectRows);
    FList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    FList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FList->horizontalHeader()->setSectionsClickable(true);
    FList->horizontalHeader()->setHighlightSections(false);
    FList->horizontalHeader()->setStretchLastSection(true);
    FList->setMinimumWidth(MinListWidth);
    // The filter catches the Delete key on the list alone, so that the same key in a text field
    // still edits text.
    FList->installEventFilter(this);
    connect(FList, &QTableWidget::itemSelectionChanged, this, [this] { ShowSelection(); });
    connect(FList->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        FEditColIndex = column;
        // The direction flips on each click, whichever column was sorted before. After an
        // ascending sort by name, a click on the type column sorts by type in descending order.
        FDescOrder = !FDescOrder;
        Sort();
    });

    FPopup = new QMenu(this);
    FPopup->setObjectName("ChannelsPopupMenu");
    QAction* duplicate = FPopup->addAction(Q(ChannelsFormTexts::Duplicate));
    duplicate->setObjectName("DublicateMenuItem");
    duplicate->setShortcut(QKeySequence(Q(ChannelsFormTexts::DuplicateShortcut)));
    duplicate->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // A shortcut of this context works while a widget that holds the action, or a child of it, has
    // the focus. Adding the action to the list ties the keys to the list, so pressing them in a
    // settings field does not duplicate a channel.
    FList->addAction(duplicate);
    FPopup->addSeparator();
    QAction* remove = FPopup->addAction(Q(ChannelsFormTexts::Delete));
    remove->setObjectName("DeleteMenuItem");
    connect(duplicate, &QAction::triggered, this, [this] { DuplicateChannel(); });
    connect(remove, &QAction::triggered, this, [this] { DeleteChannels(); });
    // For a scroll area such as this table the signal's position is in the viewport's coordinates,
    // so the viewport does the mapping. Mapping from the list itself would be off by the height of
    // the header.
    FList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(FList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { FPopup->popup(FList->viewport()->mapToGlobal(at)); });

    QPushButton* add = MakeButton("AddButton", ChannelsFormTexts::Add);
    QPushButton* deleteButton = MakeButton("DeleteButton", ChannelsFormTexts::Delete);
    QPushButton* duplicateButton = MakeButton("DublicateButton", ChannelsFormTexts::Duplicate);
    connect(add, &QPushButton::clicked, this, [this] { NewChannel(); });
    connect(deleteButton, &QPushButton::clicked, this, [this] { DeleteChannels(); });
    connect(duplicateButton, &QPushButton::clicked, this, [this] { DuplicateChannel(); });
    // EnableListCommands greys these as a group. The Add button is left out, since it needs no
    // selection.
    FSelectionItems = {duplicate, remove};
    FSelectionButtons = {deleteButton, duplicateButton};
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(add);
    listButtons->addWidget(deleteButton);
    listButtons->addWidget(duplicateButton);
    listButtons->addStretch(1);
    auto* left = new QVBoxLayout;
    left->addWidget(FList, 1);
    left->addLayout(listButtons);

    // The settings area: the name, the panel of the selection's kind, the timing and the common boxes.
    FSettingsArea = new QWidget;
    FSettingsArea->setObjectName("SettingsPanel");
    FNameEdit = new QLineEdit;
    FNameEdit->setObjectName("NameEdit");
    FNameEdit->setMinimumWidth(2 * EditWidth);
    FNameEdit->setProperty(OwnHintProperty, Q(ChannelsRulesTexts::NameHint));
    FNameEdit->setToolTip(Q(ChannelsRulesTexts::NameHint));
    connect(FNameEdit, &QLineEdit::textChanged, this, [this](const QString& text) { NameChanged(text); });
    FNameLabel = MakeLabel(FNameEdit, ChannelsFormTexts::Name);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(FNameLabel);
    nameRow->addWidget(FNameEdit, 1);

    // The panels are built once and later just shown, hidden and refilled. No channel is selected
    // yet, and the selection source answers that state with "no value".
    FSerialPanel = BuildPanel("SerialPanel", ChannelsTable<&ChannelsSerialRows>());
    FClientPanel = BuildPanel("EthernetPanel", ChannelsTable<&ChannelsClientRows>());
    FServerPanel = BuildPanel("EthernetServerPanel", ChannelsTable<&ChannelsServerRows>());
    FSNMPPanel = BuildPanel("SNMPPanel", ChannelsTable<&ChannelsSNMPRows>());
    FTimingPanel = BuildPanel("TimingPanel", ChannelsTable<&ChannelsTimingRows>());
    FCommonPanel = BuildPanel("CommonPanel", ChannelsTable<&ChannelsCommonRows>());
    for (const char* name : {"SNMPPasswordEdit", "SNMPCryptPasswordEdit"})
        ShowAsPassword(static_cast<QLineEdit&>(ChannelsControl(*FSNMPPanel, name)));
    ChannelsControl(*FCommonPanel, "DescriptionMemo").setFixedHeight(DescriptionHeight);
    // The description stands under its caption, across the area.
    static_cast<QFormLayout*>(FCommonPanel->layout())->setRowWrapPolicy(QFormLayout::WrapAllRows);
    auto* panels = new QVBoxLayout;
    // Between two panels the same gap as between two rows of one panel.
    panels->setSpacing(static_cast<QFormLayout*>(FTimingPanel->layout())->verticalSpacing());
    for (QWidget* panel : {FSerialPanel, FClientPanel, FServerPanel, FSNMPPanel, FTimingPanel, FCommonPanel})
        panels->addWidget(panel);

    auto* area = new QVBoxLayout(FSettingsArea);
    area->setContentsMargins(PanelMargin, 0, PanelMargin, 0);
    area->addLayout(nameRow);
    area->addLayout(panels);
    area->addStretch(1);
    // One caption column for the name, the panels and the timing, so that their fields line up.
    QLabel* description = FCommonPanel->findChild<QLabel*>("DescriptionMemoLabel");
    std::vector<QLabel*> captions;
    int captionWidth = 0;
    for (QLabel* label : FSettingsArea->findChildren<QLabel*>()) {
        // Left out are labels without a field, the description's caption, which has a line of its
        // own, and captions inside a group box, whose inner form has its own column. For the rest
        // the widest decides: with 60, 95 and 80 pixels, all three get 95.
        if (!label->buddy() || label == description || qobject_cast<QGroupBox*>(label->parentWidget()))
            continue;
        captions.push_back(label);
        captionWidth = std::max(captionWidth, label->sizeHint().width());
    }
    for (QLabel* label : captions) label->setMinimumWidth(captionWidth);
    // The window keeps its height whichever panel shows: the area asks for the tallest one.
    int tallest = 0;
    // At most one of these four shows at a time. With height hints of 120, 150, 90 and 240 the
    // area reserves 240, so selecting another kind of channel does not make the window jump.
    for (QWidget* panel : {FSerialPanel, FClientPanel, FServerPanel, FSNMPPanel})
        tallest = std::max(tallest, panel->sizeHint().height());
    FSettingsArea->setMinimumHeight(FNameEdit->sizeHint().height() + tallest +
                                    FTimingPanel->sizeHint().height() + FCommonPanel->sizeHint().height() +
                                    3 * panels->spacing() + 3 * area->spacing());

    auto* body = new QHBoxLayout;
    body->addLayout(left);
    body->addWidget(FSettingsArea);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    // OK is the default: Enter in a field accepts, as in any dialog.
    layout->addLayout(forms::MakeOkCancelRow(*this, "OkButton", ChannelsFormTexts::Ok, "CancelButton",
                                             ChannelsFormTexts::Cancel));
    // The form starts in the state of an empty list: no settings shown, and the commands that need
    // a selection greyed.
    HideSettings();
    EnableListCommands();
}

TChannelsForm::~TChannelsForm() {
    // The form owns the channels in the list, both the clones and the new ones. The list is then
    // emptied, so that it holds no pointer to a deleted channel when its own turn to be destroyed
    // comes.
    for (std::size_t i = 0; i < FChannels.GetCount(); ++i) delete FChannels.GetChannel(static_cast<long>(i));
    FChannels.Clear();
}

TTablePanel* TChannelsForm::BuildPanel(const char* name, const TFormTableOf<TChannel>& table) {
    TTablePanel::TOptions options;
    // The table is captured by reference, which holds because ChannelsTable returns one that lives
    // as long as the program.
    options.OnFieldChanged = [this, &table](std::size_t row) { FieldChanged(table, row); };
    auto built = std::make_unique<TTablePanel>(
        nullptr, table, std::make_unique<TChannelsSelectionSource>(table.Fields, FSelectedChannels),
        std::move(options));
    TTablePanel* panel = built.get();
    panel->setObjectName(name);
    auto* form = static_cast<QFormLayout*>(panel->layout());
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    for (std::size_t i = 0; i < table.Fields.size(); ++i) {
        // Control i belongs to row i. The lookups by name rely on this same match between rows and
        // controls.
        QWidget* control = panel->GetControl(i);
        // A refusal's reason gives way to the control's own hint again.
        control->setProperty(OwnHintProperty, Q(table.Fields[i].Hint ? table.Fields[i].Hint : ""));
        // Check boxes and group boxes keep their natural width. The other controls get a common
        // minimum, so that their edges line up.
        if (table.Fields[i].Kind != TFieldKind::fkCheck && table.Fields[i].Kind != TFieldKind::fkGroupBox)
            control->setMinimumWidth(EditWidth);
        if (auto* box = qobject_cast<QGroupBox*>(control)) {
            auto* inner = static_cast<QFormLayout*>(box->layout());
            inner->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
            inner->setContentsMargins(8, 8, 8, 8);
        }
    }
    // The caller takes over the panel, which has no parent yet. The constructor puts it into the
    // settings area's layout, and from then on its Qt parent deletes it.
    return built.release();
}

// Runs after a panel's field has changed, for effects that reach beyond that field. Rows are told
// apart by name, so the names compared here must match those in the row tables.
void TChannelsForm::FieldChanged(const TFormTableOf<TChannel>& table, std::size_t row) {
    const std::string_view name = table.Fields[row].Name;
    if (name == "TimeoutEdit") {
        // A longer time-out may leave a client's inactivity time too short: marked, both kept.
        QWidget& inactivity = ChannelsControl(*FClientPanel, "ClientInactiveTimeEdit");
        // The field stands for the whole selection, so one client whose inactivity time has become
        // too short is enough to mark it.
        for (TChannel* channel : FSelectedChannels)
            if (auto* client = dynamic_cast<TEthernetChannel*>(channel);
                client && !InactivityAccepted(client->GetInactiveTime(), client->GetTimeout()))
                MarkInvalid(inactivity, ChannelsRulesTexts::InactivityTooShort);
    } else if (name == "EnableOPCBox") {
        // The devices box shows the polling a channel without OPC access was given.
        const std::size_t devices = ChannelsRowIndex(*FCommonPanel, "EnableDevicesBox");
        // The filter limits the refill to this one row, so the other fields keep what they show.
        FCommonPanel->Fill([devices](std::size_t i) { return i == devices; });
    } else if (name == "SNMPProtocolBox") {
        ShowSNMPVersion3();
    }
    // The list's cells are built from the channel's settings, so a changed address or port must
    // reach them, and may move the row in the sort order.
    RefreshSelectedRows();
}

void TChannelsForm::LoadChannels(const TChannelsList& channels) {
    // The port names come first: they are the items of the port box, and filling the panel for the
    // first channel supplies just its text.
    FillPortNames();
    HideSettings();
    for (std::size_t i = 0; i < channels.GetCount(); ++i) {
        // Editing works on a clone, so Cancel needs no undo. The clone comes back as a
        // TUniqueObject, and the cast down holds because a channel was cloned. Its ownership
        // passes through AddChannel to FChannels.
        std::unique_ptr<TUniqueObject> copy = channels.GetChannel(static_cast<long>(i))->CloneSelf(false);
        AddChannel(static_cast<TChannel*>(copy.release()));
    }
    // With no channels there is nothing to select, and the settings stay hidden.
    if (FList->rowCount() == 0) return;
    {
        // The selection is set quietly and shown by one explicit call after this block. Row 0 is
        // the first in the sort order, which need not be the first channel of the configuration.
        const forms::TQuietFill quiet{FList};
        FList->clearSelection();
        FList->selectRow(0);
    }
    ShowSelection();
}

void TChannelsForm::FillPortNames() {
    // The port box's items are the machine's ports; the panel fills only its text.
    auto& ports = static_cast<QComboBox&>(ChannelsControl(*FSerialPanel, "ComPortBox"));
    // Clearing and refilling the box changes its current text. Fields are applied at once, so such
    // a change must not pass for a choice made by the user and be written to the selected
    // channels.
    const forms::TQuietFill quiet{&ports};
    ports.clear();
    const std::string& root = SerialPortsRoot();
    // The names are kept in FMachinePorts too, because NewChannel hands them to NewChannelOfKind.
    FMachinePorts = platform::SerialPortNames(root.empty() ? platform::SysfsTtyClass : root);
    for (const std::string& name : FMachinePorts) ports.addItem(Q(name));
    if (ports.count() > 0) ports.setCurrentIndex(0);
}

// Takes over the channel and returns the item of column 0 in its row. Sorting may move the row
// from the end to another place, so a caller must ask the item for its row and not assume the last
// one. The list is left with nothing selected.
QTableWidgetItem* TChannelsForm::AddChannel(TChannel* channel) {
    FChannels.Add(channel);
    const forms::TQuietFill quiet{FList};
    const int row = FList->rowCount();
    FList->insertRow(row);
    // The cells of all columns must exist before SetRowTexts, which writes to each of them without
    // a test.
    for (int column = 0; column < ColumnCount; ++column)
        FList->setItem(row, column, new TChannelCell(column, {}));
    QTableWidgetItem* item = FList->item(row, 0);
    // This stored address is the one link from a row to its channel. It moves along with the item
    // when the list is sorted, so no table of row numbers is needed.
    item->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(channel)));
    SetRowTexts(row, *channel);
    FList->clearSelection();
    Sort();
    EnableListCommands();
    return item;
}

void TChannelsForm::SetRowTexts(int row, TChannel& channel) {
    const TChannelRow texts = ChannelRow(channel);
    FList->item(row, 0)->setText(Q(texts.Name));
    FList->item(row, 1)->setText(Q(texts.Address));
    FList->item(row, 2)->setText(Q(texts.Port));
    FList->item(row, 3)->setText(Q(texts.Type));
}

void TChannelsForm::RefreshSelectedRows() {
    // Rows are matched by channel, not by a remembered row number, because sorting moves them. The
    // sort waits until the loop is done: moving rows halfway could make it skip one or visit one
    // twice.
    for (int row = 0; row < FList->rowCount(); ++row) {
        TChannel* channel = ChannelOf(FList->item(row, 0));
        if (std::find(FSelectedChannels.begin(), FSelectedChannels.end(), channel) != FSelectedChannels.end())
            SetRowTexts(row, *channel);
    }
    Sort();
}

// The table's automatic sorting is not switched on, so a new text does not move its row until this
// method is called. Code that changes texts or adds rows has to call it afterwards.
void TChannelsForm::Sort() {
    const forms::TQuietFill quiet{FList};
    const Qt::SortOrder order = FDescOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    FList->sortItems(FEditColIndex, order);
    FList->horizontalHeader()->setSortIndicatorShown(true);
    FList->horizontalHeader()->setSortIndicator(FEditColIndex, order);
}

void TChannelsForm::HideSettings() {
    for (QWidget* widget : {static_cast<QWidget*>(FNameLabel), static_cast<QWidget*>(FNameEdit),
                            static_cast<QWidget*>(FSerialPanel), static_cast<QWidget*>(FClientPanel),
                            static_cast<QWidget*>(FServerPanel), static_cast<QWidget*>(FSNMPPanel),
                            static_cast<QWidget*>(FTimingPanel), static_cast<QWidget*>(FCommonPanel)})
        widget->hide();
}

// Takes the selection from the list, top to bottom, so the first selected channel depends on the
// sort order. That one is FSelectedChannel, whose values the panels show. Nothing selected leaves
// an empty vector and null pointers.
void TChannelsForm::RebuildSelection() {
    FSelectedChannels.clear();
    FSelectedChannel = nullptr;
    FSelectedItem = nullptr;
    for (int row = 0; row < FList->rowCount(); ++row) {
        QTableWidgetItem* item = FList->item(row, 0);
        if (!item->isSelected()) continue;
        FSelectedChannels.push_back(ChannelOf(item));
        if (!FSelectedItem) {
            FSelectedItem = item;
            FSelectedChannel = FSelectedChannels.back();
        }
    }
    // A name belongs to one channel, so it cannot be edited for several at once. The edit then
    // still shows the first channel's name, but disabled.
    FNameEdit->setEnabled(FSelectedChannels.size() == 1);
}

// Null stands for a kind that has no panel of its own. ShowSelection then shows just the name, the
// timing and the common fields.
TTablePanel* TChannelsForm::PanelOf(TChannelType kind) const {
    switch (kind) {
        case ctSerial:
            return FSerialPanel;
        case ctEthernet:
            return FClientPanel;
        case ctEthernetServer:
            return FServerPanel;
        case ctSNMP:
            return FSNMPPanel;
        default:
            return nullptr;
    }
}

// The order matters: everything is hidden first, then the selection is rebuilt, and then panels
// are shown and filled, since the fill reads its values through FSelectedChannels.
void TChannelsForm::ShowSelection() {
    HideSettings();
    RebuildSelection();
    EnableListCommands();
    if (!FSelectedChannel) return;
    FTimingPanel->show();
    FCommonPanel->show();
    const TChannelType kind = FSelectedChannel->GetChannelType();
    const bool oneKind = std::all_of(FSelectedChannels.begin(), FSelectedChannels.end(),
                                     [kind](TChannel* c) { return c->GetChannelType() == kind; });
    // Channels of several kinds share only the timing and the two boxes, shown as they last were.
    QWidget& description = ChannelsControl(*FCommonPanel, "DescriptionMemo");
    QWidget* descriptionLabel = FCommonPanel->findChild<QLabel*>("DescriptionMemoLabel");
    description.setVisible(oneKind);
    descriptionLabel->setVisible(oneKind);
    if (!oneKind) return;
    {
        // A text set here is not typing. If it reached NameChanged, showing a channel would write
        // its name back and sort the list again.
        const forms::TQuietFill quiet{FNameEdit};
        FNameEdit->setText(Q(FSelectedChannel->GetName()));
    }
    FNameLabel->show();
    FNameEdit->show();
    FillPanel(*FTimingPanel);
    FillPanel(*FCommonPanel);
    if (TTablePanel* panel = PanelOf(kind)) {
        panel->show();
        FillPanel(*panel);
    }
    // NameChanged has not run for this text, so the name just shown is checked here. A name that
    // is already refused is thus marked as soon as its channel is selected.
    CheckShownName();
}

void TChannelsForm::FillPanel(TTablePanel& panel) {
    // What a stored value none of the list's items holds shows: the speed list's "9600", and the
    // protocol list's item as it was.
    auto* protocol =
        &panel == FSNMPPanel ? &static_cast<QComboBox&>(ChannelsControl(panel, "SNMPProtocolBox")) : nullptr;
    // Read before the fill, because the fill may leave the box without a chosen item, and then the
    // earlier one could not be restored.
    const int protocolShown = protocol ? protocol->currentIndex() : -1;
    panel.Fill();
    panel.RefreshStates();
    // The items chosen below are for show. As changes they would be applied at once, and a rate or
    // version that the lists lack would be overwritten in the selected channels by merely looking
    // at them.
    const forms::TQuietFill quiet(panel);
    if (&panel == FSerialPanel) {
        auto& speed = static_cast<QComboBox&>(ChannelsControl(panel, "SpeedBox"));
        if (speed.currentIndex() < 0) speed.setCurrentIndex(SpeedIndex(0));
    }
    if (protocol) {
        if (protocol->currentIndex() < 0) protocol->setCurrentIndex(protocolShown);
        // The restored item does not go through FieldChanged, so the rows for version 3 are
        // brought into line here.
        ShowSNMPVersion3();
    }
}

// Goes by the item the box shows, not by the channel's stored version. The list must contain
// version 3, since its index is dereferenced without a test. Hiding a form row takes its caption
// along and closes the gap.
void TChannelsForm::ShowSNMPVersion3() {
    const auto& protocol = static_cast<const QComboBox&>(ChannelsControl(*FSNMPPanel, "SNMPProtocolBox"));
    const bool version3 = protocol.currentIndex() == *SNMPProtocolIndex(SNMPVersion3);
    auto* form = static_cast<QFormLayout*>(FSNMPPanel->layout());
    for (const char* name : ChannelsVersion3Fields)
        form->setRowVisible(&ChannelsControl(*FSNMPPanel, name), version3);
}

// Needs a selected channel. The old mark goes first, because it may belong to the channel shown
// before.
void TChannelsForm::CheckShownName() {
    MarkValid(*FNameEdit);
    FNameEdit->setToolTip(Q(ChannelsRulesTexts::NameHint));
    const std::string refusal =
        ChannelNameRefusal(FChannels, *FSelectedChannel, FNameEdit->text().toStdString());
    if (!refusal.empty()) MarkInvalid(*FNameEdit, refusal);
}

void TChannelsForm::NameChanged(const QString& text) {
    if (!FSelectedChannel) return;
    MarkValid(*FNameEdit);
    FNameEdit->setToolTip(Q(ChannelsRulesTexts::NameHint));
    const std::string name = text.toStdString();
    const std::string refusal = ChannelNameRefusal(FChannels, *FSelectedChannel, name);
    if (!refusal.empty()) {
        MarkInvalid(*FNameEdit, refusal);
        // The refused text stays in the edit for correction while the channel keeps the last name
        // that was accepted. If "A" is changed to "AB" and that is refused, the channel is still
        // "A", and selecting it again shows "A".
        return;
    }
    // This happens with each accepted keystroke, so the channel's row may move in the list while
    // its name is being typed.
    FSelectedChannel->SetName(name);
    RefreshSelectedRows();
}

void TChannelsForm::NewChannel() {
    TCreateChannelForm kindForm(this);
    {
        TRegisteredDialog registered(kindForm);
        if (registered.Exec() != QDialog::Accepted) return;
    }
    std::unique_ptr<TChannel> channel = NewChannelOfKind(kindForm.GetKind(), FMachinePorts);
    // Null means that no channel was made for this kind, and the list stays as it was.
    if (!channel) return;
    QTableWidgetItem* item = AddChannel(channel.release());
    {
        const forms::TQuietFill quiet{FList};
        // AddChannel has sorted the list, so the row is asked from the item. Selecting quietly
        // leaves the settings to the single ShowSelection call below.
        FList->selectRow(item->row());
    }
    ShowSelection();
}

void TChannelsForm::DuplicateChannel() {
    // The selection is read afresh from the list. However many rows are selected, the topmost one
    // is copied.
    RebuildSelection();
    if (!FSelectedChannel) return;
    std::unique_ptr<TUniqueObject> copy = FSelectedChannel->CloneSelf(true);
    auto* channel = static_cast<TChannel*>(copy.release());
    // The copy starts with an empty name, so two channels do not share the source's name.
    channel->SetName({});
    AddChannel(channel);
}

void TChannelsForm::DeleteChannels() {
    // Also the Delete key: with nothing selected there is nothing to ask about.
    if (FList->selectedItems().isEmpty()) return;
    if (Messages().Question(windowTitle().toStdString(), ChannelsFormTexts::DeleteQuestion) != TAnswer::Yes)
        return;
    {
        const forms::TQuietFill quiet{FList};
        // From the bottom up, because removing a row shifts the ones below it. With rows 1 and 2
        // selected, row 2 goes first and row 1 keeps its number; from the top down, old row 2
        // would slide into place 1 and be passed over.
        for (int row = FList->rowCount() - 1; row >= 0; --row) {
            QTableWidgetItem* item = FList->item(row, 0);
            if (!item->isSelected()) continue;
            TChannel* channel = ChannelOf(item);
            // The channel leaves the list before it is deleted, so FChannels holds no dangling
            // pointer. The row's stored address goes with the row.
            FChannels.Remove(channel);
            delete channel;
            FList->removeRow(row);
        }
    }
    // The vector still holds the addresses of deleted channels, and the panels read through it. It
    // is cleared by hand, since the rows were removed quietly and ShowSelection is not called
    // here.
    FSelectedChannels.clear();
    FSelectedChannel = nullptr;
    FSelectedItem = nullptr;
    HideSettings();
    EnableListCommands();
}

void TChannelsForm::EnableListCommands() {
    // Asks the list and not FSelectedChannels, which lags behind when the selection has been
    // changed quietly, as in AddChannel.
    const bool selected = !FList->selectedItems().isEmpty();
    for (QAction* item : FSelectionItems) item->setEnabled(selected);
    for (QPushButton* button : FSelectionButtons) button->setEnabled(selected);
}

bool TChannelsForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == FList && event->type() == QEvent::KeyRelease) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // A held key sends repeated releases marked as auto-repeat. Skipping them means that the
        // question comes once, when the key is really let go.
        if (key->key() == Qt::Key_Delete && !key->isAutoRepeat()) DeleteChannels();
    }
    return TModalForm::eventFilter(watched, event);
}

// ---- the command ----

bool EditChannels(QWidget* owner, const std::function<void()>& changed) {
    // Returns true when the edited channels were applied, and false without a configuration, on
    // Cancel, or while a run is going on. In those cases the configuration's channels are left
    // untouched.
    TConfiguration* config = Configuration();
    if (!config) return false;
    TChannelsForm form(owner);
    form.LoadChannels(config->GetChannels());
    {
        // The registration lasts as long as this block and so ends before the channels are
        // applied.
        TRegisteredDialog registered(form);
        // A run begun while the dialog was open keeps the channels it runs on.
        if (registered.Exec() != QDialog::Accepted || AppState().GetRunning()) return false;
    }
    // The form still owns its copies at this point and deletes them when the function returns, so
    // this call must come while the form is alive.
    ApplyChannels(form.Channels(), *config);
    if (changed) changed();
    return true;
}

void RegisterChannelsForm() {
    AddMainFormBinder("ChannelsFormUnit", [](TMainForm& form) {
        // Both lambdas hold the main form by reference, so the form must live as long as the
        // command stays bound. The result of EditChannels is not needed here, because applied
        // changes are reported through the callback.
        form.BindCommand(TMainCommand::Channels, [&form] {
            EditChannels(&form, [&form] {
                form.SetConfigChanged(true);
                form.ChannelsUpdated();
            });
        });
    });
}

}  // namespace orvik
