/*
 * Builds the forms of five I-7000 modules from their field tables and gives three of them a list
 * of read blocks. Showing the settings or switching the model redraws the list and selects row 0;
 * the block of that row is then looked up and its fields are shown. Choosing another row enters
 * the same path at the lookup. The selected block is a bare pointer into the working copy, so it
 * must be cleared whenever the blocks may have been rebuilt.
 */
#include "ui/forms/io/DCONFormsUnit.h"

#include <QFormLayout>
#include <QListWidget>
#include <QSignalBlocker>

#include <string_view>

#include "core/Blocks.h"
#include "core/DevicesUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/common/DeviceFormTables.h"

namespace orvik {

TI7017DeviceForm::TI7017DeviceForm(QWidget* owner) : TTableDeviceForm(owner, I7017FormTable()) {}
TI7043DeviceForm::TI7043DeviceForm(QWidget* owner) : TTableDeviceForm(owner, I7043FormTable()) {}
TI7041DeviceForm::TI7041DeviceForm(QWidget* owner) : TDCONBlocksDeviceForm(owner, I7041FormTable()) {}
TI7050DeviceForm::TI7050DeviceForm(QWidget* owner) : TDCONBlocksDeviceForm(owner, I7050FormTable()) {}
TI7012DeviceForm::TI7012DeviceForm(QWidget* owner) : TDCONBlocksDeviceForm(owner, I7012FormTable()) {}

TDCONBlocksDeviceForm::TDCONBlocksDeviceForm(QWidget* owner, const TDeviceFormTable& table)
    : TTableDeviceForm(owner, table) {
    QWidget* box = FindContainer(DeviceFormNames::BlocksBox);
    BlocksListBox = new QListWidget(box);
    BlocksListBox->setObjectName(DeviceFormNames::BlocksList);
    // Row 0 puts the list above the box's other rows. The cast relies on the box having a form
    // layout.
    static_cast<QFormLayout*>(box->layout())->insertRow(0, BlocksListBox);
    connect(BlocksListBox, &QListWidget::currentRowChanged, this, [this] { ShowBlockSettings(); });
}

void TDCONBlocksDeviceForm::ShowSettings() {
    // The working copy may have been given other blocks since the last showing.
    FSelectedBlock = nullptr;
    TTableDeviceForm::ShowSettings();
    DrawBlocks();
}

void TDCONBlocksDeviceForm::SetReadOnly(bool readOnly) {
    TTableDeviceForm::SetReadOnly(readOnly);
    // Still browsable: another block's settings can be looked at.
    BlocksListBox->setEnabled(true);
}

void TDCONBlocksDeviceForm::FieldChanged(const TFieldRow& row) {
    // The driver built the blocks of the new model anew.
    if (std::string_view(row.Name) == DeviceFormNames::Models) DrawBlocks();
}

void TDCONBlocksDeviceForm::DrawBlocks() {
    {
        // Unblocked, clear() would report row -1 and show fields through the old pointer, whose
        // block may be gone.
        const QSignalBlocker quiet(BlocksListBox);
        BlocksListBox->clear();
        for (TBlock* block : GetDevice()->GetReadBlocks()) BlocksListBox->addItem(forms::Q(block->GetName()));
        BlocksListBox->setCurrentRow(0);
    }
    FSelectedBlock = nullptr;
    ShowBlockSettings();
}

void TDCONBlocksDeviceForm::GetSelectedBlock() {
    const int row = BlocksListBox->currentRow();
    TBlocksList& blocks = GetDevice()->GetReadBlocks();
    // With no valid row the pointer stays as it was, so DrawBlocks clears it first.
    if (row >= 0 && static_cast<std::size_t>(row) < blocks.GetCount()) FSelectedBlock = blocks.GetItem(row);
}

void TDCONBlocksDeviceForm::ShowBlockSettings() {
    GetSelectedBlock();
    // Reached with an empty block list; the fields are left alone.
    if (!FSelectedBlock) return;
    ShowFields(&DeviceScope::SelectedBlock);
}

void RegisterDCONForms() {
    // A local static is initialised once, so later calls add no creators.
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtI7017, TDeviceForm::FormCreator<TI7017DeviceForm>());
        TDeviceForm::AddFormCreator(dtI7041, TDeviceForm::FormCreator<TI7041DeviceForm>());
        TDeviceForm::AddFormCreator(dtI7043, TDeviceForm::FormCreator<TI7043DeviceForm>());
        TDeviceForm::AddFormCreator(dtI7050, TDeviceForm::FormCreator<TI7050DeviceForm>());
        TDeviceForm::AddFormCreator(dtI7012, TDeviceForm::FormCreator<TI7012DeviceForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
