/*
 * Edits a clone of one tag: the constructor copies the tag, hands the copy to the settings panel
 * and puts the OK and Cancel buttons below it. Nothing here writes back to the original. The form
 * owns the copy, so the caller has to read it through GetTag before the form is destroyed.
 */
#include "ui/forms/sources/MQTTSystemTagFormUnit.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "ui/forms/common/MQTTTagSettingsUnit.h"

namespace orvik {

TMQTTSystemTagForm::TMQTTSystemTagForm(QWidget* owner, const TTag& tag)
    : TModalForm(owner), FTag(tag.CloneSelf()) {
    setObjectName("MQTTSystemTagForm");
    SetFixedBorder(true);
    setWindowTitle(QString::fromUtf8(MQTTSystemTagTexts::Caption));
    FTag->SetOwner(tag.GetOwner());
    FTag->SetGroup(tag.GetGroup());
    auto* column = new QVBoxLayout(this);
    MainPanel = new QWidget(this);
    MainPanel->setObjectName("MainPanel");
    auto* main = new QVBoxLayout(MainPanel);
    main->setContentsMargins(0, 0, 0, 0);
    column->addWidget(MainPanel, 1);
    // An owner that is not a TDevice makes the cast yield null, and the panel is then built with a
    // null device.
    FPanel = new TMQTTTagSettingsForm(this, *MainPanel, dynamic_cast<TDevice*>(tag.GetOwner()), *FTag, false,
                                      false);

    ButtonsPanel = new QWidget(this);
    ButtonsPanel->setObjectName("ButtonsPanel");
    auto* buttons = new QHBoxLayout(ButtonsPanel);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    OkButton = new QPushButton(QString::fromUtf8(MQTTSystemTagTexts::Ok), ButtonsPanel);
    OkButton->setObjectName("OkButton");
    OkButton->setDefault(true);
    CancelButton = new QPushButton(QString::fromUtf8(MQTTSystemTagTexts::Cancel), ButtonsPanel);
    CancelButton->setObjectName("CancelButton");
    buttons->addWidget(OkButton);
    buttons->addWidget(CancelButton);
    column->addWidget(ButtonsPanel);
    connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
}

TMQTTSystemTagForm::~TMQTTSystemTagForm() {
    // The panel refers to the working copy: it goes first.
    delete FPanel;
}

}  // namespace orvik
