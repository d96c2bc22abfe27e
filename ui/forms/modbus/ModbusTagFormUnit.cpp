/*
 * Edits one Modbus tag. A static table describes the plain rows, and the constructor adds those a
 * table row can't express: the data type, the read and write addresses with their lock and hex
 * switch, and the bit range on one line. An accepted change goes into the tag at once; after a new
 * type, space or first bit the tag is refitted or its address reformatted, and the controls that
 * depend on it are filled again. Typed addresses pass through ReadAddress, whose refusal text is
 * marked on the edit. While the addresses are not split, the write address follows the read one.
 */
#include "ui/forms/modbus/ModbusTagFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/printf.h>

#include "drivers/modbus/ModbusRegister.h"
#include "foundation/Exceptions.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/common/FormPages.h"
#include "ui/forms/common/TagFormParts.h"

namespace orvik {

using forms::Q;

namespace {
// Bits of a 16-bit register are numbered 0 to 15.
constexpr int LastBit = 15;
// Modbus carries a register address in 16 bits, so 65535 is the highest one.
constexpr std::uint32_t MaxRegister = 0xFFFF;

// The table's rows and the constructor's FindContainer call both use this name, so they must agree
// on it.
constexpr const char* ModbusSettingsPage = "SettingsSheet";

// The widget starts without a parent and is owned by nobody until a layout or row insertion takes
// it in.
template <class W>
W* ModbusTagFormNamed(const char* name) {
    auto* widget = new W;
    widget->setObjectName(name);
    return widget;
}

// The cast is unchecked: it holds because this form is registered for Modbus device types only and
// PrimaryInit creates a TModbusRegister.
const TModbusRegister& ModbusTagOf(const TTag& tag) {
    return static_cast<const TModbusRegister&>(tag);
}

// Picking out a bit range makes sense for a Word only; for other types the switch is disabled.
bool ModbusBitsOffered(const TTag& tag) {
    return ModbusTagOf(tag).GetVarType() == varWord;
}

// Also asks for the type, since FEnableBits may still be set after the tag has stopped being a
// Word.
bool ModbusBitsUsed(const TTag& tag) {
    return ModbusBitsOffered(tag) && ModbusTagOf(tag).FEnableBits;
}

// Caption and stored value are the same number, so bit 7 shows as "7" and is stored as 7.
TFieldChoice ModbusBitChoice(int bit) {
    return {std::to_string(bit), std::int64_t{bit}, {}};
}

// The part the Modbus rows share; the caller then adds choices, rules and enabling. The key names
// the tag setting the row is bound to, and a null caption is allowed, as the first bit's row
// shows.
TTagFieldRow ModbusTagRow(const char* name, TFieldKind kind, const char* caption, const char* key) {
    TTagFieldRow row;
    row.Page = ModbusSettingsPage;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Binding.Key = key;
    row.Apply = TApplyMode::amImmediate;
    return row;
}

// The padlock drawn closed or with its shackle open.
QPixmap LockPicture(bool open, const QColor& colour) {
    // A 20 by 20 picture, the same size as the button's icon size, so it is shown unscaled.
    QPixmap picture(20, 20);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2));
    QPainterPath shackle;
    // Closed, the legs stand at x 6 and 14, over the body that spans 3 to 16. Open, they move to
    // 11 and 17, so the right one hangs beyond the body.
    const qreal left = open ? 11 : 6, right = open ? 17 : 14;
    shackle.moveTo(left, 10);
    shackle.lineTo(left, 6);
    // The arc's box is 8 high from y 2, so its middle is y 6, where the left leg ends. Starting at
    // 180 degrees and sweeping -180 goes over the top to the right side.
    shackle.arcTo(left, 2, right - left, 8, 180, -180);
    // The body's top is at y 10: the closed leg reaches it, the open one stops at 7 and leaves a
    // gap.
    shackle.lineTo(right, open ? 7 : 10);
    painter.drawPath(shackle);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(3, 10, 13, 8), 1.5, 1.5);
    return picture;
}

// Qt picks the On picture for a checked button, so the open lock stands for split addresses and
// the closed one for a shared address.
QIcon LockIcon(const QColor& colour) {
    QIcon icon;
    icon.addPixmap(LockPicture(false, colour), QIcon::Normal, QIcon::Off);
    icon.addPixmap(LockPicture(true, colour), QIcon::Normal, QIcon::On);
    return icon;
}

// The register part of an address text as a number, when it is one in the base at all; a number
// wider than 32 bits counts as the widest.
std::optional<std::uint64_t> RegisterNumber(std::string_view text, bool hex) {
    // An empty text is no number rather than 0, so it is left for StringToAddr to judge.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        // Clamping at every digit keeps the next step within 64 bits however long the text is. Hex
        // "1F" gives 1, then 1 * 16 + 15 = 31; decimal "99999999999" stays at 4294967295, which is
        // still above any register limit.
        value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<unsigned>(digit), UINT32_MAX);
    }
    return value;
}
}  // namespace

// Built once, on the first call, and shared by every form of this kind. What depends on the tag is
// therefore given as functions of the tag and not as fixed values.
const TTagFormTable& ModbusTagFormTable() {
    static const TTagFormTable table = [] {
        using namespace ModbusTagFormTexts;
        const char* page = ModbusSettingsPage;
        TTagFormTable t;
        t.Caption = TagFormTexts::Caption;
        t.Pages = {
            {page, SettingsPage}, {"ScaleSheet", ScalePage, false, true}, {"MQTTSheet", MQTTPage, true}};

        // A Bool reads any of the four spaces; other types the registers.
        TTagFieldRow space = ModbusTagRow("TagSpaceBox", TFieldKind::fkCombo, SpaceLabel, "space");
        // The Bool list stores the index as the space, so the order of BoolSpaces has to follow
        // the numeric values of the space enumeration. The two register choices name their values
        // outright.
        space.ChoicesOnShow = [](const TTag& tag) {
            std::vector<TFieldChoice> choices;
            if (ModbusTagOf(tag).GetVarType() == varBoolean) {
                for (std::size_t i = 0; i < BoolSpaces.size(); ++i)
                    choices.push_back({BoolSpaces[i], static_cast<std::int64_t>(i), {}});
            } else {
                choices = {{RegisterSpaces[0], std::int64_t{static_cast<int>(msRHR)}, {}},
                           {RegisterSpaces[1], std::int64_t{static_cast<int>(msRIR)}, {}}};
            }
            return choices;
        };
        // The count the type gives is shown; a string's typed one goes through the setting's range.
        TTagFieldRow size = ModbusTagRow("TagDataSizeEdit", TFieldKind::fkInteger, SizeLabel, "size");
        size.Rule = TFieldRule::NonNegative();
        size.Binding.Get = [](const TTag& tag) {
            return TSettingValue(std::int64_t{ModbusTagOf(tag).GetRegsCount()});
        };
        // For other types the count follows from the type, so there is nothing to type.
        size.Enabled = [](const TTag& tag) { return ModbusTagOf(tag).IsString(); };
        // Runs the count just stored through the setter, so that its range applies to a typed
        // value too.
        size.AfterChange = [](TTag& tag) {
            auto& reg = static_cast<TModbusRegister&>(tag);
            reg.SetRegsCount(reg.FRegsCount);
        };
        TTagFieldRow format = ModbusTagRow("TagDataFormatBox", TFieldKind::fkCombo, FormatLabel, "format");
        // Uses the same list as FitToType, so the format a fitted tag holds is always among the
        // choices.
        format.ChoicesOnShow = [](const TTag& tag) {
            std::vector<TFieldChoice> choices;
            for (TModbusFormat f : TModbusTagForm::FormatsOf(ModbusTagOf(tag)))
                choices.push_back(
                    {std::string(ModbusFormatDigits(f)), std::int64_t{static_cast<int>(f)}, {}});
            return choices;
        };
        TTagFieldRow bits = ModbusTagRow("EnableBitsBox", TFieldKind::fkCheck, EnableBits, "enbits");
        bits.Enabled = &ModbusBitsOffered;
        TTagFieldRow first = ModbusTagRow("BitsFromBox", TFieldKind::fkCombo, nullptr, "firstbit");
        for (int bit = 0; bit <= LastBit; ++bit) first.Choices.push_back(ModbusBitChoice(bit));
        first.Enabled = &ModbusBitsUsed;
        // The last bit is offered from the first one on.
        TTagFieldRow last = ModbusTagRow("BitsToBox", TFieldKind::fkCombo, BitsBetween, "lastbit");
        // With a first bit of 12 the list is 12, 13, 14 and 15. It has to be filled again whenever
        // the first bit changes, which FieldChanged does.
        last.ChoicesOnShow = [](const TTag& tag) {
            std::vector<TFieldChoice> choices;
            for (int bit = ModbusTagOf(tag).FFirstBit; bit <= LastBit; ++bit)
                choices.push_back(ModbusBitChoice(bit));
            return choices;
        };
        last.Enabled = &ModbusBitsUsed;
        // The constructor inserts its own rows at positions counted from this order: name 0,
        // description 1, then the space. Moving these rows means changing the numbers there.
        t.Fields = {TagRows::Name(page, NameLabel),
                    TagRows::Description(page, DescriptionLabel),
                    std::move(space),
                    std::move(size),
                    std::move(format),
                    std::move(bits),
                    std::move(first),
                    std::move(last),
                    TagRows::Access(page, "AccessComboBox", AccessLabel),
                    TagRows::OPCUpdate(page, OPCUpdate, OPCUpdateHint),
                    TagRows::PollOnce(page, PollOnce, PollOnceHint)};
        return t;
    }();
    return table;
}

TModbusTagForm::TModbusTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTableTagForm(owner, device, newTag, ModbusTagFormTable()) {
    setObjectName("ModbusTagForm");
    TagDataTypeBox = ModbusTagFormNamed<QComboBox>("TagDataTypeBox");
    for (const ModbusTagFormTexts::TDataTypeItem& item : ModbusTagFormTexts::DataTypes)
        TagDataTypeBox->addItem(Q(item.Caption));
    TagAddressEdit = ModbusTagFormNamed<QLineEdit>("TagAddressEdit");
    WriteAddrEdit = ModbusTagFormNamed<QLineEdit>("WriteAddrEdit");
    SplitAddresButton = ModbusTagFormNamed<QToolButton>("SplitAddresButton");
    SplitAddresButton->setCheckable(true);
    SplitAddresButton->setAutoRaise(true);
    SplitAddresButton->setIcon(LockIcon(palette().color(QPalette::WindowText)));
    SplitAddresButton->setIconSize(QSize(20, 20));
    HexAddCheckBox = ModbusTagFormNamed<QCheckBox>("HexAddCheckBox");
    HexAddCheckBox->setText(Q(ModbusTagFormTexts::Hex));

    // The lock before the write address, "HEX" after it.
    WriteAddressPanel = ModbusTagFormNamed<QWidget>("WriteAddressPanel");
    auto* line = new QHBoxLayout(WriteAddressPanel);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(SplitAddresButton);
    line->addWidget(WriteAddrEdit, 1);
    line->addWidget(HexAddCheckBox);
    // The type above the space it decides; the addresses below the space.
    QWidget& page = *FindContainer(ModbusSettingsPage);
    // Rows go in from the top down, so each number counts those already added: the type takes 2
    // and pushes the space to 3, and the addresses take 4 and 5. The labels are kept for
    // SetReadOnly, as the table doesn't know these rows.
    FLabels = {tagparts::InsertRow(page, 2, ModbusTagFormTexts::DataTypeLabel, TagDataTypeBox),
               tagparts::InsertRow(page, 4, ModbusTagFormTexts::AddressLabel, TagAddressEdit),
               tagparts::InsertRow(page, 5, ModbusTagFormTexts::WriteAddressLabel, WriteAddressPanel)};
    // The row's field is the panel, so the label's shortcut focus is pointed at the edit inside
    // it.
    FLabels.back()->setBuddy(WriteAddrEdit);
    // The significant bits on one line, as the switch's field: the first bit, "...", the last bit.
    auto* rows = static_cast<QFormLayout*>(page.layout());
    // The table has created these as separate rows; they are found by the object names given in
    // the table, so a renamed row breaks the lookup.
    auto* bits = page.findChild<QCheckBox*>("EnableBitsBox");
    auto* first = page.findChild<QComboBox*>("BitsFromBox");
    auto* last = page.findChild<QComboBox*>("BitsToBox");
    auto* between = page.findChild<QLabel*>("BitsToBoxLabel");
    between->setObjectName("BitsBetweenLabel");
    int bitsRow = 0;
    QFormLayout::ItemRole role;
    // The position is read before the rows are taken out, as it is lost afterwards. The other two
    // rows lie below it, so removing them doesn't shift it.
    rows->getWidgetPosition(bits, &bitsRow, &role);
    for (QWidget* moved : std::initializer_list<QWidget*>{bits, first, last}) {
        // takeRow removes the row but keeps its widgets, and hands over the layout items, which
        // the caller must delete. The label item is null for a row without a label; deleting null
        // does nothing.
        const QFormLayout::TakeRowResult taken = rows->takeRow(moved);
        delete taken.labelItem;
        delete taken.fieldItem;
    }
    BitsPanel = ModbusTagFormNamed<QWidget>("BitsPanel");
    auto* range = new QHBoxLayout(BitsPanel);
    range->setContentsMargins(0, 0, 0, 0);
    range->addWidget(first, 1);
    range->addWidget(between);
    range->addWidget(last, 1);
    rows->insertRow(bitsRow, bits, BitsPanel);
    forms::KeepRowsAtTop(&page);

    // Connected only after the type combo is filled: the first addItem moves the index from -1 to
    // 0 and would otherwise run DataTypeChange during construction.
    connect(TagDataTypeBox, &QComboBox::currentIndexChanged, this, &TModbusTagForm::DataTypeChange);
    connect(TagAddressEdit, &QLineEdit::textChanged, this, &TModbusTagForm::AddressChange);
    connect(WriteAddrEdit, &QLineEdit::textChanged, this, &TModbusTagForm::WriteAddressChange);
    connect(SplitAddresButton, &QToolButton::toggled, this, &TModbusTagForm::SplitClick);
    // Rewrites both edits from the tag in the new base, so text that was refused gives way to the
    // address the tag holds.
    connect(HexAddCheckBox, &QCheckBox::toggled, this, [this] { ShowAddress(); });
}

void TModbusTagForm::PrimaryInit() {
    SetTag(std::make_unique<TModbusRegister>());
}

TModbusRegister& TModbusTagForm::Register() const {
    return static_cast<TModbusRegister&>(GetTag());
}

// Several items can share one variable type, so a date is told apart by its Unix time flag and a
// string by its string type. A tag that matches no item gets OtherDataTypeItem.
int TModbusTagForm::DataTypeItemOf(const TModbusRegister& tag) {
    for (std::size_t i = 0; i < ModbusTagFormTexts::DataTypes.size(); ++i) {
        const ModbusTagFormTexts::TDataTypeItem& item = ModbusTagFormTexts::DataTypes[i];
        if (item.Type != tag.GetVarType()) continue;
        if (item.Type == varDate && item.UnixTime != tag.FUnixTime) continue;
        if (item.Type == varOleStr && item.StringType != tag.FStringType) continue;
        return static_cast<int>(i);
    }
    return ModbusTagFormTexts::OtherDataTypeItem;
}

std::vector<TModbusFormat> TModbusTagForm::FormatsOf(const TModbusRegister& tag) {
    // A string is ordered within a register whatever its length, so it counts as one register here
    // and gets the two-byte orders.
    switch (tag.IsString() ? 1 : tag.GetRegsCount()) {
        case 2:
            return {mf_0123, mf_1032, mf_2301, mf_3210};
        case 4:
            return {mf_01234567, mf_10325476, mf_23016745, mf_32107654,
                    mf_45670123, mf_54761032, mf_67452301, mf_76543210};
        default:
            return {mf_01, mf_10};
    }
}

// Brings the settings that depend on the type into the range their combos offer. It changes the
// tag itself, so it must run before the rows are filled.
void TModbusTagForm::FitToType(TModbusRegister& tag) {
    // Types other than Bool live in registers only: input registers are kept, any other space
    // becomes holding registers.
    if (tag.GetVarType() != varBoolean && tag.FSpaceType != msRIR) tag.FSpaceType = msRHR;
    const std::vector<TModbusFormat> formats = FormatsOf(tag);
    // A format that no longer fits is replaced by the second of the list: a tag going from one
    // register to two gets mf_1032.
    if (std::find(formats.begin(), formats.end(), tag.FDataFormat) == formats.end())
        tag.FDataFormat = formats[1];
    // The range can't be reversed: with first bit 8 and last bit 3, the last becomes 8.
    if (tag.FLastBit < tag.FFirstBit) tag.FLastBit = tag.FFirstBit;
}

// ---- showing ----

void TModbusTagForm::ShowSettings() {
    // The order matters: the tag is fitted before anything reads it, and the read address is shown
    // before SetSplitControls copies its text and mark to the write edit.
    FitToType(Register());
    {
        const forms::TQuietFill quiet{TagDataTypeBox};
        TagDataTypeBox->setCurrentIndex(DataTypeItemOf(Register()));
    }
    ShowAddress();
    SetSplitControls();
    TTableTagForm::ShowSettings();
}

void TModbusTagForm::ShowAddress() {
    // Filling the edits must not look like typing, or textChanged would parse the text back into
    // the tag.
    const forms::TQuietFill quiet{TagAddressEdit, WriteAddrEdit};
    const bool hex = HexAddCheckBox->isChecked();
    TagAddressEdit->setText(Q(Register().AddrToString(false, hex)));
    WriteAddrEdit->setText(Q(Register().AddrToString(true, hex)));
    MarkValid(*TagAddressEdit);
    MarkValid(*WriteAddrEdit);
}

void TModbusTagForm::SetSplitControls() {
    const forms::TQuietFill quiet{SplitAddresButton, WriteAddrEdit};
    TModbusRegister& tag = Register();
    SplitAddresButton->setChecked(tag.FSplitAddres);
    // Without a split the write address is overwritten in the tag as well as in the edit, so a
    // separate write address entered earlier is lost when the lock is closed.
    if (!tag.FSplitAddres) {
        tag.FWriteAddr = tag.FAddr;
        tag.FWriteBitAddr = tag.FBitAddr;
        WriteAddrEdit->setText(TagAddressEdit->text());
        // A refused read address stays marked in both edits.
        if (TagAddressEdit->toolTip().isEmpty())
            MarkValid(*WriteAddrEdit);
        else
            MarkInvalid(*WriteAddrEdit, TagAddressEdit->toolTip().toStdString());
    }
    EnableWriteAddress();
}

// Used after a type change. It calls the base ShowSettings and not this class's own, so the type
// combo the user has just set is left alone.
void TModbusTagForm::ShowTypeRows() {
    FitToType(Register());
    ShowAddress();
    TTableTagForm::ShowSettings();
}

void TModbusTagForm::EnableWriteAddress() {
    // A read-only form has the edit disabled already, and this must not enable it again.
    if (GetReadOnly()) return;
    WriteAddrEdit->setEnabled(Register().FSplitAddres);
}

void TModbusTagForm::SetReadOnly(bool readOnly) {
    // The base goes first, since EnableWriteAddress at the end asks GetReadOnly. That last call
    // also disables the write edit again when the form becomes editable but the addresses aren't
    // split.
    TTableTagForm::SetReadOnly(readOnly);
    for (QWidget* control :
         std::initializer_list<QWidget*>{TagDataTypeBox, TagAddressEdit, WriteAddressPanel, SplitAddresButton,
                                         WriteAddrEdit, HexAddCheckBox, BitsPanel})
        control->setEnabled(!readOnly);
    for (QLabel* label : FLabels) label->setEnabled(!readOnly);
    EnableWriteAddress();
}

// ---- handlers ----

std::string TModbusTagForm::ReadAddress(const QString& text, bool write) {
    TModbusRegister& tag = Register();
    const bool hex = HexAddCheckBox->isChecked();
    const std::string typed = text.toStdString();
    std::string_view number = typed;
    // A bit in a register is typed as register and bit: for "12.3" only "12" is checked here.
    // Without a dot find returns npos and the whole text is taken.
    if (tag.IsBitInRegister()) number = number.substr(0, number.find('.'));
    // Checked ahead of StringToAddr so that a number that is too big gets the range message: 70000
    // is refused with the limits 0 and 65535. Text that isn't a number passes on to StringToAddr,
    // whose exception becomes the refusal.
    if (const auto value = RegisterNumber(number, hex); value && *value > MaxRegister)
        return fmt::sprintf(FieldTableTexts::OutOfWidth, 0, static_cast<int>(MaxRegister));
    try {
        tag.StringToAddr(typed, write, hex);
    } catch (const Exception& e) {
        return e.Message();
    }
    // An empty text means the address was taken; both address handlers rely on that.
    return {};
}

void TModbusTagForm::DataTypeChange(int item) {
    // The combo reports -1 when nothing is selected, and that is no index into DataTypes.
    if (item < 0) return;
    TModbusRegister& tag = Register();
    const ModbusTagFormTexts::TDataTypeItem& type =
        ModbusTagFormTexts::DataTypes[static_cast<std::size_t>(item)];
    tag.FUnixTime = type.UnixTime;
    tag.FStringType = type.StringType;
    // Last: the scale panel follows the type through the tag's event.
    tag.SetVarType(type.Type);
    ShowTypeRows();
    RefillMQTTPanel();
}

// Handles only the table rows that other controls depend on; further rows need nothing here.
void TModbusTagForm::FieldChanged(const TTagFieldRow& row) {
    const std::string_view name = row.Name;
    if (name == "TagSpaceBox") {
        // A Bool in a register is addressed by register and bit.
        ShowAddress();
        // While the addresses are shared, this copies the newly formatted read address to the
        // write side.
        SetSplitControls();
    } else if (name == "BitsFromBox") {
        // The last bit is raised first, so that it is in the list the refill builds. Only that one
        // row is filled again.
        FitToType(Register());
        const TTagFormTable& table = GetTable();
        GetPanel().Fill([&](std::size_t i) { return std::string_view(table.Fields[i].Name) == "BitsToBox"; });
    }
}

void TModbusTagForm::AddressChange() {
    if (const std::string refusal = ReadAddress(TagAddressEdit->text(), false); !refusal.empty()) {
        MarkInvalid(*TagAddressEdit, refusal);
        // A refused address ends here, so it isn't carried over to the write address.
        return;
    }
    MarkValid(*TagAddressEdit);
    // With shared addresses each accepted keystroke is copied to the write address at once.
    if (!Register().FSplitAddres) SetSplitControls();
}

// Runs for typed text only, as the form's own fills of this edit are done quietly.
void TModbusTagForm::WriteAddressChange() {
    if (const std::string refusal = ReadAddress(WriteAddrEdit->text(), true); !refusal.empty())
        MarkInvalid(*WriteAddrEdit, refusal);
    else
        MarkValid(*WriteAddrEdit);
}

// Opening the lock leaves the write address equal to the read one as a starting point; closing it
// discards the separate one.
void TModbusTagForm::SplitClick(bool split) {
    Register().FSplitAddres = split;
    SetSplitControls();
}

void RegisterModbusTagForm() {
    // The static's initialiser runs once, so repeated calls don't add the creators again.
    static const bool registered = [] {
        for (TDeviceType type : {dtModbus, dtSPT40Modbus})
            TTagForm::AddFormCreator(type, TTagForm::FormCreator<TModbusTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
