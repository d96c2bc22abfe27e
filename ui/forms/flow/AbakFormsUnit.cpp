/*
 * Runs the dialogs that edit an Abak+ device and its tags, on top of the table-driven base forms.
 * In the device form a click on the read button creates a background loader and a timer polls it;
 * a second click, its own end and a forced close all finish through StopDownload. A non-null
 * FXparamsLoader is the sign that a download runs, and the button, the timer and the closing of
 * the form follow it. The tag form looks each typed name up in the device's base and binds the tag
 * again, and a picker choice passes through the same edit. RegisterAbakForms has to run before
 * either form can be created by device type.
 */
#include "ui/forms/flow/AbakFormsUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <string_view>

#include <fmt/printf.h>

#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/base/Messages.h"
#include "ui/forms/common/FormPages.h"
#include "ui/forms/common/SelectChannelUnit.h"
#include "ui/forms/common/TagFormParts.h"
#include "ui/forms/flow/AbakFormsPicker.h"
#include "ui/forms/flow/AbakFormsTables.h"
#include "ui/forms/flow/OmniSpBusTables.h"

namespace orvik {

using forms::Q;

namespace {
// In milliseconds: the progress shown, and the notice that a download has ended, can lag by about
// a second.
constexpr int CheckInterval = 1000;
}  // namespace

// ---- device ----

TAbakDeviceForm::TAbakDeviceForm(QWidget* owner) : TTableDeviceForm(owner, AbakDeviceFormTable()) {
    setObjectName("AbakDeviceForm");
    // The base constructor has already built this box from the table row of that name. The cast
    // relies on the box having a form layout.
    QWidget* box = FindContainer("XParamsGroupBox");
    auto* rows = static_cast<QFormLayout*>(box->layout());
    // Created without a parent: adding the rows to the layout hands the controls to the box, which
    // then owns them.
    BaseComboBox = new QComboBox;
    BaseComboBox->setObjectName("BaseComboBox");
    Label1 = forms::MakeLabel("BaseComboBox", AbakFormTexts::BaseVersion, BaseComboBox);
    Label1->setObjectName("Label1");
    rows->addRow(Label1, BaseComboBox);
    NotUseFTPBox = new QCheckBox(Q(AbakFormTexts::NotUseFTP));
    NotUseFTPBox->setObjectName("NotUseFTPBox");
    ReadBaseButton = forms::MakeButton("ReadBaseButton", AbakFormTexts::ReadBase);
    auto* line = new QHBoxLayout;
    line->addWidget(NotUseFTPBox);
    line->addStretch();
    line->addWidget(ReadBaseButton);
    rows->addRow(line);
    // Owned by the form and left stopped here; it runs only while a download does.
    CheckTimer = new QTimer(this);
    CheckTimer->setObjectName("CheckTimer");
    CheckTimer->setInterval(CheckInterval);

    // Qt emits activated for a user's choice only, not for setCurrentIndex, so filling the list
    // writes no version into the device.
    connect(BaseComboBox, &QComboBox::activated, this, [this] { BaseComboBoxChange(); });
    connect(ReadBaseButton, &QPushButton::clicked, this, [this] { ReadBaseButtonClick(); });
    connect(CheckTimer, &QTimer::timeout, this, [this] { CheckTimerTimer(); });
}

TAbakDeviceForm::~TAbakDeviceForm() {
    // The worker holds the working copy and a channel: it ends before they go.
    if (FXparamsLoader) FXparamsLoader->Stop();
}

// The device is the form's working copy. The cast is unchecked and relies on this form being
// registered for dtAbak alone.
TAbakDevice& TAbakDeviceForm::Abak() const {
    return static_cast<TAbakDevice&>(*GetDevice());
}

// The title is used again as the caption of the message about a missing version.
void TAbakDeviceForm::PrimaryInit(TDeviceType type) {
    TTableDeviceForm::PrimaryInit(type);
    setWindowTitle(Q(AbakFormTexts::DeviceCaption));
}

TSelectChannelForm* TAbakDeviceForm::CreateSelectChannelForm(bool readOnly) {
    TSelectChannelForm* panel = TTableDeviceForm::CreateSelectChannelForm(readOnly);
    if (panel && !readOnly) {
        // The handler already installed is kept and called first. UpdateXparamsControl reads
        // channel 0 from the device and not the argument, so the new choice has to be stored
        // before it runs.
        auto follow = panel->OnMainChannelChangedEvent;
        panel->OnMainChannelChangedEvent = [this, follow](TChannel* channel) {
            if (follow) follow(channel);
            UpdateXparamsControl();
        };
    }
    return panel;
}

void TAbakDeviceForm::FieldChanged(const TFieldRow& row) {
    // Compares the text, not the pointers. Of the table's fields only the main channel's RTU
    // switch affects the base controls.
    if (std::string_view(row.Name) == "RTUOverIPCheckBox") UpdateXparamsControl();
}

// The base class goes first: it fills the RTU box, whose state UpdateXparamsControl then reads.
void TAbakDeviceForm::ShowSettings() {
    TTableDeviceForm::ShowSettings();
    FillXparamsBox();
    UpdateXparamsControl();
}

void TAbakDeviceForm::FillXparamsBox() {
    // Keeps the list silent while it passes through its empty and half-filled states.
    const QSignalBlocker quiet(BaseComboBox);
    BaseComboBox->clear();
    for (const std::string& item : AbakBaseVersionItems()) BaseComboBox->addItem(Q(item));
    // The match is exact, so "4" does not find "43". A version that is not on disk gives -1 and
    // the list shows no choice.
    BaseComboBox->setCurrentIndex(BaseComboBox->findText(QString::number(Abak().GetBaseNum())));
}

void TAbakDeviceForm::BaseComboBoxChange() {
    if (BaseComboBox->currentIndex() < 0) {
        // Said, never held: Esc and Cancel still leave the form.
        Messages().Error(windowTitle().toStdString(), AbakFormTexts::NoBase);
        return;
    }
    // Through the setting, so the copy takes that version's base as loading it would.
    Abak().GetSettingsTable().SetText(&Abak(), "basenum", BaseComboBox->currentText().toStdString());
}

void TAbakDeviceForm::UpdateXparamsControl() {
    // A read-only form keeps both controls off, as SetReadOnly left them.
    if (GetReadOnly()) return;
    // Looked up by name at each call; a form without the box counts as unchecked.
    auto* rtu = findChild<QCheckBox*>("RTUOverIPCheckBox");
    const TAbakBaseControls state = AbakBaseControlsState(Abak().GetChannel(0), rtu && rtu->isChecked());
    // The button stops a running download whatever the channel.
    ReadBaseButton->setEnabled(state.ReadBase || FXparamsLoader);
    NotUseFTPBox->setEnabled(state.NotUseFTP);
}

void TAbakDeviceForm::SetReadOnly(bool readOnly) {
    TTableDeviceForm::SetReadOnly(readOnly);
    BaseComboBox->setEnabled(!readOnly);
    Label1->setEnabled(!readOnly);
    // Settled by the channel at the showing; nothing to download without one.
    ReadBaseButton->setEnabled(false);
    NotUseFTPBox->setEnabled(false);
}

// The one button both starts and stops: a click while a loader exists ends the download and
// returns.
void TAbakDeviceForm::ReadBaseButtonClick() {
    if (FXparamsLoader) {
        StopDownload();
        return;
    }
    ReadBaseButton->setText(Q(AbakFormTexts::StopReading));
    // The worker uses the working copy, so OK, Cancel and closing are all shut off before it
    // starts.
    OkButton->setEnabled(false);
    CancelButton->setEnabled(false);
    SetEnableClose(false);
    FXparamsLoader = std::make_unique<TAbakXparamsLoader>();
    // Everything the loader needs is set before Start, since the worker may read it as soon as it
    // runs.
    FXparamsLoader->SetChannel(Abak().GetChannel(0));
    FXparamsLoader->FDevice = &Abak();
    FXparamsLoader->FEnableFTP = !NotUseFTPBox->isChecked();
    FXparamsLoader->FFtpPort = FFtpPort;
    FXparamsLoader->Start();
    // Presumes a stop by the user; only CheckTimerTimer clears it. The timer fires from the event
    // loop, so no tick can come before this handler returns.
    FManualStop = true;
    CheckTimer->start();
}

// Needs a loader to exist, which all three callers check first.
void TAbakDeviceForm::StopDownload() {
    OkButton->setEnabled(!GetReadOnly());
    CancelButton->setEnabled(true);
    SetEnableClose(true);
    CheckTimer->stop();
    ReadBaseButton->setText(Q(AbakFormTexts::ReadBase));
    // The worker must have ended before its result is read and the loader destroyed.
    FXparamsLoader->Stop();
    const bool success = FXparamsLoader->GetSuccess();
    // Dropped before UpdateXparamsControl runs: while a loader exists the button stays enabled,
    // and from here the channel alone must decide.
    FXparamsLoader.reset();
    // A downloaded base is on disk and in the version list by now.
    FillXparamsBox();
    UpdateXparamsControl();
    // A stop by the user or by a forced close is silent. The message comes last, when the loader
    // is gone and the timer stopped, so an event loop run by the box finds the form idle.
    if (FManualStop) return;
    if (success)
        Messages().Information(AbakFormTexts::BaseCaption, AbakFormTexts::BaseRead);
    else
        Messages().Error(AbakFormTexts::BaseCaption, AbakFormTexts::BaseReadError);
}

void TAbakDeviceForm::CheckTimerTimer() {
    if (!FXparamsLoader) return;
    // The only place where a download is known to have ended by itself, so the flag is cleared for
    // StopDownload to tell the outcome.
    if (FXparamsLoader->GetFinished()) {
        FManualStop = false;
        StopDownload();
        return;
    }
    // At position 1 of 5 the button ends in "(стр. 1 из 5)".
    ReadBaseButton->setText(Q(fmt::sprintf(AbakFormTexts::StopReadingProgress, FXparamsLoader->GetPosition(),
                                           FXparamsLoader->GetMaxPosition())));
}

// Marked as a manual stop so that no message box holds up the closing. StopDownload also allows
// closing again before the base class closes the form.
void TAbakDeviceForm::ForceClose() {
    if (FXparamsLoader) {
        FManualStop = true;
        StopDownload();
    }
    TTableDeviceForm::ForceClose();
}

// ---- tag ----

namespace {
// False for a tag of another type and for a tag bound to no entry, so the access list stays shut
// until a writable entry is bound.
bool AbakEntryWritable(const TTag& tag) {
    const auto* abak = dynamic_cast<const TAbakTag*>(&tag);
    const TXParam* param = abak ? abak->GetParam() : nullptr;
    return param && !param->GetReadOnly();
}
}  // namespace

const TTagFormTable& AbakTagFormTable() {
    static const TTagFormTable table = [] {
        using namespace TagFormPartsTexts;
        const char* page = "SettingsSheet";
        TTagFormTable t;
        t.Caption = TagFormTexts::Caption;
        t.Pages = {
            {page, SettingsPage}, {"ScaleSheet", ScalePage, false, true}, {"MQTTSheet", MQTTPage, true}};
        TTagFieldRow access = TagRows::Access(page, "AccessBox", AccessLabel);
        // Depends on the bound entry, so whoever rebinds the tag must call RefreshStates for the
        // list to follow.
        access.Enabled = &AbakEntryWritable;
        t.Fields = {TagRows::Name(page, Name), TagRows::Description(page, AbakFormTexts::TagDescription),
                    std::move(access), TagRows::OPCUpdate(page, OPCUpdate, OPCUpdateHint),
                    TagRows::PollOnce(page, PollOnce, PollOnceHint)};
        return t;
    }();
    return table;
}

TAbakTagForm::TAbakTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTableTagForm(owner, device, newTag, AbakTagFormTable(), "PageControl1") {
    setObjectName("AbakTagForm");
    AbakTagTagEdit = new QLineEdit;
    AbakTagTagEdit->setObjectName("AbakTagTagEdit");
    SelectTagButton = forms::MakeButton("SelectTagButton", AbakFormTexts::SelectTag);
    auto* entry = new QWidget;
    entry->setObjectName("AbakTagPanel");
    auto* entryRow = new QHBoxLayout(entry);
    entryRow->setContentsMargins(0, 0, 0, 0);
    entryRow->addWidget(AbakTagTagEdit, 1);
    entryRow->addWidget(SelectTagButton);
    // Makes a narrow button from its height instead of its text: a height hint of 24 gives a width
    // of 32.
    SelectTagButton->setFixedWidth(SelectTagButton->sizeHint().height() + 8);
    // The base's entry, below the name.
    AbakTagLabel = tagparts::InsertRow(*FindContainer("SettingsSheet"), 1, AbakFormTexts::AbakTag, entry);
    AbakTagLabel->setBuddy(AbakTagTagEdit);
    forms::KeepRowsAtTop(FindContainer("SettingsSheet"));

    // textChanged also fires for setText, so an entry put in by the picker is checked just as a
    // typed one.
    connect(AbakTagTagEdit, &QLineEdit::textChanged, this, &TAbakTagForm::AbakTagTagEditChange);
    connect(SelectTagButton, &QPushButton::clicked, this, &TAbakTagForm::SelectTagButtonClick);
}

void TAbakTagForm::PrimaryInit() {
    SetTag(std::make_unique<TAbakTag>());
}

// The unchecked cast rests on PrimaryInit, which puts a TAbakTag into the form.
TAbakTag& TAbakTagForm::Tag() const {
    return static_cast<TAbakTag&>(GetTag());
}

void TAbakTagForm::AbakTagTagEditChange() {
    const std::string name = AbakTagTagEdit->text().toStdString();
    // A device of another type, or one without a base, leaves base null, and then every name is
    // marked as missing.
    const auto* device = dynamic_cast<const TAbakDevice*>(&GetDevice());
    const TXParams* base = device ? device->GetXParams() : nullptr;
    if (const TXParam* param = base ? base->GetParam(name) : nullptr) {
        MarkValid(*AbakTagTagEdit);
        // The tooltip carries the entry's name in place of the error hint.
        AbakTagTagEdit->setToolTip(Q(param->GetName()));
    } else {
        MarkInvalid(*AbakTagTagEdit, AbakFormTexts::NoParam);
    }
    // Stored even when unknown, so the text is kept as typed while the tag is left with no entry.
    Tag().SetAbakTagName(name);
    // Comes after the binding, because the access list is enabled by the entry now bound.
    GetPanel().RefreshStates();
}

void TAbakTagForm::SelectTagButtonClick() {
    TSelectAbakTagsForm picker(this);
    picker.SetMultiSelect(false);
    const auto* device = dynamic_cast<const TAbakDevice*>(&GetDevice());
    picker.SetXParams(device ? device->GetXParams() : nullptr);
    TRegisteredDialog registered(picker);
    // A dismissed picker or an empty choice leaves the tag as it was.
    if (registered.Exec() != QDialog::Accepted || picker.ParamsList().empty()) return;
    TXParam* param = picker.ParamsList().front();
    // Bound directly as well as through the edit: if the edit already shows this tag, setText
    // changes nothing and the handler does not run.
    Tag().SetParam(param);
    AbakTagTagEdit->setText(Q(param->GetTag()));
    GetPanel().RefreshStates();
}

void TAbakTagForm::ShowSettings() {
    TAbakTag& tag = Tag();
    {
        // The text goes in without the change handler. The block ends before the check below,
        // which calls the handler itself because an unchanged text would give no signal.
        const forms::TQuietFill quiet{AbakTagTagEdit};
        AbakTagTagEdit->setText(Q(tag.GetAbakTagName()));
    }
    // The name is checked against the base again, and the entry bound again, at every showing; a tag
    // with no name yet has nothing to check.
    if (tag.GetAbakTagName().empty())
        MarkValid(*AbakTagTagEdit);
    else
        AbakTagTagEditChange();
    // The flags are shown as stored also for a tag bound to no entry: boxes left unchecked there
    // would show a tag that does not run as it shows.
    TTableTagForm::ShowSettings();
}

void TAbakTagForm::SetReadOnly(bool readOnly) {
    TTableTagForm::SetReadOnly(readOnly);
    // The base class locks only the table's rows; these three are the form's own. The casts give
    // the braced list a single element type.
    for (QWidget* control : {static_cast<QWidget*>(AbakTagTagEdit), static_cast<QWidget*>(SelectTagButton),
                             static_cast<QWidget*>(AbakTagLabel)})
        control->setEnabled(!readOnly);
}

void RegisterAbakForms() {
    // The static's initialiser runs at the first call only, so the creators are added once.
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtAbak, TDeviceForm::FormCreator<TAbakDeviceForm>());
        TTagForm::AddFormCreator(dtAbak, TTagForm::FormCreator<TAbakTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
