#pragma once
// The I-7000 module forms. The single-block modules (I-7017, I-7043) are their tables alone; the
// block-list modules (I-7041, I-7050, I-7012) add the list of their read blocks, whose selected block
// the block fields edit live, and redraw it when a model switch rebuilds the blocks.
#include "ui/forms/common/TableDeviceFormUnit.h"

class QListWidget;

namespace orvik {

class TI7017DeviceForm : public TTableDeviceForm {
public:
    explicit TI7017DeviceForm(QWidget* owner);
};

class TI7043DeviceForm : public TTableDeviceForm {
public:
    explicit TI7043DeviceForm(QWidget* owner);
};

class TDCONBlocksDeviceForm : public TTableDeviceForm {
public:
    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

protected:
    TDCONBlocksDeviceForm(QWidget* owner, const TDeviceFormTable& table);
    TBlock* SelectedBlock() override { return FSelectedBlock; }
    void FieldChanged(const TFieldRow& row) override;

    // The read blocks anew in the list, the first one selected and shown.
    void DrawBlocks();
    // The selected item's block; kept when nothing is selected.
    void GetSelectedBlock();
    void ShowBlockSettings();

private:
    QListWidget* BlocksListBox;
    TBlock* FSelectedBlock = nullptr;  // in the working copy's read blocks; not owned
};

class TI7041DeviceForm : public TDCONBlocksDeviceForm {
public:
    explicit TI7041DeviceForm(QWidget* owner);
};

class TI7050DeviceForm : public TDCONBlocksDeviceForm {
public:
    explicit TI7050DeviceForm(QWidget* owner);
};

class TI7012DeviceForm : public TDCONBlocksDeviceForm {
public:
    explicit TI7012DeviceForm(QWidget* owner);
};

// Registers the five forms for their device types; repeated calls register once.
void RegisterDCONForms();

}  // namespace orvik
