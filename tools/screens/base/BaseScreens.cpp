/*
 * Builds a small modal dialog with a name, a polling period that is refused and two buttons, and
 * registers it under "sample-dialog". The factory does the number check itself, so the picture
 * shows the mark though nobody presses OK. The screen tests find the period edit by its object
 * name and expect a red base and a tooltip on it.
 */
#include "tools/screens/base/BaseScreens.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <mutex>

#include "foundation/AuxilFunctions.h"
#include "tools/screens/Screens.h"
#include "ui/base/Marks.h"
#include "ui/base/ModalForm.h"

namespace orvik {

namespace BaseScreensTexts {
// The registered name, not the factory function of the same name below; RegisterBaseScreens passes
// both.
inline constexpr const char* SampleDialog = "sample-dialog";
inline constexpr const char* Caption = "Образец диалога";
inline constexpr const char* NameLabel = "Имя устройства:";
inline constexpr const char* NameValue = "Счётчик электроэнергии №1";
inline constexpr const char* PeriodLabel = "Период опроса, мс:";
inline constexpr const char* PeriodValue = "-5";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
}  // namespace BaseScreensTexts

namespace {

// The dialog base with a refused number, as a form shows one after its OK.
std::unique_ptr<QWidget> SampleDialog() {
    using namespace BaseScreensTexts;
    auto form = std::make_unique<TModalForm>();
    form->setWindowTitle(QString::fromUtf8(Caption));
    auto* fields = new QFormLayout;
    auto* name = new QLineEdit(QString::fromUtf8(NameValue));
    name->setObjectName("NameEdit");
    // Wide enough for its whole text: a review picture must show what the user would read.
    name->setMinimumWidth(name->fontMetrics().horizontalAdvance(name->text()) +
                          2 * name->fontMetrics().averageCharWidth());
    fields->addRow(QString::fromUtf8(NameLabel), name);
    auto* period = new QLineEdit(QString::fromUtf8(PeriodValue));
    period->setObjectName("PeriodEdit");
    fields->addRow(QString::fromUtf8(PeriodLabel), period);
    TEditNumber edit(*period);
    // Runs the check on "-5" for its effect on the edit; the result is not used here.
    StringToIntExt(edit, true, 1000);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Set explicitly, so the captions do not follow Qt's standard button texts.
    buttons->button(QDialogButtonBox::Ok)->setText(QString::fromUtf8(Ok));
    buttons->button(QDialogButtonBox::Cancel)->setText(QString::fromUtf8(Cancel));
    auto* page = new QVBoxLayout(form.get());
    // Until now the edits had no parent; adding their layout to the form's hands them over to the
    // form.
    page->addLayout(fields);
    page->addWidget(buttons);
    return form;
}

}  // namespace

void RegisterBaseScreens() {
    static std::once_flag once;
    // A second RegisterScreen with this name would raise, so the flag lets repeated calls through
    // quietly.
    std::call_once(once, [] { RegisterScreen(BaseScreensTexts::SampleDialog, SampleDialog); });
}

}  // namespace orvik
