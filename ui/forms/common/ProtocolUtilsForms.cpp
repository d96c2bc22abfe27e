/*
 * Builds the three modal windows for checking Owen, cryopump and IEC 61107 packets. Each
 * constructor lays out its captions, edits and buttons with the shared helpers and connects the
 * signals to the form's handlers. A handler reads an edit, passes the text to a function of
 * ProtocolUtils and writes the resulting texts into the other edits. Where that function reports
 * an error, a message is shown and the edits keep what they had. Each opening makes a new form, so
 * nothing typed is carried over to the next one.
 */
#include "ui/forms/common/ProtocolUtilsForms.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

#include "ui/base/Messages.h"
#include "ui/forms/common/ProtocolUtils.h"

namespace orvik {

namespace {

// Minimum widths: the edits may grow beyond them with the window.
constexpr int WideEdit = 520;
constexpr int CRCEdit = 120;

// The captions are UTF-8 literals with Cyrillic letters, so they are converted explicitly.
QString ProtocolUtilsFormsQ(const char* text) {
    return QString::fromUtf8(text);
}
QString ProtocolUtilsFormsQ(const std::string& text) {
    return QString::fromStdString(text);
}
std::string Text(const QLineEdit& edit) {
    return edit.text().toStdString();
}

// An edit with its caption above it, in one cell of the grid.
QLineEdit* LabeledEdit(QWidget* form, QGridLayout& grid, int row, int column, const char* name,
                       const char* caption, int width, bool readOnly, int columnSpan = 1) {
    auto* label = new QLabel(ProtocolUtilsFormsQ(caption), form);
    // The label is named after its edit, for example "PacketEditLabel" for "PacketEdit".
    label->setObjectName(QString::fromLatin1(name) + "Label");
    auto* edit = new QLineEdit(form);
    edit->setObjectName(name);
    edit->setMinimumWidth(width);
    edit->setReadOnly(readOnly);
    label->setBuddy(edit);
    // Each logical row takes two rows of the grid, the caption above and the edit below: row 1
    // uses grid rows 2 and 3. Callers therefore count in logical rows.
    grid.addWidget(label, row * 2, column, 1, columnSpan);
    grid.addWidget(edit, row * 2 + 1, column, 1, columnSpan);
    return edit;
}

QPushButton* Button(QWidget* form, const char* name, const char* caption) {
    auto* button = new QPushButton(ProtocolUtilsFormsQ(caption), form);
    button->setObjectName(name);
    // Push buttons in a Qt dialog are auto-default, so Enter pressed in an edit could click one;
    // this turns that off.
    button->setAutoDefault(false);
    return button;
}

// The grid of edits, a bevel, and the buttons on the right below them.
QGridLayout* Frame(QWidget* form, QHBoxLayout*& buttons) {
    // Given the form as its parent, this becomes the form's own layout. The grid and the button
    // row are made without a parent because addLayout adopts them.
    auto* column = new QVBoxLayout(form);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    column->addLayout(grid);
    auto* bevel = new QFrame(form);
    bevel->setObjectName("Bevel1");
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    column->addWidget(bevel);
    buttons = new QHBoxLayout;
    // The stretch goes in before any button and takes up the free width, which keeps the buttons
    // added later at the right.
    buttons->addStretch();
    column->addLayout(buttons);
    return grid;
}

// The message carries the form's window title, so the title must be set before an error can be
// shown.
void ShowError(QWidget& form, const std::string& text) {
    Messages().Error(form.windowTitle().toStdString(), text);
}

// The form lives on the stack: exec() returns when the window is closed, and the form is destroyed
// with its child widgets right after that.
template <class TForm>
void ShowModal(QWidget* owner) {
    TForm form(owner);
    form.exec();
}
}  // namespace

TOwenUtilsForm::TOwenUtilsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("OwenUtilsForm");
    setWindowTitle(ProtocolUtilsFormsQ(ProtocolUtilsTexts::OwenCaption));
    // Filled in by Frame, which hands back the button row through this reference and the grid as
    // its result.
    QHBoxLayout* buttons = nullptr;
    QGridLayout* grid = Frame(this, buttons);
    // Both packet edits can be typed into, since each is the input of one button and the output of
    // the other. They span all three columns.
    OwenPacketEdit =
        LabeledEdit(this, *grid, 0, 0, "OwenPacketEdit", ProtocolUtilsTexts::OwenPacket, WideEdit, false, 3);
    DataPacketEdit =
        LabeledEdit(this, *grid, 1, 0, "DataPacketEdit", ProtocolUtilsTexts::DataPacket, WideEdit, false, 3);
    PacketCRCEdit =
        LabeledEdit(this, *grid, 2, 0, "PacketCRCEdit", ProtocolUtilsTexts::PacketCRC, CRCEdit, true);
    CalcCRCEdit = LabeledEdit(this, *grid, 2, 1, "CalcCRCEdit", ProtocolUtilsTexts::CalcCRC, CRCEdit, true);
    // The empty third column takes the spare width, so the two narrow checksum edits stay together
    // at the left.
    grid->setColumnStretch(2, 1);
    auto* decode = Button(this, "DecodeOwenPacketButton", ProtocolUtilsTexts::Decode);
    auto* encode = Button(this, "EncodeDataButton", ProtocolUtilsTexts::Encode);
    // The form is the connection's context object, so the connection ends with the form and the
    // lambda cannot run on a destroyed one.
    connect(decode, &QPushButton::clicked, this, [this] { DecodeOwenPacketButtonClick(); });
    connect(encode, &QPushButton::clicked, this, [this] { EncodeDataButtonClick(); });
    buttons->addWidget(decode);
    buttons->addWidget(encode);
}

// All three result edits are written on success. A frame of fewer than three bytes has empty CRC
// texts, which clears whatever an earlier decoding left in those edits.
void TOwenUtilsForm::DecodeOwenPacketButtonClick() {
    const TPacketCheck check = DecodeOwenPacket(Text(*OwenPacketEdit));
    if (!check.Error.empty()) return ShowError(*this, check.Error);
    DataPacketEdit->setText(ProtocolUtilsFormsQ(check.Data));
    CalcCRCEdit->setText(ProtocolUtilsFormsQ(check.CalcCRC));
    PacketCRCEdit->setText(ProtocolUtilsFormsQ(check.PacketCRC));
}

// The data is to be typed without its CRC, which is appended during the encoding. The result
// replaces the text in OwenPacketEdit, ready to be decoded again.
void TOwenUtilsForm::EncodeDataButtonClick() {
    const TPacketCheck encoded = EncodeOwenData(Text(*DataPacketEdit));
    if (!encoded.Error.empty()) return ShowError(*this, encoded.Error);
    OwenPacketEdit->setText(ProtocolUtilsFormsQ(encoded.Data));
}

TCryoUtilsForm::TCryoUtilsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("CryoUtilsForm");
    setWindowTitle(ProtocolUtilsFormsQ(ProtocolUtilsTexts::CryoCaption));
    QHBoxLayout* buttons = nullptr;
    QGridLayout* grid = Frame(this, buttons);
    PacketEdit =
        LabeledEdit(this, *grid, 0, 0, "PacketEdit", ProtocolUtilsTexts::CryoPacket, WideEdit, false, 3);
    // Read-only because it mirrors PacketEdit and is never an input.
    HexPacketEdit =
        LabeledEdit(this, *grid, 1, 0, "HexPacketEdit", ProtocolUtilsTexts::CryoHexPacket, WideEdit, true, 3);
    PacketCRCEdit =
        LabeledEdit(this, *grid, 2, 0, "PacketCRCEdit", ProtocolUtilsTexts::PacketCRC, CRCEdit, true);
    CalcCRCEdit = LabeledEdit(this, *grid, 2, 1, "CalcCRCEdit", ProtocolUtilsTexts::CalcCRC, CRCEdit, true);
    grid->setColumnStretch(2, 1);
    // Connected once HexPacketEdit exists, since the handler writes to it.
    connect(PacketEdit, &QLineEdit::textChanged, this, [this] { PacketEditChange(); });
    auto* calc = Button(this, "CalcButton", ProtocolUtilsTexts::Calc);
    connect(calc, &QPushButton::clicked, this, [this] { CalcButtonClick(); });
    buttons->addWidget(calc);
}

// Runs on every change of the text, whether typed or set by code, so the hex form keeps up without
// a button. Clearing the packet passes an empty text through the same path.
void TCryoUtilsForm::PacketEditChange() {
    HexPacketEdit->setText(ProtocolUtilsFormsQ(CryoHexPacket(Text(*PacketEdit))));
}

// There is no error branch because CheckCryoPacket never sets Error; for an empty packet both
// results are empty and the edits are cleared.
void TCryoUtilsForm::CalcButtonClick() {
    const TPacketCheck check = CheckCryoPacket(Text(*PacketEdit));
    PacketCRCEdit->setText(ProtocolUtilsFormsQ(check.PacketCRC));
    CalcCRCEdit->setText(ProtocolUtilsFormsQ(check.CalcCRC));
}

TIEC61107UtilsForm::TIEC61107UtilsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("IEC61107UtilsForm");
    setWindowTitle(ProtocolUtilsFormsQ(ProtocolUtilsTexts::IEC61107Caption));
    QHBoxLayout* buttons = nullptr;
    QGridLayout* grid = Frame(this, buttons);
    IEC61107PacketEdit = LabeledEdit(this, *grid, 0, 0, "IEC61107PacketEdit",
                                     ProtocolUtilsTexts::IEC61107Packet, WideEdit, false, 3);
    PacketCRCEdit =
        LabeledEdit(this, *grid, 1, 0, "PacketCRCEdit", ProtocolUtilsTexts::PacketCRC, CRCEdit, true);
    CalcCRCEdit = LabeledEdit(this, *grid, 1, 1, "CalcCRCEdit", ProtocolUtilsTexts::CalcCRC, CRCEdit, true);
    // Read-only, unlike its namesake in the Owen form: this window only decodes. The checksum
    // edits sit between the packet and its readable form here.
    DataPacketEdit =
        LabeledEdit(this, *grid, 2, 0, "DataPacketEdit", ProtocolUtilsTexts::DataPacket, WideEdit, true, 3);
    grid->setColumnStretch(2, 1);
    auto* decode = Button(this, "DecodeOwenPacketButton", ProtocolUtilsTexts::Decode);
    connect(decode, &QPushButton::clicked, this, [this] { DecodeOwenPacketButtonClick(); });
    buttons->addWidget(decode);
}

// On success the readable form and both check characters are replaced together, so the three
// always belong to the same packet.
void TIEC61107UtilsForm::DecodeOwenPacketButtonClick() {
    const TPacketCheck check = DecodeIEC61107Packet(Text(*IEC61107PacketEdit));
    if (!check.Error.empty()) return ShowError(*this, check.Error);
    DataPacketEdit->setText(ProtocolUtilsFormsQ(check.Data));
    CalcCRCEdit->setText(ProtocolUtilsFormsQ(check.CalcCRC));
    PacketCRCEdit->setText(ProtocolUtilsFormsQ(check.PacketCRC));
}

void ShowOwenProtocolUtilsForm(QWidget* owner) {
    ShowModal<TOwenUtilsForm>(owner);
}
void ShowCryoUtilsForm(QWidget* owner) {
    ShowModal<TCryoUtilsForm>(owner);
}
void ShowIEC61107UtilsForm(QWidget* owner) {
    ShowModal<TIEC61107UtilsForm>(owner);
}

}  // namespace orvik
