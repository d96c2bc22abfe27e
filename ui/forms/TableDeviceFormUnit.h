#pragma once
// The device form built from a field table (FieldTable.h): its pages, boxes and controls in the
// table's order, the channel panel and the MQTT panel where the table names them, filling with the
// change events quiet and the marks set afterwards, immediate fields written at every change,
// apply-on-OK fields written after the base's name check, and read-only over every field.
//
// A kind whose form is only fields writes a table and a one-line class; a form with behaviour of its
// own (a block list) derives from this, adds its controls and overrides the few hooks below.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/forms/DeviceFormUnit.h"
#include "ui/forms/FieldTable.h"

class QLabel;
class QRadioButton;
class QTabWidget;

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
    QWidget* GetChannelsFormParent() override { return FChannelsParent; }
    QWidget* GetMQTTFormParent() override { return FMQTTPage; }
    // The working copy is the factory's object of the type; the caption is the table's.
    void PrimaryInit(TDeviceType type) override;
    TSelectChannelForm* CreateSelectChannelForm(bool readOnly) override;

    // The block the selected-block fields edit; a form with a block list says which.
    virtual TBlock* SelectedBlock() { return nullptr; }
    // After an immediate field stored its value (a model switch redraws what depends on it).
    virtual void FieldChanged(const TFieldRow& /*row*/) {}

    // Fills the fields of one scope again (all: none given), quietly, then marks them.
    void ShowFields(std::optional<TBindingScope> scope = std::nullopt);
    // The enable and visible predicates over the working copy, and the read-only flag.
    void RefreshStates();
    // A page or group box of the table, by object name; null when none.
    QWidget* FindContainer(std::string_view name) const;

private:
    struct TField {
        const TFieldRow* Row = nullptr;
        QWidget* Widget = nullptr;
        QLabel* Label = nullptr;
        std::vector<QRadioButton*> Radios;
        std::vector<TFieldChoice> Items;  // a combo's items of this showing
    };

    void Build();
    void BuildField(TField& field);
    void Connect(TField& field);
    void Fill(TField& field);
    void Mark(TField& field);
    void Unmark(TField& field);
    void Changed(TField& field);
    // The control's value with its check; Value is empty for a combo or radio row without a choice.
    TRuleResult Current(TField& field);
    const TSettingRow* BoundRow(const TField& field);
    bool IsTextField(const TField& field) const;
    bool IsBrowsable(const TFieldRow& row) const;

    const TDeviceFormTable& FTable;
    QTabWidget* PageControl = nullptr;
    std::vector<std::pair<std::string, QWidget*>> FContainers;
    std::vector<TField> FFields;
    QWidget* FChannelsParent = nullptr;
    QWidget* FMQTTPage = nullptr;
};

}  // namespace orvik
