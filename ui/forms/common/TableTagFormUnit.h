#pragma once
// The tag form built from a field table (FieldTable.h): the table panel (TablePanel.h) over the
// working tag holds the rows every tag form shares (name, description, OPC update, periods) and the
// kind's own keyed rows; the scale and MQTT panels go on the pages the table marks for them. A form
// with behaviour of its own (addresses, catalogue choices, browsing, a default value) derives from
// this and adds its controls to a page or box of the table.
#include <string_view>

#include "ui/forms/common/FieldTable.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/forms/common/TagFormUnit.h"

namespace orvik {

class TTableTagForm : public TTagForm {
public:
    // The table outlives the form (the kinds keep theirs static).
    TTableTagForm(QWidget* owner, TDevice& device, bool newTag, const TTagFormTable& table,
                  const char* pagesName = "PageControl");

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;
    bool ProcessOkButtonClick() override;

    const TTagFormTable& GetTable() const { return FTable; }
    TTablePanel& GetPanel() const { return *FPanel; }

protected:
    QWidget* GetMQTTFormParent() override { return FPanel->GetMQTTPage(); }
    QWidget* GetScaleFormParent() override { return FPanel->GetScalePage(); }
    // After a field stored its value (what depends on it shows again).
    virtual void FieldChanged(const TTagFieldRow& /*row*/) {}
    // A page or group box of the table, by object name; null when none.
    QWidget* FindContainer(std::string_view name) const { return FPanel->FindContainer(name); }

private:
    const TTagFormTable& FTable;
    TTablePanel* FPanel = nullptr;
};

}  // namespace orvik
