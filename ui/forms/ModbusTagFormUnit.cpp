/*
 * Edits one Modbus register tag. The tag is the single source of truth: handlers write a change
 * into it at once, and the Show and Set methods then refill the controls that depend on it. A new
 * data type has the widest effect, as the address text, register count, byte orders, register
 * spaces and bit range are all derived again. Refilling fires the same signals as the user does,
 * so it runs under a TQuiet guard that makes the handlers return early. The read address must be
 * shown before the split controls are set, because an unsplit write address is copied from it.
 */
#include "ui/forms/ModbusTagFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/printf.h>

#include "drivers/modbus/ModbusRegister.h"
#include "foundation/Exceptions.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/main/ServerSettingsRules.h"

namespace orvik {

using forms::Q;

namespace {
// Bits are numbered 0 to 15 within one 16-bit register.
constexpr int LastBit = 15;
// A Modbus address is 16 bits wide, so 65535 is the highest one.
constexpr std::uint32_t MaxRegister = 0xFFFF;

QWidget* ModbusTagFormPage(QTabWidget& pages, const char* name, const char* caption) {
    auto* page = new QWidget(&pages);
    page->setObjectName(name);
    pages.addTab(page, Q(caption));
    return page;
}

// The parent owns the widget and lets SetReadOnly find it among the page's children. The object
// name is set at once because AddField reads it to make the caption's label.
template <class W>
W* ModbusTagFormNamed(QWidget* parent, const char* name) {
    auto* widget = new W(parent);
    widget->setObjectName(name);
    return widget;
}

// A field with its caption above it, in the grid's cell (row, column) spanning span columns.
void AddField(QGridLayout& grid, int row, int column, const char* caption, QWidget* field, int span = 1) {
    // A field takes two grid rows, the caption in the given one and the control in the next.
    // Controls without a caption that stand beside it, such as the lock, therefore go to row + 1.
    grid.addWidget(forms::MakeLabel(field->objectName().toUtf8().constData(), caption, field), row, column, 1,
                   span);
    grid.addWidget(field, row + 1, column, 1, span);
}

// The padlock drawn closed or with its shackle open.
QPixmap LockPicture(bool open, const QColor& colour) {
    QPixmap picture(20, 20);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2));
    QPainterPath shackle;
    // Closed, the shackle spans 6 to 14 above a body that runs from 3 to 16. Open, it moves right
    // to 11 to 17 and its right leg ends at 7, clear of the body's top edge at 10.
    const qreal left = open ? 11 : 6, right = open ? 17 : 14;
    shackle.moveTo(left, 10);
    shackle.lineTo(left, 6);
    // The arc's box is 8 high from 2, so its middle lies at 6, where the left leg ends. It starts
    // at 180 degrees and sweeps back by 180, which leads over the top to the right leg.
    shackle.arcTo(left, 2, right - left, 8, 180, -180);
    shackle.lineTo(right, open ? 7 : 10);
    painter.drawPath(shackle);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(3, 10, 13, 8), 1.5, 1.5);
    return picture;
}

QIcon LockIcon(const QColor& colour) {
    QIcon icon;
    icon.addPixmap(LockPicture(false, colour), QIcon::Normal, QIcon::Off);
    // The On state is the checked button, and checked means split, so the open lock stands for two
    // separate addresses.
    icon.addPixmap(LockPicture(true, colour), QIcon::Normal, QIcon::On);
    return icon;
}

// The register part of an address text as a number, when it is one in the base at all; a number
// wider than 32 bits counts as the widest.
std::optional<std::uint64_t> RegisterNumber(std::string_view text, bool hex) {
    // An empty text is no number, and neither is one with a sign, a space or a digit outside the
    // base. "1A" in hex gives 1 * 16 + 10 = 26; in decimal it gives nothing.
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
        // Capping after each digit keeps the product small: at most 4294967295 * 16 + 15, far
        // inside 64 bits. However long the text is, the value cannot wrap round to one that looks
        // like a valid register.
        value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<unsigned>(digit), UINT32_MAX);
    }
    return value;
}
}  // namespace

// Handlers do nothing while the form fills its own controls.
class TModbusTagForm::TQuiet {
public:
    // Guards nest, as when ShowSettings calls ShowAddress. Each one remembers the value it found,
    // so the inner guard leaves FQuiet set for the rest of the outer method.
    explicit TQuiet(TModbusTagForm& form) : FForm(form), FWas(form.FQuiet) { form.FQuiet = true; }
    ~TQuiet() { FForm.FQuiet = FWas; }
    // A copy would restore the flag a second time, at the end of its own life, so copying is ruled
    // out.
    TQuiet(const TQuiet&) = delete;
    TQuiet& operator=(const TQuiet&) = delete;

private:
    TModbusTagForm& FForm;
    bool FWas;
};

TModbusTagForm::TModbusTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTagForm(owner, device, newTag) {
    setObjectName("ModbusTagForm");
    PageControl = new QTabWidget(MainPanel);
    PageControl->setObjectName("PageControl");
    MainPanel->layout()->addWidget(PageControl);
    SettingsSheet = ModbusTagFormPage(*PageControl, "SettingsSheet", ModbusTagFormTexts::SettingsPage);
    ScaleSheet = ModbusTagFormPage(*PageControl, "ScaleSheet", ModbusTagFormTexts::ScalePage);
    MQTTSheet = ModbusTagFormPage(*PageControl, "MQTTSheet", ModbusTagFormTexts::MQTTPage);

    QWidget* sheet = SettingsSheet;
    TagNameEdit = ModbusTagFormNamed<QLineEdit>(sheet, "TagNameEdit");
    TagDescriptionEdit = ModbusTagFormNamed<QLineEdit>(sheet, "TagDescriptionEdit");
    TagDataTypeBox = ModbusTagFormNamed<QComboBox>(sheet, "TagDataTypeBox");
    // The item's position doubles as the index into DataTypes, both in DataTypeItemOf and in
    // DataTypeChange.
    for (const ModbusTagFormTexts::TDataTypeItem& item : ModbusTagFormTexts::DataTypes)
        TagDataTypeBox->addItem(Q(item.Caption));
    TagSpaceBox = ModbusTagFormNamed<QComboBox>(sheet, "TagSpaceBox");
    TagAddressEdit = ModbusTagFormNamed<QLineEdit>(sheet, "TagAddressEdit");
    WriteAddrEdit = ModbusTagFormNamed<QLineEdit>(sheet, "WriteAddrEdit");
    SplitAddresButton = ModbusTagFormNamed<QToolButton>(sheet, "SplitAddresButton");
    SplitAddresButton->setCheckable(true);
    SplitAddresButton->setAutoRaise(true);
    // The colour is taken from the palette once, here, so the icon keeps it if the palette changes
    // later.
    SplitAddresButton->setIcon(LockIcon(palette().color(QPalette::WindowText)));
    SplitAddresButton->setIconSize(QSize(20, 20));
    HexAddCheckBox = ModbusTagFormNamed<QCheckBox>(sheet, "HexAddCheckBox");
    HexAddCheckBox->setText(Q(ModbusTagFormTexts::Hex));
    TagDataSizeEdit = ModbusTagFormNamed<QLineEdit>(sheet, "TagDataSizeEdit");
    TagDataFormatBox = ModbusTagFormNamed<QComboBox>(sheet, "TagDataFormatBox");
    EnableBitsBox = ModbusTagFormNamed<QCheckBox>(sheet, "EnableBitsBox");
    EnableBitsBox->setText(Q(ModbusTagFormTexts::EnableBits));
    BitsFromBox = ModbusTagFormNamed<QComboBox>(sheet, "BitsFromBox");
    // This list is fixed and the position equals the bit number. BitsToBox stays empty here, since
    // its contents depend on the first bit; FillBitsBoxes fills it.
    for (int bit = 0; bit <= LastBit; ++bit) BitsFromBox->addItem(QString::number(bit));
    BitsToBox = ModbusTagFormNamed<QComboBox>(sheet, "BitsToBox");
    AccessComboBox = ModbusTagFormNamed<QComboBox>(sheet, "AccessComboBox");
    for (const char* access : ModbusTagFormTexts::Access) AccessComboBox->addItem(Q(access));
    OPCUpdateCheckBox = ModbusTagFormNamed<QCheckBox>(sheet, "OPCUpdateCheckBox");
    OPCUpdateCheckBox->setText(Q(ModbusTagFormTexts::OPCUpdate));
    OPCUpdateCheckBox->setToolTip(Q(ModbusTagFormTexts::OPCUpdateHint));
    PollOnceCheckBox = ModbusTagFormNamed<QCheckBox>(sheet, "PollOnceCheckBox");
    PollOnceCheckBox->setText(Q(ModbusTagFormTexts::PollOnce));
    PollOnceCheckBox->setToolTip(Q(ModbusTagFormTexts::PollOnceHint));

    // Two columns of fields; the lock stands between the two addresses, "HEX" after them.
    auto* grid = new QGridLayout(sheet);
    AddField(*grid, 0, 0, ModbusTagFormTexts::NameLabel, TagNameEdit, 4);
    AddField(*grid, 2, 0, ModbusTagFormTexts::DescriptionLabel, TagDescriptionEdit, 4);
    AddField(*grid, 4, 0, ModbusTagFormTexts::DataTypeLabel, TagDataTypeBox);
    AddField(*grid, 4, 2, ModbusTagFormTexts::SpaceLabel, TagSpaceBox, 2);
    // Captions of the address fields take row 6 and the edits row 7, so the lock and the "HEX"
    // switch go straight into row 7 beside them.
    AddField(*grid, 6, 0, ModbusTagFormTexts::AddressLabel, TagAddressEdit);
    grid->addWidget(SplitAddresButton, 7, 1);
    AddField(*grid, 6, 2, ModbusTagFormTexts::WriteAddressLabel, WriteAddrEdit);
    grid->addWidget(HexAddCheckBox, 7, 3);
    AddField(*grid, 8, 0, ModbusTagFormTexts::SizeLabel, TagDataSizeEdit);
    AddField(*grid, 8, 2, ModbusTagFormTexts::FormatLabel, TagDataFormatBox, 2);
    auto* bits = new QHBoxLayout;
    bits->addWidget(BitsFromBox, 1);
    auto* between = new QLabel(Q(ModbusTagFormTexts::BitsBetween), sheet);
    between->setObjectName("BitsBetweenLabel");
    bits->addWidget(between);
    bits->addWidget(BitsToBox, 1);
    grid->addWidget(EnableBitsBox, 10, 0);
    grid->addLayout(bits, 10, 2, 1, 2);
    AddField(*grid, 11, 0, ModbusTagFormTexts::AccessLabel, AccessComboBox);
    grid->addWidget(OPCUpdateCheckBox, 13, 0, 1, 4);
    grid->addWidget(PollOnceCheckBox, 14, 0, 1, 4);
    // The empty last row takes up spare height and keeps the fields together at the top.
    grid->setRowStretch(15, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 1);
    grid->setColumnMinimumWidth(0, 200);
    grid->setColumnMinimumWidth(2, 200);

    connect(TagNameEdit, &QLineEdit::textChanged, this, [this] {
        if (!FQuiet) OnChangeTagName(*TagNameEdit);
    });
    connect(TagDescriptionEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!FQuiet) Register().SetDescription(text.toStdString());
    });
    // These signals fire for changes made by the program too: clear() and the first addItem to an
    // empty box change the index. That is why the lists above are filled before connecting, and
    // why later refills need TQuiet.
    connect(TagDataTypeBox, &QComboBox::currentIndexChanged, this, &TModbusTagForm::DataTypeChange);
    connect(TagSpaceBox, &QComboBox::currentIndexChanged, this, &TModbusTagForm::SpaceChange);
    connect(TagAddressEdit, &QLineEdit::textChanged, this, &TModbusTagForm::AddressChange);
    connect(WriteAddrEdit, &QLineEdit::textChanged, this, &TModbusTagForm::WriteAddressChange);
    connect(SplitAddresButton, &QToolButton::toggled, this, &TModbusTagForm::SplitClick);
    // Switching the base changes just how the addresses are written, not the tag. A text that had
    // been refused is replaced by the tag's own address.
    connect(HexAddCheckBox, &QCheckBox::toggled, this, [this] {
        if (!FQuiet) ShowAddress();
    });
    connect(TagDataSizeEdit, &QLineEdit::textChanged, this, &TModbusTagForm::DataSizeChange);
    connect(TagDataFormatBox, &QComboBox::currentIndexChanged, this, &TModbusTagForm::DataFormatChange);
    connect(EnableBitsBox, &QCheckBox::toggled, this, &TModbusTagForm::EnableBitsClick);
    connect(BitsFromBox, &QComboBox::currentIndexChanged, this, &TModbusTagForm::BitsFromChange);
    connect(BitsToBox, &QComboBox::currentIndexChanged, this, &TModbusTagForm::BitsToChange);
    connect(AccessComboBox, &QComboBox::currentIndexChanged, this, &TModbusTagForm::AccessChange);
    connect(OPCUpdateCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (!FQuiet) Register().FUpdateWithoutChanges = checked;
    });
    connect(PollOnceCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (!FQuiet) Register().FPollOnce = checked;
    });
}

void TModbusTagForm::PrimaryInit() {
    SetTag(std::make_unique<TModbusRegister>());
}

// An unchecked cast, valid because PrimaryInit makes a TModbusRegister and the form is registered
// just for device types that use this tag form.
TModbusRegister& TModbusTagForm::Register() const {
    return static_cast<TModbusRegister&>(GetTag());
}

// The variant type alone does not settle the item: a date also has to match on Unix time, and a
// string on its string type. The first full match wins, and a tag that matches none gets
// OtherDataTypeItem.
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
    // The choices are byte orders. Two registers hold 4 bytes and have four orders, four registers
    // hold 8 bytes and have eight. Strings count as one register whatever their length, and other
    // sizes also get the two orders within a register. The list has at least two entries, on which
    // ShowFormat relies.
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

// ---- showing ----

void TModbusTagForm::ShowSettings() {
    const TQuiet quiet(*this);
    TModbusRegister& tag = Register();
    TagNameEdit->setText(Q(tag.GetName()));
    // Must come before SetSplitControls, which copies the read address's text and mark into the
    // write edit.
    ShowAddress();
    SetSplitControls();
    SetDataTypeBox();
    ProcessDataType();
    ShowSpace();
    ShowFormat();
    AccessComboBox->setCurrentIndex(static_cast<int>(tag.GetAccessType()));
    TagDescriptionEdit->setText(Q(tag.GetDescription()));
    OPCUpdateCheckBox->setChecked(tag.FUpdateWithoutChanges);
    PollOnceCheckBox->setChecked(tag.FPollOnce);
}

void TModbusTagForm::ShowAddress() {
    const TQuiet quiet(*this);
    const bool hex = HexAddCheckBox->isChecked();
    // The first argument picks the address: false for reading, true for writing.
    TagAddressEdit->setText(Q(Register().AddrToString(false, hex)));
    WriteAddrEdit->setText(Q(Register().AddrToString(true, hex)));
    // The edits now show what the tag holds, so marks left by a refused text no longer apply.
    MarkValid(*TagAddressEdit);
    MarkValid(*WriteAddrEdit);
}

void TModbusTagForm::SetSplitControls() {
    const TQuiet quiet(*this);
    TModbusRegister& tag = Register();
    SplitAddresButton->setChecked(tag.FSplitAddres);
    // While the addresses are not split, the write address is a plain copy of the read one, bit
    // number included. A separate write address set earlier is overwritten here.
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
    EnableTagControls();
}

void TModbusTagForm::SetDataTypeBox() {
    const TQuiet quiet(*this);
    TagDataTypeBox->setCurrentIndex(DataTypeItemOf(Register()));
}

// Refreshes what hangs on the data type, apart from the format and space lists, which ShowFormat
// and ShowSpace handle. The address is printed again because a type that addresses a bit in a
// register has a different text form.
void TModbusTagForm::ProcessDataType() {
    const TQuiet quiet(*this);
    EnableTagControls();
    ShowAddress();
    UpdateBitsControls();
    TagDataSizeEdit->setText(QString::number(Register().GetRegsCount()));
    MarkValid(*TagDataSizeEdit);
}

void TModbusTagForm::ShowSpace() {
    const TQuiet quiet(*this);
    TModbusRegister& tag = Register();
    TagSpaceBox->clear();
    // A flag can live in each of the listed spaces, and the position equals the space type's
    // number. Other types get a list of two, where the position has to be translated.
    if (tag.GetVarType() == varBoolean) {
        for (const char* space : ModbusTagFormTexts::BoolSpaces) TagSpaceBox->addItem(Q(space));
        TagSpaceBox->setCurrentIndex(static_cast<int>(tag.FSpaceType));
        return;
    }
    for (const char* space : ModbusTagFormTexts::RegisterSpaces) TagSpaceBox->addItem(Q(space));
    // This changes the tag: a space that suits just a flag, left over from an earlier type,
    // becomes msRHR as soon as the type is no longer boolean.
    if (tag.FSpaceType != msRIR) tag.FSpaceType = msRHR;
    TagSpaceBox->setCurrentIndex(tag.FSpaceType == msRIR ? 1 : 0);
}

void TModbusTagForm::ShowFormat() {
    const TQuiet quiet(*this);
    TModbusRegister& tag = Register();
    const std::vector<TModbusFormat> formats = FormatsOf(tag);
    TagDataFormatBox->clear();
    for (TModbusFormat format : formats)
        TagDataFormatBox->addItem(Q(std::string(ModbusFormatDigits(format))));
    const auto found = std::find(formats.begin(), formats.end(), tag.FDataFormat);
    // An order that does not fit the new size is replaced in the tag by the second one in the
    // list. For example, mf_3210 of a two-register value becomes mf_10 when the tag shrinks to one
    // register.
    if (found == formats.end()) tag.FDataFormat = formats[1];
    TagDataFormatBox->setCurrentIndex(found == formats.end() ? 1 : static_cast<int>(found - formats.begin()));
}

void TModbusTagForm::UpdateBitsControls() {
    const TQuiet quiet(*this);
    EnableTagControls();
    EnableBitsBox->setChecked(Register().FEnableBits);
    FillBitsBoxes();
}

void TModbusTagForm::FillBitsBoxes() {
    const TQuiet quiet(*this);
    TModbusRegister& tag = Register();
    BitsFromBox->setCurrentIndex(tag.FFirstBit);
    BitsToBox->clear();
    // The list starts at the first bit, so a range cannot be chosen backwards. With the first bit
    // 4 it holds 4 to 15, and the last bit 7 stands at position 7 - 4 = 3.
    for (int bit = tag.FFirstBit; bit <= LastBit; ++bit) BitsToBox->addItem(QString::number(bit));
    // Has to come before the index is worked out, which would otherwise be negative.
    if (tag.FLastBit < tag.FFirstBit) tag.FLastBit = tag.FFirstBit;
    BitsToBox->setCurrentIndex(tag.FLastBit - tag.FFirstBit);
}

void TModbusTagForm::EnableTagControls() {
    // In read-only mode SetReadOnly has disabled the whole page, and nothing here may enable a
    // part of it again.
    if (GetReadOnly()) return;
    const TModbusRegister& tag = Register();
    // Just a string has a length to choose; for other types the edit shows the count without
    // taking input.
    TagDataSizeEdit->setEnabled(tag.IsString());
    WriteAddrEdit->setEnabled(tag.FSplitAddres);
    // Picking bits out of a value is offered for a single unsigned register, and the two bit lists
    // also need the switch to be on.
    const bool word = tag.GetVarType() == varWord;
    EnableBitsBox->setEnabled(word);
    BitsFromBox->setEnabled(word && tag.FEnableBits);
    BitsToBox->setEnabled(word && tag.FEnableBits);
}

void TModbusTagForm::SetReadOnly(bool readOnly) {
    TTagForm::SetReadOnly(readOnly);
    // Enables the page as a whole, so the controls the tag does not allow must be disabled again
    // by the next call.
    for (QWidget* control : SettingsSheet->findChildren<QWidget*>()) control->setEnabled(!readOnly);
    EnableTagControls();
}

// ---- handlers ----

std::string TModbusTagForm::ReadAddress(const QString& text, bool write) {
    // Returns the reason for refusal, or an empty string once the tag has taken the address. The
    // write flag chooses which of the two addresses is set.
    TModbusRegister& tag = Register();
    const bool hex = HexAddCheckBox->isChecked();
    const std::string typed = text.toStdString();
    std::string_view number = typed;
    // For a bit in a register just the part before the dot is compared with the limit: "100.5" is
    // checked as 100. Without a dot find gives npos and the whole text stays.
    if (tag.IsBitInRegister()) number = number.substr(0, number.find('.'));
    // Catches numbers that are well formed but too high: 70000 is refused, FFFF in hex passes.
    // Text that is no number gives no value here and goes on to StringToAddr, which judges it.
    if (const auto value = RegisterNumber(number, hex); value && *value > MaxRegister)
        return fmt::sprintf(ServerSettingsTexts::OutOfRange, 0, static_cast<int>(MaxRegister));
    try {
        tag.StringToAddr(typed, write, hex);
    } catch (const Exception& e) {
        return e.Message();
    }
    return {};
}

void TModbusTagForm::DataTypeChange(int item) {
    // A combo box reports -1 when it is left without a selection, which must not be used as an
    // index.
    if (FQuiet || item < 0) return;
    // Covers the whole chain below, in which lists are cleared and refilled and would otherwise
    // call the handlers in the middle of the change.
    const TQuiet quiet(*this);
    TModbusRegister& tag = Register();
    const ModbusTagFormTexts::TDataTypeItem& type =
        ModbusTagFormTexts::DataTypes[static_cast<std::size_t>(item)];
    tag.FUnixTime = type.UnixTime;
    tag.FStringType = type.StringType;
    // Last: the scale panel follows the type through the tag's event.
    tag.SetVarType(type.Type);
    ProcessDataType();
    // Both lists are derived from the type and register count, so they can be filled just after
    // SetVarType.
    ShowFormat();
    ShowSpace();
    RefillMQTTPanel();
}

void TModbusTagForm::SpaceChange(int item) {
    if (FQuiet || item < 0) return;
    TModbusRegister& tag = Register();
    // The reverse of ShowSpace: for a flag the position is the space type itself, for other types
    // it is 1 for msRIR and 0 for msRHR.
    if (tag.GetVarType() == varBoolean)
        tag.FSpaceType = static_cast<TModbusSpaceType>(item);
    else
        tag.FSpaceType = item == 1 ? msRIR : msRHR;
    ShowAddress();
    SetSplitControls();
}

void TModbusTagForm::AddressChange() {
    if (FQuiet) return;
    if (const std::string refusal = ReadAddress(TagAddressEdit->text(), false); !refusal.empty()) {
        MarkInvalid(*TagAddressEdit, refusal);
        // The tag keeps the last address it accepted while the edit shows the refused text with
        // its mark.
        return;
    }
    MarkValid(*TagAddressEdit);
    // Without a split each accepted read address is carried over to the write address at once.
    if (!Register().FSplitAddres) SetSplitControls();
}

void TModbusTagForm::WriteAddressChange() {
    if (FQuiet) return;
    if (const std::string refusal = ReadAddress(WriteAddrEdit->text(), true); !refusal.empty())
        MarkInvalid(*WriteAddrEdit, refusal);
    else
        MarkValid(*WriteAddrEdit);
}

void TModbusTagForm::SplitClick(bool split) {
    if (FQuiet) return;
    // Splitting starts with both addresses as they are. Joining them again drops the separate
    // write address, since SetSplitControls copies the read one over it.
    Register().FSplitAddres = split;
    SetSplitControls();
}

void TModbusTagForm::DataSizeChange() {
    // The format list needs no refill after this, because the size can be edited for strings alone
    // and FormatsOf gives strings the same two orders at each length.
    if (FQuiet) return;
    TEditNumber edit(*TagDataSizeEdit);
    std::int64_t count = 0;
    if (!StringToIntExt(edit, count, true)) return;
    TModbusRegister& tag = Register();
    // Through the table's range: a count that loading the tag again would refuse is refused now.
    if (const std::string refusal = TModbusRegister::Settings().SetText(&tag, "size", std::to_string(count));
        !refusal.empty()) {
        MarkInvalid(*TagDataSizeEdit, refusal);
        return;
    }
    tag.SetRegsCount(tag.FRegsCount);
}

void TModbusTagForm::DataFormatChange(int item) {
    if (FQuiet || item < 0) return;
    // Rebuilt by the same function that filled the box, so the position points to the same order.
    const std::vector<TModbusFormat> formats = FormatsOf(Register());
    if (static_cast<std::size_t>(item) < formats.size())
        Register().FDataFormat = formats[static_cast<std::size_t>(item)];
}

void TModbusTagForm::EnableBitsClick(bool checked) {
    if (FQuiet) return;
    const TQuiet quiet(*this);
    TModbusRegister& tag = Register();
    tag.FEnableBits = checked;
    // An empty selection gives -1, which is raised to bit 0 before the narrowing cast.
    tag.FFirstBit = static_cast<std::uint8_t>(std::max(BitsFromBox->currentIndex(), 0));
    // The number is read from the item's text because this list does not begin at zero. An empty
    // box reads as 0 and is then raised to the first bit.
    tag.FLastBit = static_cast<std::uint8_t>(std::max(BitsToBox->currentText().toInt(), int{tag.FFirstBit}));
    UpdateBitsControls();
}

void TModbusTagForm::BitsFromChange(int item) {
    if (FQuiet || item < 0) return;
    Register().FFirstBit = static_cast<std::uint8_t>(item);
    // Refills the end of the range under its own guard. With bits 3 to 5 chosen, moving the start
    // to 8 lifts the end to 8 as well.
    FillBitsBoxes();
}

void TModbusTagForm::BitsToChange(int item) {
    if (FQuiet || item < 0) return;
    // The text again, not the position: when the list starts at 4, position 3 reads "7".
    Register().FLastBit = static_cast<std::uint8_t>(BitsToBox->itemText(item).toInt());
}

void TModbusTagForm::AccessChange(int item) {
    if (FQuiet || item < 0) return;
    // The list's order must follow the access type's values, as the position is cast straight to
    // one and ShowSettings does the opposite.
    Register().SetAccessType(static_cast<TTagAccessType>(item));
    RefillMQTTPanel();
}

void RegisterModbusTagForm() {
    static const bool registered = [] {
        // Both device types share this form, and the static's initialiser registers them once
        // however often the function is called.
        for (TDeviceType type : {dtModbus, dtSPT40Modbus})
            TTagForm::AddFormCreator(type, TTagForm::FormCreator<TModbusTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
