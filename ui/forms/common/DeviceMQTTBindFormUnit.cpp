#include "ui/forms/common/DeviceMQTTBindFormUnit.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "ui/base/DialogsControl.h"
#include "ui/forms/sources/MQTTSystemTagFormUnit.h"

namespace orvik {

namespace {
QString DeviceMQTTBindFormQ(const char* text) {
    return QString::fromUtf8(text);
}
QString DeviceMQTTBindFormQ(const std::string& text) {
    return QString::fromStdString(text);
}
template <class W>
W* DeviceMQTTBindFormNamed(W* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}
const TMQTTBrokersList* DeviceMQTTBindFormBrokers() {
    TConfiguration* config = Configuration();
    return config ? &config->GetMQTTBrokers() : nullptr;
}
}  // namespace

TDeviceMQTTBindForm::TDeviceMQTTBindForm(QWidget* owner, QWidget& parent, TDevice& device, bool readOnly)
    : TEmbeddedForm(owner, parent), FOwner(owner), FDevice(&device) {
    setObjectName("DeviceMQTTBindForm");
    TagsListView = DeviceMQTTBindFormNamed(new QTableWidget(0, 3, this), "TagsListView");
    TagsListView->setHorizontalHeaderLabels({DeviceMQTTBindFormQ(DeviceMQTTBindTexts::SystemTag),
                                             DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Broker),
                                             DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Topic)});
    TagsListView->setColumnWidth(0, 150);
    TagsListView->setColumnWidth(1, 150);
    TagsListView->setColumnWidth(2, 250);
    TagsListView->horizontalHeader()->setStretchLastSection(true);
    TagsListView->verticalHeader()->hide();
    TagsListView->verticalHeader()->setDefaultSectionSize(TagsListView->fontMetrics().height() + 8);
    TagsListView->setShowGrid(true);
    TagsListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    TagsListView->setSelectionMode(QAbstractItemView::SingleSelection);
    TagsListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    PopupMenu1 = DeviceMQTTBindFormNamed(new QMenu(TagsListView), "PopupMenu1");
    EditPopupMenuItem = DeviceMQTTBindFormNamed(
        PopupMenu1->addAction(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Edit)), "EditPopupMenuItem");
    DeletePopupMenuItem = DeviceMQTTBindFormNamed(
        PopupMenu1->addAction(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Delete)), "DeletePopupMenuItem");

    DefaultsGroupBox = DeviceMQTTBindFormNamed(
        new QGroupBox(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Defaults), this), "DefaultsGroupBox");
    BrokerLabel = DeviceMQTTBindFormNamed(
        new QLabel(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Broker), DefaultsGroupBox), "BrokerLabel");
    MQTTBrokersBox = DeviceMQTTBindFormNamed(new QComboBox(DefaultsGroupBox), "MQTTBrokersBox");
    AutoConfigCheckBox = DeviceMQTTBindFormNamed(
        new QCheckBox(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::AutoConfig), DefaultsGroupBox),
        "AutoConfigCheckBox");
    NamingGroupBox = DeviceMQTTBindFormNamed(
        new QGroupBox(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Naming), DefaultsGroupBox), "NamingGroupBox");
    FullPathButton = DeviceMQTTBindFormNamed(
        new QRadioButton(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::FullPath), NamingGroupBox),
        "FullPathButton");
    HashSummButton = DeviceMQTTBindFormNamed(
        new QRadioButton(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Hash), NamingGroupBox), "HashSummButton");
    ManualButton = DeviceMQTTBindFormNamed(
        new QRadioButton(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Manual), NamingGroupBox), "ManualButton");
    auto* naming = new QHBoxLayout(NamingGroupBox);
    naming->addWidget(FullPathButton);
    naming->addWidget(HashSummButton);
    naming->addWidget(ManualButton);
    naming->addStretch();
    auto* defaults = new QGridLayout(DefaultsGroupBox);
    defaults->addWidget(BrokerLabel, 0, 0);
    defaults->addWidget(MQTTBrokersBox, 0, 1);
    defaults->addWidget(AutoConfigCheckBox, 1, 0, 1, 2);
    defaults->addWidget(NamingGroupBox, 2, 0, 1, 2);
    defaults->setColumnStretch(1, 1);

    auto* column = new QVBoxLayout(this);
    column->addWidget(TagsListView, 1);
    column->addWidget(DefaultsGroupBox);

    connect(TagsListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (!FReadOnly) PopupMenu1->popup(TagsListView->viewport()->mapToGlobal(at));
    });
    connect(TagsListView, &QTableWidget::cellDoubleClicked, this, [this] {
        if (!FReadOnly) EditSelected();
    });
    connect(EditPopupMenuItem, &QAction::triggered, this, [this] { EditSelected(); });
    connect(DeletePopupMenuItem, &QAction::triggered, this, [this] { DeleteSelected(); });
    connect(MQTTBrokersBox, &QComboBox::activated, this, [this](int i) { BrokersBoxChange(i); });
    connect(AutoConfigCheckBox, &QCheckBox::toggled, this,
            [this](bool on) { FDevice->FMQTTAutoConfig = on; });
    const std::pair<QRadioButton*, TMQTTNamingRule> rules[] = {
        {FullPathButton, TMQTTNamingRule::mqttNameFull},
        {HashSummButton, TMQTTNamingRule::mqttNameHash},
        {ManualButton, TMQTTNamingRule::mqttNameManual}};
    for (auto [button, rule] : rules)
        connect(button, &QRadioButton::toggled, this, [this, rule](bool on) {
            if (on) FDevice->FMQTTNaming = rule;
        });
    SetReadOnly(readOnly);
}

void TDeviceMQTTBindForm::showEvent(QShowEvent* event) {
    if (!event->spontaneous() && !FShown) ShowSettings();
    TEmbeddedForm::showEvent(event);
}

void TDeviceMQTTBindForm::ShowSettings() {
    FShown = true;
    const QSignalBlocker a(MQTTBrokersBox), b(AutoConfigCheckBox), c(FullPathButton), d(HashSummButton),
        e(ManualButton);
    FillMQTTBrokersList();
    int item = 0;
    if (const TMQTTBrokersList* brokers = DeviceMQTTBindFormBrokers()) {
        const long at = brokers->FindBrokerByUID(FDevice->FMQTTBrokerGuid);
        if (!FDevice->FMQTTBrokerGuid.IsNull() && at >= 0) item = static_cast<int>(at) + 1;
    }
    MQTTBrokersBox->setCurrentIndex(item);
    switch (FDevice->FMQTTNaming) {
        case TMQTTNamingRule::mqttNameFull:
            FullPathButton->setChecked(true);
            break;
        case TMQTTNamingRule::mqttNameHash:
            HashSummButton->setChecked(true);
            break;
        default:
            ManualButton->setChecked(true);
            break;
    }
    AutoConfigCheckBox->setChecked(FDevice->FMQTTAutoConfig);
    TTagsList& tags = FDevice->GetSystemTags();
    TagsListView->setRowCount(static_cast<int>(tags.GetCount()));
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        for (int col = 0; col < 3; ++col)
            TagsListView->setItem(static_cast<int>(i), col, new QTableWidgetItem);
        UpdateListItem(static_cast<int>(i), *tag);
    }
}

void TDeviceMQTTBindForm::SetReadOnly(bool readOnly) {
    FReadOnly = readOnly;
    TagsListView->setContextMenuPolicy(readOnly ? Qt::NoContextMenu : Qt::CustomContextMenu);
    for (QWidget* control : DefaultsGroupBox->findChildren<QWidget*>()) control->setEnabled(!readOnly);
}

void TDeviceMQTTBindForm::FillMQTTBrokersList() {
    MQTTBrokersBox->clear();
    MQTTBrokersBox->addItem(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::NoBroker));
    if (const TMQTTBrokersList* brokers = DeviceMQTTBindFormBrokers())
        for (std::size_t i = 0; i < brokers->GetCount(); ++i)
            MQTTBrokersBox->addItem(DeviceMQTTBindFormQ(brokers->GetItem(static_cast<long>(i))->FName));
}

void TDeviceMQTTBindForm::UpdateListItem(int row, const TTag& tag) {
    const QString texts[] = {DeviceMQTTBindFormQ(tag.GetName()),
                             DeviceMQTTBindFormQ(tag.MQTT().FMQTTBroker.str()),
                             DeviceMQTTBindFormQ(tag.MQTT().FMQTTTopic.str())};
    // The hint under the mouse is the tag's description, over any cell of its row.
    const QString hint = DeviceMQTTBindFormQ(tag.GetDescription());
    for (int col = 0; col < 3; ++col) {
        QTableWidgetItem* item = TagsListView->item(row, col);
        item->setText(texts[col]);
        item->setToolTip(hint);
    }
}

TTag* TDeviceMQTTBindForm::SelectedTag(int* row) const {
    *row = TagsListView->currentRow();
    if (*row < 0 || TagsListView->selectedItems().isEmpty()) return nullptr;
    return FDevice->GetSystemTags().GetItem(*row);
}

void TDeviceMQTTBindForm::EditSelected() {
    int row = -1;
    TTag* tag = SelectedTag(&row);
    if (!tag) return;
    TMQTTSystemTagForm form(FOwner, *tag);
    if (TRegisteredDialog(form).Exec() != QDialog::Accepted) return;
    tag->Assign(form.GetTag());
    UpdateListItem(row, *tag);
}

void TDeviceMQTTBindForm::DeleteSelected() {
    int row = -1;
    TTag* tag = SelectedTag(&row);
    if (!tag) return;
    // Without a topic the tag has no publish or subscribe topic, so the broker link leaves it alone.
    tag->ChangeMQTT([](TTagMQTT& m) {
        m.FMQTTBroker.clear();
        m.FMQTTTopic.clear();
    });
    tag->UpdateMQTTTopicNames();
    UpdateListItem(row, *tag);
}

void TDeviceMQTTBindForm::BrokersBoxChange(int item) {
    const TMQTTBrokersList* brokers = DeviceMQTTBindFormBrokers();
    const TMQTTBroker* broker = brokers && item > 0 ? brokers->GetItem(item - 1) : nullptr;
    FDevice->FMQTTBroker.clear();
    FDevice->FMQTTBrokerGuid = TGuid{};
    if (broker) {
        FDevice->FMQTTBroker = broker->FName;
        FDevice->FMQTTBrokerGuid = broker->GetUniqueNumber();
    }
}

}  // namespace orvik
