#pragma once
// The device form built from a field table (FieldTable.h): the table panel (TablePanel.h) over the
// working copy, the channel panel and the MQTT panel where the table names them, and apply-on-OK
// fields written after the base's name check.
//
// A kind whose form is only fields writes a table and a one-line class; a form with behaviour of its
// own (a block list) derives from this, adds its controls and overrides the few hooks below.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/common/FieldTable.h"
#include "ui/forms/common/TablePanel.h"

namespace orvik {

class TBlock;

class TTableDeviceForm : public TDeviceForm {
public:
    // The table outlives the form (the kinds keep theirs static).
    TTableDeviceForm(QWidget* owner, const TDeviceFormTable& table);
    ~TTableDeviceForm() override;

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;
    bool ProcessOkButtonClick() override;

    const TDeviceFormTable& GetTable() const { return FTable; }

protected:
    QWidget* GetChannelsFormParent() override { return FPanel->GetChannelsParent(); }
    QWidget* GetMQTTFormParent() override { return FPanel->GetMQTTPage(); }
    // The working copy is the factory's object of the type; the caption is the table's.
    void PrimaryInit(TDeviceType type) override;
    TSelectChannelForm* CreateSelectChannelForm(bool readOnly) override;

    // The block the selected-block fields edit; a form with a block list says which.
    virtual TBlock* SelectedBlock() { return nullptr; }
    // After an immediate field stored its value (a model switch redraws what depends on it).
    virtual void FieldChanged(const TFieldRow& /*row*/) {}

    // Fills the fields of one scope again (all: none given), quietly, then marks them.
    void ShowFields(std::optional<TFieldBinding::TScope> scope = std::nullopt);
    // The enable and visible predicates over the working copy, and the read-only flag.
    void RefreshStates() { FPanel->RefreshStates(); }
    // A page or group box of the table, by object name; null when none.
    QWidget* FindContainer(std::string_view name) const { return FPanel->FindContainer(name); }

private:
    const TDeviceFormTable& FTable;
    TTablePanel* FPanel = nullptr;
};

}  // namespace orvik
