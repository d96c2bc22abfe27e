/*
 * Joins a field table's panel to the tag form base: edits go from the panel's rows into the
 * working tag, and the two callbacks bring name edits and stored fields back to the form. Showing
 * refills the panel, and OK passes the base's name check before the on-OK fields are written.
 */
#include "ui/forms/common/TableTagFormUnit.h"

#include <QLayout>
#include <QLineEdit>

#include <string_view>

#include "core/TagsUnit.h"

namespace orvik {

TTableTagForm::TTableTagForm(QWidget* owner, TDevice& device, bool newTag, const TTagFormTable& table,
                             const char* pagesName)
    : TTagForm(owner, device, newTag), FTable(table) {
    TTablePanel::TOptions options;
    options.OnNameEdit = [this](QLineEdit& edit) {
        connect(&edit, &QLineEdit::textChanged, this, [this, &edit] { OnChangeTagName(edit); });
    };
    options.OnFieldChanged = [this](std::size_t row) {
        const TTagFieldRow& changed = FTable.Fields[row];
        // The MQTT page offers publishing and subscribing as the access chosen now allows.
        if (changed.Binding.Key && std::string_view(changed.Binding.Key) == "access") RefillMQTTPanel();
        FieldChanged(changed);
    };
    options.PagesName = pagesName;
    // The source asks for the working tag at each use, because PrimaryInit makes it only after
    // this constructor has run.
    FPanel =
        new TTablePanel(MainPanel, table,
                        std::make_unique<TFieldSourceOf<TTag>>(table.Fields, [this] { return WorkingTag(); }),
                        std::move(options));
    MainPanel->layout()->addWidget(FPanel);
}

void TTableTagForm::ShowSettings() {
    FPanel->Fill();
    FPanel->RefreshStates();
}

void TTableTagForm::SetReadOnly(bool readOnly) {
    TTagForm::SetReadOnly(readOnly);
    FPanel->SetReadOnly(readOnly);
}

bool TTableTagForm::ProcessOkButtonClick() {
    // A refused name stops here, so no on-OK field is written.
    if (!TTagForm::ProcessOkButtonClick()) return false;
    return FPanel->Apply();
}

}  // namespace orvik
