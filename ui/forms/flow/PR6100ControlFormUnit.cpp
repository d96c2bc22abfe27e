/*
 * Builds a small dialog that starts and stops a drive at a typed frequency, working through two
 * tags of the device. Showing the dialog loads the frequency tag's value into the edit, typing
 * marks the text as valid or not, and the buttons queue write values. The device pointer has to be
 * set before the first show, otherwise the edit stays empty and the buttons do nothing.
 */
#include "ui/forms/flow/PR6100ControlFormUnit.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <exception>

#include <fmt/format.h>

#include "drivers/enron/ProstarUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Variants.h"
#include "ui/base/Marks.h"

namespace orvik {

namespace {
QString PR6100ControlFormQ(const char* text) {
    return QString::fromUtf8(text);
}
}  // namespace

TPR6100ControlForm::TPR6100ControlForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("PR6100ControlForm");
    setWindowTitle(PR6100ControlFormQ(PR6100ControlTexts::Caption));
    auto* column = new QVBoxLayout(this);
    auto* rows = new QFormLayout;
    FreqEdit = new QLineEdit(this);
    FreqEdit->setObjectName("FreqEdit");
    rows->addRow(PR6100ControlFormQ(PR6100ControlTexts::Freq), FreqEdit);
    column->addLayout(rows);
    auto* buttons = new QHBoxLayout;
    StartButton = new QPushButton(PR6100ControlFormQ(PR6100ControlTexts::Start), this);
    StartButton->setObjectName("StartButton");
    StopButton = new QPushButton(PR6100ControlFormQ(PR6100ControlTexts::Stop), this);
    StopButton->setObjectName("StopButton");
    buttons->addWidget(StartButton);
    buttons->addWidget(StopButton);
    column->addLayout(buttons);

    connect(FreqEdit, &QLineEdit::textChanged, this, [this] { FreqEditChange(); });
    connect(StartButton, &QPushButton::clicked, this, [this] { StartButtonClick(); });
    connect(StopButton, &QPushButton::clicked, this, [this] { StopButtonClick(); });
}

void TPR6100ControlForm::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window; skipping them keeps what the user has typed. Eight significant digits are shown, so
    // 50.0 appears as "50".
    if (!event->spontaneous() && FDevice && FDevice->GetFreqTag())
        FreqEdit->setText(
            QString::fromStdString(fmt::format("{:.8g}", FDevice->GetFreqTag()->GetValue().AsDouble())));
    TModalForm::showEvent(event);
}

void TPR6100ControlForm::FreqEditChange() {
    try {
        // Converted only for the exception it may throw; the number is dropped, and
        // StartButtonClick parses the text again.
        StrToFloat(FreqEdit->text().toStdString());
        MarkValid(*FreqEdit);
    } catch (...) {
        // Red with its own text colour, and the conversion's words as the tip.
        MarkInvalid(*FreqEdit, ExceptionMessage(std::current_exception()), true);
    }
}

// Does nothing unless the device, both tags and a readable frequency are present, so a bad text
// never starts the drive. The frequency is set before the start flag, so the setpoint is already
// in place when the start is requested.
void TPR6100ControlForm::StartButtonClick() {
    double value = 0;
    if (!FDevice || !FDevice->GetFreqTag() || !FDevice->GetStartTag()) return;
    if (!TryStrToFloat(FreqEdit->text().toStdString(), value)) return;
    FDevice->GetFreqTag()->SetWriteValue(TVariant(static_cast<float>(value)));
    FDevice->GetStartTag()->SetWriteValue(TVariant(true));
}

// Needs only the start tag and ignores the edit, so stopping works even while the frequency text
// is invalid.
void TPR6100ControlForm::StopButtonClick() {
    if (FDevice && FDevice->GetStartTag()) FDevice->GetStartTag()->SetWriteValue(TVariant(false));
}

}  // namespace orvik
