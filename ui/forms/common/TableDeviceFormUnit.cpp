/*
 * Wires a field table to a device form: a table panel goes into the main panel and works on the
 * device through callbacks. They are callbacks because the device is set in PrimaryInit, after the
 * panel exists. Showing fills the controls and then refreshes their states, and OK passes the
 * base's check before the panel applies its fields.
 */
#include "ui/forms/common/TableDeviceFormUnit.h"

#include <QLayout>
#include <QLineEdit>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/common/SelectChannelUnit.h"

namespace orvik {

using forms::Q;

TTableDeviceForm::TTableDeviceForm(QWidget* owner, const TDeviceFormTable& table)
    : TDeviceForm(owner), FTable(table) {
    TTablePanel::TOptions options;
    options.OnNameEdit = [this](QLineEdit& edit) { BindDeviceNameEdit(edit); };
    options.OnFieldChanged = [this](std::size_t row) { FieldChanged(FTable.Fields[row]); };
    FPanel = new TTablePanel(
        MainPanel, table,
        std::make_unique<TFieldSourceOf<TDevice>>(
            table.Fields, [this] { return GetDevice(); }, [this]() -> void* { return SelectedBlock(); }),
        std::move(options));
    MainPanel->layout()->addWidget(FPanel);
}

TTableDeviceForm::~TTableDeviceForm() = default;

void TTableDeviceForm::PrimaryInit(TDeviceType type) {
    SetDevice(CreateDevice(type));
    setWindowTitle(Q(FTable.Caption));
}

TSelectChannelForm* TTableDeviceForm::CreateSelectChannelForm(bool readOnly) {
    TSelectChannelForm* panel = TDeviceForm::CreateSelectChannelForm(readOnly);
    // A read-only form keeps what its showing set.
    if (panel && FPanel->AnyFollowsChannels() && !readOnly) {
        // A new main or reserve channel can change what the visible predicates answer, so either
        // event runs them again.
        panel->OnMainChannelChangedEvent = [this](TChannel*) { RefreshStates(); };
        panel->OnResChannelChangedEvent = [this](TChannel*) { RefreshStates(); };
    }
    return panel;
}

void TTableDeviceForm::ShowFields(std::optional<TFieldBinding::TScope> scope) {
    if (!scope) return FPanel->Fill();
    FPanel->Fill([this, scope](std::size_t row) { return FTable.Fields[row].Binding.Scope == *scope; });
}

void TTableDeviceForm::ShowSettings() {
    ShowFields();
    RefreshStates();
}

bool TTableDeviceForm::ProcessOkButtonClick() {
    // The base goes first: if it refuses, no on-OK field is written.
    if (!TDeviceForm::ProcessOkButtonClick()) return false;
    return FPanel->Apply();
}

void TTableDeviceForm::SetReadOnly(bool readOnly) {
    TDeviceForm::SetReadOnly(readOnly);
    // Passes on the flag the base ended up with, not the argument.
    FPanel->SetReadOnly(GetReadOnly());
}

}  // namespace orvik
