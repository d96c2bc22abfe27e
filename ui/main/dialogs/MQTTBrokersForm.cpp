/*
 * Runs the dialog that edits MQTT brokers: a list of brokers beside a panel of fields for the
 * selected one. The panel is built from a static table of fields, and a list row carries its
 * broker's address, so a selection change can set FSelected and refill the panel from it. Field
 * changes come back through FieldChanged, which updates the row's text and the browse buttons.
 * FSelected must be set before the panel or the buttons are refreshed, since both read it. The
 * dialog works on clones it frees itself; EditMQTTBrokersSettings applies them to the
 * configuration after OK.
 */
#include "ui/main/dialogs/MQTTBrokersForm.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSizePolicy>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Messages.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/main/dialogs/ServerSettingsRules.h"

namespace orvik {

namespace {
using forms::MakeButton;
using forms::Q;
using TBrokersFormRow = TFieldRowOf<TMQTTBroker>;

// Reads back the address AddBroker stored in column 0. It is good only while the broker lives, so
// a row and its broker have to be deleted together.
TMQTTBroker* BrokerOf(const QTreeWidgetItem* item) {
    return reinterpret_cast<TMQTTBroker*>(item->data(0, Qt::UserRole).value<quintptr>());
}

// The box is the name of the BrokersFormBox row that groups this one, or null for a row in no
// group.
TBrokersFormRow BrokersFormRow(const char* box, const char* name, TFieldKind kind, const char* caption,
                               const char* key, TFieldRule rule = {}) {
    return SettingRow<TMQTTBroker>(nullptr, box, name, kind, caption, key, TApplyMode::amImmediate,
                                   std::move(rule));
}

TBrokersFormRow BrokersFormBox(const char* name, const char* caption) {
    return BoxRow<TMQTTBroker>(nullptr, name, caption);
}

// A TLS setting: offered only while TLS is on.
TBrokersFormRow BrokersFormTLSRow(const char* name, TFieldKind kind, const char* caption, const char* key) {
    TBrokersFormRow row = BrokersFormRow("SSLGroupBox", name, kind, caption, key);
    // The test reads the broker rather than the check box, so the answer changes once the new
    // value has been written to the broker.
    row.Enabled = [](const TMQTTBroker& broker) { return broker.FSSLEnable; };
    return row;
}

// Puts widgets to the right of a field in its form row: a browse button beside the edit that fills
// the row, or a small control beside one that keeps its own width.
void BrokersFormBeside(QWidget& field, std::initializer_list<QWidget*> extras, bool fieldFills) {
    // The field must still sit directly in a form layout. After this call its parent is the new
    // line widget, so a second call for the same field would not find the form.
    auto* form = qobject_cast<QFormLayout*>(field.parentWidget()->layout());
    for (QWidget* extra : extras) {
        // A control with a row of its own leaves it.
        if (form->indexOf(extra) >= 0) {
            // takeRow hands back the layout items without deleting the widgets. Deleting the items
            // therefore leaves the extra alive to be placed again below.
            const QFormLayout::TakeRowResult taken = form->takeRow(extra);
            delete taken.labelItem;
            delete taken.fieldItem;
        }
    }
    // The position is read after the extras' rows are gone, because taking a row moves the later
    // ones up: with an extra in row 2, a field in row 3 is now in row 2.
    int row = -1;
    QFormLayout::ItemRole role{};
    form->getWidgetPosition(&field, &row, &role);
    // Empties the cell but keeps the row and its label. The cell has to be free before setWidget
    // can put the line there.
    delete form->takeAt(form->indexOf(&field));
    auto* line = new QWidget;
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    // With stretch 1 the field takes the spare width. With 0 it keeps its own, and the stretch
    // added at the end takes up the rest.
    layout->addWidget(&field, fieldFills ? 1 : 0);
    if (!fieldFills) layout->addSpacing(20);
    for (QWidget* extra : extras) layout->addWidget(extra);
    if (!fieldFills) layout->addStretch(1);
    form->setWidget(row, role, line);
}

// Gives a labelled row its own label column, so a long caption there leaves the other rows' fields
// their width.
void BrokersFormOwnColumn(QWidget& field) {
    // Works on a row that has both a label and a field widget, since both are moved into the
    // nested form.
    auto* form = qobject_cast<QFormLayout*>(field.parentWidget()->layout());
    int row = -1;
    QFormLayout::ItemRole role{};
    form->getWidgetPosition(&field, &row, &role);
    // Label and field leave the form together and are reparented by addRow; the emptied layout
    // items are then deleted here, as the form no longer owns them.
    const QFormLayout::TakeRowResult taken = form->takeRow(row);
    auto* holder = new QWidget;
    auto* own = new QFormLayout(holder);
    own->setContentsMargins(0, 0, 0, 0);
    own->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    own->addRow(taken.labelItem->widget(), taken.fieldItem->widget());
    delete taken.labelItem;
    delete taken.fieldItem;
    // Inserted as a single widget, the holder spans both columns of the outer form, so its caption
    // no longer counts towards the outer label column.
    form->insertRow(row, holder);
}
}  // namespace

const TFormTableOf<TMQTTBroker>& MQTTBrokersFormTable() {
    // Built on the first call and shared afterwards, so the row numbers the panel reports can be
    // looked up in this same table.
    static const TFormTableOf<TMQTTBroker> table = [] {
        using namespace MQTTBrokersTexts;
        using K = TFieldKind;
        TFormTableOf<TMQTTBroker> t;
        t.Caption = Caption;
        // This row and the reconnect one are built ahead of the list because they need a member
        // set that BrokersFormRow doesn't take.
        TBrokersFormRow qos = BrokersFormRow("WillGroupBox", "WillComboBox", K::fkCombo, WillQos, "willqos");
        // Pairs the shown text with the integer behind it: choosing "1" stands for the value 1.
        qos.Choices = {{"0", std::int64_t{0}, {}}, {"1", std::int64_t{1}, {}}, {"2", std::int64_t{2}, {}}};
        TBrokersFormRow reconnect = BrokersFormRow(nullptr, "ReconnectEdit", K::fkInteger, Reconnect,
                                                   "reconect_period", TFieldRule::NonNegative());
        reconnect.Hint = ReconnectHint;
        t.Fields = {
            BrokersFormRow(nullptr, "NameEdit", K::fkText, Name, "name"),
            BrokersFormRow(nullptr, "AddressEdit", K::fkText, Address, "host"),
            BrokersFormRow(nullptr, "PortEdit", K::fkInteger, Port, "port", TFieldRule::NonNegative()),
            BrokersFormRow(nullptr, "UserEdit", K::fkText, User, "user"),
            BrokersFormRow(nullptr, "PasswordEdit", K::fkPassword, Password, "password"),
            BrokersFormRow(nullptr, "ClientIDEdit", K::fkText, ClientID, "id"),
            BrokersFormBox("WillGroupBox", WillGroup),
            BrokersFormRow("WillGroupBox", "WillTopicEdit", K::fkText, WillTopic, "willname"),
            BrokersFormRow("WillGroupBox", "WillValueEdit", K::fkText, WillValue, "willvalue"),
            qos,
            BrokersFormRow("WillGroupBox", "WillRetainBox", K::fkCheck, WillRetain, "willretain"),
            BrokersFormRow(nullptr, "PublishPeriodEdit", K::fkInteger, PublishPeriod, "publishperiod",
                           TFieldRule::NonNegative()),
            BrokersFormBox("SSLGroupBox", SSLGroup),
            BrokersFormRow("SSLGroupBox", "SSLCheckBox", K::fkCheck, SSLEnable, "sslenable"),
            BrokersFormTLSRow("SSLVerifyCheckBox", K::fkCheck, SSLVerify, "sslverify"),
            BrokersFormTLSRow("CACertEdit", K::fkText, CACert, "sslcacertpath"),
            BrokersFormTLSRow("ClientCertEdit", K::fkText, ClientCert, "sslclientcertpath"),
            BrokersFormTLSRow("ClientKeyEdit", K::fkText, ClientKey, "sslclientkeypath"),
            reconnect,
            BrokersFormBox("TopicGroupBox", TopicGroup),
            BrokersFormRow("TopicGroupBox", "RootTopicEdit", K::fkText, RootTopic, "prefix"),
            BrokersFormRow("TopicGroupBox", "PublishTopicEdit", K::fkText, PublishTopic, "pubsuff"),
            BrokersFormRow("TopicGroupBox", "SubscribeTopicEdit", K::fkText, SubscribeTopic, "subsuff"),
        };
        return t;
    }();
    return table;
}

TMQTTBrokersForm::TMQTTBrokersForm(QWidget* owner) : TModalForm(owner) {
    setWindowTitle(Q(MQTTBrokersTexts::Caption));
    SetFixedBorder(true);

    // The settings of the selected broker.
    FPanel = new QWidget;
    FPanel->setObjectName("SettingsPanel");
    TTablePanel::TOptions options;
    options.OnFieldChanged = [this](std::size_t row) { FieldChanged(row); };
    const TFormTableOf<TMQTTBroker>& table = MQTTBrokersFormTable();
    // The source gets a function, not a pointer, so it asks for FSelected anew and follows the
    // selection without the panel being rebuilt.
    FFields = new TTablePanel(
        FPanel, table,
        std::make_unique<TFieldSourceOf<TMQTTBroker>>(table.Fields, [this] { return FSelected; }),
        std::move(options));
    // The retain flag stands beside the QoS it goes with, as the paths beside their "..." buttons.
    BrokersFormBeside(*FFields->findChild<QWidget*>("WillComboBox"),
                      {FFields->findChild<QWidget*>("WillRetainBox")}, false);
    // The two periods' long captions leave the broker's own fields their width.
    for (const char* period : {"PublishPeriodEdit", "ReconnectEdit"})
        BrokersFormOwnColumn(*FFields->findChild<QWidget*>(period));
    AddBrowseButton("CACertEdit", "CACertButton");
    AddBrowseButton("ClientCertEdit", "ClientCertButton");
    AddBrowseButton("ClientKeyEdit", "ClientKeyButton");
    auto* panel = new QVBoxLayout(FPanel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->addWidget(FFields);
    panel->addStretch(1);
    // The settings keep their room while hidden, so the list has the same width with or without
    // them: it never fills the dialog to be squeezed back when a broker's settings show.
    QSizePolicy room = FPanel->sizePolicy();
    room.setRetainSizeWhenHidden(true);
    FPanel->setSizePolicy(room);
    FPanel->hide();

    namespace T = MQTTBrokersTexts;
    const forms::TListDialogFrame frame =
        forms::MakeListDialogFrame(*this, *FPanel,
                                   {.ListName = "BrokersListView",
                                    .Columns = {{T::NameColumn, 100}, {T::AddressColumn, 150}},
                                    .Selection = QAbstractItemView::ExtendedSelection,
                                    .ListWidth = 270,
                                    .AddCaption = T::Add,
                                    .DeleteCaption = T::Delete,
                                    .DuplicateCaption = T::Duplicate,
                                    .OkCaption = T::Ok,
                                    .CancelCaption = T::Cancel,
                                    .Size = QSize(698, 757)});
    FList = frame.List;
    // Both columns stay whole beside a vertical scroll bar.
    int columns = 2 * FList->frameWidth() + FList->verticalScrollBar()->sizeHint().width();
    for (int column = 0; column < FList->columnCount(); ++column) columns += FList->columnWidth(column);
    FList->setMinimumWidth(std::max(FList->minimumWidth(), columns));
    // SelectionChanged uses the two buttons stored further down. Rows are first added after
    // construction, so the pointers are set by then.
    connect(FList, &QTreeWidget::itemSelectionChanged, this, [this] { SelectionChanged(); });
    connect(frame.AddButton, &QPushButton::clicked, this, [this] { NewBroker(); });
    connect(frame.DeleteButton, &QPushButton::clicked, this, [this] { DeleteBrokers(); });
    connect(frame.DuplicateButton, &QPushButton::clicked, this, [this] { DuplicateBroker(); });
    connect(frame.OkButton, &QPushButton::clicked, this, [this] { accept(); });
    connect(frame.CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
    FDeleteButton = frame.DeleteButton;
    FDuplicateButton = frame.DuplicateButton;
    EnableListButtons();
}

// FBrokers doesn't own its items, so they are deleted by hand. DeleteBrokers takes its brokers out
// of the list first, which keeps them from being freed twice.
TMQTTBrokersForm::~TMQTTBrokersForm() {
    for (std::size_t i = 0; i < FBrokers.GetCount(); ++i) delete FBrokers.GetItem(static_cast<long>(i));
    FBrokers.Clear();
}

void TMQTTBrokersForm::AddBrowseButton(const char* editName, const char* buttonName) {
    auto* edit = FFields->findChild<QLineEdit*>(editName);
    QPushButton* button = MakeButton(buttonName, MQTTBrokersTexts::Browse);
    button->setFixedWidth(30);
    connect(button, &QPushButton::clicked, this, [edit] {
        TFileChoice choice;
        choice.Filter = MQTTBrokersTexts::FileFilter;
        // No file chosen leaves the path as it was.
        if (const auto file = FileDialogs().OpenFile(choice)) edit->setText(Q(*file));
    });
    BrokersFormBeside(*edit, {button}, true);
    // The buttons are not rows of the field table, so they are kept here for EnableSSL to switch.
    FBrowseButtons.push_back(button);
}

void TMQTTBrokersForm::LoadBrokers(const TMQTTBrokersList& brokers) {
    // Appends to whatever rows exist. The release passes the clone to the form, which frees it in
    // the destructor or on deletion.
    for (std::size_t i = 0; i < brokers.GetCount(); ++i)
        AddBroker(brokers.GetItem(static_cast<long>(i))->CloneBroker(false).release());
    if (FList->topLevelItemCount() > 0) {
        // AddBroker selects the row it adds, so after the loop the last one is selected; this
        // moves the selection to the first. An empty list leaves nothing selected and the panel
        // hidden.
        FList->clearSelection();
        FList->topLevelItem(0)->setSelected(true);
    }
}

// Takes over the broker and makes its row the sole selection, which brings its settings up through
// SelectionChanged.
void TMQTTBrokersForm::AddBroker(TMQTTBroker* broker) {
    FBrokers.AddBroker(broker);
    auto* item = new QTreeWidgetItem({Q(broker->FName), Q(broker->FHost)});
    // Must come before the row is selected, because SelectionChanged reads the address at once.
    item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(broker)));
    FList->addTopLevelItem(item);
    // The list allows several selected rows. Without this the old row would stay selected beside
    // the new one, and two rows mean no FSelected.
    FList->clearSelection();
    item->setSelected(true);
    // Moves the keyboard position to the new row; NoUpdate leaves the selection just made alone.
    FList->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
}

void TMQTTBrokersForm::NewBroker() {
    AddBroker(new TMQTTBroker);
}

void TMQTTBrokersForm::DuplicateBroker() {
    if (!FSelected) return;
    std::unique_ptr<TMQTTBroker> copy = FSelected->CloneBroker(true);
    // An MQTT server drops an existing connection when another client connects with the same ID,
    // so the copy gets one of its own.
    copy->MakeNewClientID();
    AddBroker(copy.release());
}

void TMQTTBrokersForm::DeleteBrokers() {
    if (Messages().Question(windowTitle().toStdString(), MQTTBrokersTexts::DeleteQuestion) != TAnswer::Yes)
        return;
    // A list of its own, so deleting rows below doesn't disturb the loop.
    const QList<QTreeWidgetItem*> rows = FList->selectedItems();
    {
        const forms::TQuietFill quiet{FList};
        for (QTreeWidgetItem* row : rows) {
            TMQTTBroker* broker = BrokerOf(row);
            // The broker leaves FBrokers before it is freed, so the list holds no dangling
            // pointer. Deleting the row also takes it out of the tree.
            FBrokers.RemoveBroker(broker);
            delete broker;
            delete row;
        }
    }
    // FSelected may point at a broker just freed, so it is cleared before EnableListButtons reads
    // it.
    FSelected = nullptr;
    FPanel->hide();
    EnableListButtons();
}

// Off where they would act on nothing: a Delete with no row would ask about nothing, a Duplicate
// without exactly one row would do nothing.
void TMQTTBrokersForm::EnableListButtons() {
    FDeleteButton->setEnabled(!FList->selectedItems().isEmpty());
    FDuplicateButton->setEnabled(FSelected != nullptr);
}

void TMQTTBrokersForm::SelectionChanged() {
    const QList<QTreeWidgetItem*> rows = FList->selectedItems();
    // One selected row gives its broker; none, or two and more, give null, which hides the panel
    // and turns Duplicate off.
    FSelected = rows.size() == 1 ? BrokerOf(rows.front()) : nullptr;
    EnableListButtons();
    if (!FSelected) {
        FPanel->hide();
        return;
    }
    // Filled before it is shown, so the previous broker's values don't appear.
    ShowBroker();
    FPanel->show();
}

// Needs FSelected set. Values go in first, then the rows' states, then the browse buttons, which
// the panel's own refresh doesn't cover.
void TMQTTBrokersForm::ShowBroker() {
    // Marks too: a mark left by the previous broker goes.
    FFields->Fill();
    FFields->RefreshStates();
    EnableSSL();
}

// The row is an index into the table's fields, and the widget's name there decides what else has
// to follow the change.
void TMQTTBrokersForm::FieldChanged(std::size_t row) {
    const std::string_view name = MQTTBrokersFormTable().Fields[row].Name;
    // The list's row shows the broker's name and host as they are typed.
    if (name == "NameEdit" || name == "AddressEdit") {
        // The panel shows only while one row is selected, so the first selected row is the one for
        // FSelected. Column 0 holds the name and column 1 the host, as in AddBroker.
        const QList<QTreeWidgetItem*> rows = FList->selectedItems();
        if (!rows.isEmpty())
            rows.front()->setText(name == "NameEdit" ? 0 : 1,
                                  Q(name == "NameEdit" ? FSelected->FName : FSelected->FHost));
    }
    if (name == "SSLCheckBox") EnableSSL();
}

// With no single broker selected the buttons are off, whatever the TLS setting was before.
void TMQTTBrokersForm::EnableSSL() {
    for (QPushButton* button : FBrowseButtons) button->setEnabled(FSelected && FSelected->FSSLEnable);
}

// Returns false, with the configuration's brokers left alone, when there is no configuration, the
// dialog isn't accepted or a run is on.
bool EditMQTTBrokersSettings(QWidget* owner, const std::function<void()>& changed) {
    TConfiguration* config = Configuration();
    if (!config) return false;
    TMQTTBrokersForm form(owner);
    form.LoadBrokers(config->GetMQTTBrokers());
    TRegisteredDialog registered(form);
    // The run state is read after the dialog closes, as it may have changed while the dialog was
    // open. OK during a run discards the edits.
    if (registered.Exec() != QDialog::Accepted || AppState().GetRunning()) return false;
    // Has to happen while the form exists, since its destructor frees the brokers still in its
    // list. The callback comes afterwards, so it sees the new settings.
    ApplyBrokers(form.Brokers(), *config);
    if (changed) changed();
    return true;
}

}  // namespace orvik
