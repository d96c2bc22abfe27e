/*
 * Builds the panel for a device's MQTT settings: a table of its system tags above the defaults for
 * broker, automatic configuration and topic naming. The defaults are described as field rows, from
 * which a table panel makes the controls; the constructor then finds these by object name and lays
 * them out anew. Table rows follow the device's system tags by index, so the selected row leads
 * straight to the tag to edit or clear. Changes go directly into the device passed in, which has
 * to stay alive while the panel is in use.
 */
#include "ui/forms/common/DeviceMQTTBindFormUnit.h"

#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QShowEvent>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>
#include <vector>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/common/TablePanel.h"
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
// Null when there is no configuration, so callers test the result before using it. The list stays
// the configuration's own.
const TMQTTBrokersList* DeviceMQTTBindFormBrokers() {
    TConfiguration* config = Configuration();
    return config ? &config->GetMQTTBrokers() : nullptr;
}

constexpr const char* DeviceMQTTBindDefaultsBox = "DefaultsGroupBox";

// The broker item of the device's GUID; one naming no broker shows "Не выбран".
TFieldRow DeviceMQTTBindBrokerRow() {
    TFieldRow row =
        SettingRow<TDevice>(nullptr, DeviceMQTTBindDefaultsBox, "MQTTBrokersBox", TFieldKind::fkCombo,
                            DeviceMQTTBindTexts::Broker, nullptr, TApplyMode::amImmediate);
    row.Unknown = TUnknownValue::uvFirstItem;
    row.Binding.Get = [](const TDevice& d) { return TSettingValue(d.FMQTTBrokerGuid.ToString()); };
    row.Binding.Set = [](TDevice& d, const TSettingValue& v) {
        TGuid guid;
        TGuid::TryParse(std::get<std::string>(v), guid);
        const TMQTTBrokersList* brokers = DeviceMQTTBindFormBrokers();
        const TMQTTBroker* broker =
            brokers && !guid.IsNull() ? brokers->GetItem(brokers->FindBrokerByUID(guid)) : nullptr;
        // Name and GUID are written together from one broker, or both emptied when there is none,
        // so a name is not left beside another broker's GUID.
        d.FMQTTBroker = broker ? broker->FName : std::string();
        d.FMQTTBrokerGuid = broker ? broker->GetUniqueNumber() : TGuid{};
    };
    // The row table is built once for the program, while the brokers can change, so the choices
    // are gathered from the configuration on showing.
    row.ChoicesOnShow = [](const TDevice&) {
        // The entry for no broker must stay first: uvFirstItem falls back to the item at this
        // place. It carries the null GUID's text, which the setter turns into an empty name and
        // GUID.
        std::vector<TFieldChoice> items{{DeviceMQTTBindTexts::NoBroker, TGuid{}.ToString(), {}}};
        if (const TMQTTBrokersList* brokers = DeviceMQTTBindFormBrokers())
            for (std::size_t i = 0; i < brokers->GetCount(); ++i) {
                const TMQTTBroker* broker = brokers->GetItem(static_cast<long>(i));
                items.push_back({broker->FName, broker->GetUniqueNumber().ToString(), {}});
            }
        return items;
    };
    return row;
}
}  // namespace

const TDeviceFormTable& DeviceMQTTBindTable() {
    // One table is shared by all panels, so nothing in it may refer to a particular device or
    // widget; the accessors get their device as an argument.
    static const TDeviceFormTable table = [] {
        namespace T = DeviceMQTTBindTexts;
        using K = TFieldKind;
        const auto rule = [](TMQTTNamingRule naming) {
            return TSettingValue(std::int64_t{static_cast<int>(naming)});
        };
        TDeviceFormTable t;
        TFieldRow naming = SettingRow<TDevice>(nullptr, DeviceMQTTBindDefaultsBox, "NamingGroupBox",
                                               K::fkRadio, T::Naming, "mqttnaming", TApplyMode::amImmediate);
        naming.Choices = {{T::FullPath, rule(TMQTTNamingRule::mqttNameFull), "FullPathButton"},
                          {T::Hash, rule(TMQTTNamingRule::mqttNameHash), "HashSummButton"},
                          {T::Manual, rule(TMQTTNamingRule::mqttNameManual), "ManualButton"}};
        // A stored value that matches none of the three choices shows as the last one,
        // ManualButton. Reordering the choices would change this fallback.
        naming.Unknown = TUnknownValue::uvLastItem;
        t.Fields = {BoxRow<TDevice>(nullptr, DeviceMQTTBindDefaultsBox, T::Defaults),
                    DeviceMQTTBindBrokerRow(),
                    SettingRow<TDevice>(nullptr, DeviceMQTTBindDefaultsBox, "AutoConfigCheckBox", K::fkCheck,
                                        T::AutoConfig, "mqttautoconf", TApplyMode::amImmediate),
                    naming};
        return t;
    }();
    return table;
}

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
    // Cells only render the tag's values, so typing into them is off; a double click opens the
    // tag's own form instead.
    TagsListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    PopupMenu1 = DeviceMQTTBindFormNamed(new QMenu(TagsListView), "PopupMenu1");
    EditPopupMenuItem = DeviceMQTTBindFormNamed(
        PopupMenu1->addAction(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Edit)), "EditPopupMenuItem");
    DeletePopupMenuItem = DeviceMQTTBindFormNamed(
        PopupMenu1->addAction(DeviceMQTTBindFormQ(DeviceMQTTBindTexts::Delete)), "DeletePopupMenuItem");

    const TDeviceFormTable& table = DeviceMQTTBindTable();
    FFields = new TTablePanel(
        this, table, std::make_unique<TFieldSourceOf<TDevice>>(table.Fields, [this] { return FDevice; }));
    // Qt allows a widget one layout at a time, so the panel's own has to go before a new one is
    // set. Deleting a layout does not delete the widgets it arranged.
    delete FFields->layout();
    (new QVBoxLayout(FFields))->setContentsMargins(0, 0, 0, 0);
    QWidget* defaults = FFields->FindContainer(DeviceMQTTBindDefaultsBox);
    FFields->layout()->addWidget(defaults);
    // The broker beside its label, the switch and the naming below, the buttons in one row.
    QWidget* naming = FFields->findChild<QWidget*>("NamingGroupBox");
    // The object names used here must match the rows of DeviceMQTTBindTable: findChild returns
    // null for an unknown name, and the result is used at once.
    delete naming->layout();
    auto* buttons = new QHBoxLayout(naming);
    for (const char* button : {"FullPathButton", "HashSummButton", "ManualButton"})
        buttons->addWidget(naming->findChild<QWidget*>(button));
    buttons->addStretch();
    delete defaults->layout();
    auto* grid = new QGridLayout(defaults);
    grid->addWidget(defaults->findChild<QWidget*>("MQTTBrokersBoxLabel"), 0, 0);
    grid->addWidget(defaults->findChild<QWidget*>("MQTTBrokersBox"), 0, 1);
    // The last two numbers span one row and two columns, so the switch and the naming box below it
    // take the full width and only the broker row is split.
    grid->addWidget(defaults->findChild<QWidget*>("AutoConfigCheckBox"), 1, 0, 1, 2);
    grid->addWidget(naming, 2, 0, 1, 2);
    grid->setColumnStretch(1, 1);

    auto* column = new QVBoxLayout(this);
    // The stretch of 1 gives spare height to the tag table, while the defaults keep their own
    // size.
    column->addWidget(TagsListView, 1);
    column->addWidget(FFields);

    connect(TagsListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // An item view reports the point in its viewport's coordinates, so the viewport has to map
        // it. Mapping by the table would shift the menu by the height of the header.
        if (!FReadOnly) PopupMenu1->popup(TagsListView->viewport()->mapToGlobal(at));
    });
    connect(TagsListView, &QTableWidget::cellDoubleClicked, this, [this] {
        if (!FReadOnly) EditSelected();
    });
    connect(TagsListView, &QTableWidget::itemSelectionChanged, this, [this] { EnableRowCommands(); });
    // No selection signal has come yet, so the commands are disabled by hand for the empty table.
    EnableRowCommands();
    connect(EditPopupMenuItem, &QAction::triggered, this, [this] { EditSelected(); });
    connect(DeletePopupMenuItem, &QAction::triggered, this, [this] { DeleteSelected(); });
    // Needs both the table and FFields, so it comes after they are built.
    SetReadOnly(readOnly);
}

void TDeviceMQTTBindForm::showEvent(QShowEvent* event) {
    // Once FShown is set, by an earlier showing or a direct ShowSettings call, showing again does
    // not refill. Edits made in the panel reach the device and the rows at once, so they stay
    // visible.
    if (!event->spontaneous() && !FShown) ShowSettings();
    TEmbeddedForm::showEvent(event);
}

void TDeviceMQTTBindForm::ShowSettings() {
    FShown = true;
    {
        // The fields apply immediately, so a change signal during filling could write back into
        // the device. The quiet scope ends before RefreshStates.
        const forms::TQuietFill quiet(*FFields);
        FFields->Fill();
    }
    FFields->RefreshStates();
    TTagsList& tags = FDevice->GetSystemTags();
    // Shrinking the row count deletes surplus rows, and setItem below deletes the item it
    // replaces, so a refill leaves neither stale rows nor leaked items.
    TagsListView->setRowCount(static_cast<int>(tags.GetCount()));
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        for (int col = 0; col < 3; ++col)
            TagsListView->setItem(static_cast<int>(i), col, new QTableWidgetItem);
        // Needs the row's three items in place, as UpdateListItem uses them without a null test.
        UpdateListItem(static_cast<int>(i), *tag);
    }
    EnableRowCommands();
}

void TDeviceMQTTBindForm::SetReadOnly(bool readOnly) {
    FReadOnly = readOnly;
    // Without the custom policy the table sends no menu request. A double click does not depend on
    // the policy, so its handler tests FReadOnly itself.
    TagsListView->setContextMenuPolicy(readOnly ? Qt::NoContextMenu : Qt::CustomContextMenu);
    FFields->SetReadOnly(readOnly);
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
    // The current row can outlive the selection, so both are tested. The row number means
    // something only when a tag is returned.
    if (*row < 0 || TagsListView->selectedItems().isEmpty()) return nullptr;
    // Row 2 is system tag 2, as filled by ShowSettings; sorting the table would break this match.
    return FDevice->GetSystemTags().GetItem(*row);
}

void TDeviceMQTTBindForm::EnableRowCommands() {
    int row = -1;
    const bool selected = SelectedTag(&row) != nullptr;
    EditPopupMenuItem->setEnabled(selected);
    DeletePopupMenuItem->setEnabled(selected);
}

void TDeviceMQTTBindForm::EditSelected() {
    int row = -1;
    TTag* tag = SelectedTag(&row);
    if (!tag) return;
    TMQTTSystemTagForm form(FOwner, *tag);
    if (TRegisteredDialog(form).Exec() != QDialog::Accepted) return;
    // Reached only after OK. The tag is assigned before the row is redrawn, because UpdateListItem
    // reads its texts from the tag.
    tag->Assign(form.GetTag());
    UpdateListItem(row, *tag);
}

// Clears the tag's binding but keeps the tag: its row stays with empty broker and topic cells, so
// the rows below still match their tags.
void TDeviceMQTTBindForm::DeleteSelected() {
    int row = -1;
    TTag* tag = SelectedTag(&row);
    if (!tag) return;
    // Without a topic the tag has no publish or subscribe topic, so the broker link leaves it alone.
    tag->ChangeMQTT([](TTagMQTT& m) {
        m.FMQTTBroker.clear();
        m.FMQTTTopic.clear();
    });
    // Comes after the clearing, so that the names are updated with the topic already empty.
    tag->UpdateMQTTTopicNames();
    UpdateListItem(row, *tag);
}

}  // namespace orvik
