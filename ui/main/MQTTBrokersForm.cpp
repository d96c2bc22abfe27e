/*
 * Edits the configuration's MQTT brokers in a dialog that works on copies. LoadBrokers clones each
 * broker, and every list row carries the pointer to its clone. Selecting a single row sets
 * FSelected, the state shared by the field handlers: ShowBroker fills the fields from it, and each
 * later edit is written through it at once. EditMQTTBrokersSettings transfers the clones to the
 * configuration only after the dialog is accepted, so cancelling just discards them with the form.
 */
#include "ui/main/MQTTBrokersForm.h"
#include "ui/base/FormWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/Marks.h"
#include "ui/base/Messages.h"
#include "ui/main/ServerSettingsRules.h"

namespace orvik {

namespace {
using forms::MakeButton;
using forms::MakeLabel;
using forms::Q;

// Reads back the pointer that AddBroker stored in column 0. It is good only while the broker is
// still in FBrokers; DeleteBrokers removes the row together with its broker.
TMQTTBroker* BrokerOf(const QTreeWidgetItem* item) {
    return reinterpret_cast<TMQTTBroker*>(item->data(0, Qt::UserRole).value<quintptr>());
}
}  // namespace

// Builds the widgets and connects the handlers, which do nothing until a broker is selected. Most
// widgets are created without a parent and get one when their layout is installed.
TMQTTBrokersForm::TMQTTBrokersForm(QWidget* owner) : TModalForm(owner) {
    setWindowTitle(Q(MQTTBrokersTexts::Caption));

    FList = new QTreeWidget;
    FList->setObjectName("BrokersListView");
    FList->setColumnCount(2);
    FList->setHeaderLabels({Q(MQTTBrokersTexts::NameColumn), Q(MQTTBrokersTexts::AddressColumn)});
    FList->setColumnWidth(0, 100);
    FList->setColumnWidth(1, 150);
    FList->setRootIsDecorated(false);
    // Several rows can be picked for deletion, but the settings panel appears only for exactly
    // one.
    FList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    FList->setSelectionBehavior(QAbstractItemView::SelectRows);
    FList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FList->setMinimumWidth(270);
    connect(FList, &QTreeWidget::itemSelectionChanged, this, [this] { SelectionChanged(); });

    QPushButton* add = MakeButton("AddButton", MQTTBrokersTexts::Add);
    QPushButton* remove = MakeButton("DeleteButton", MQTTBrokersTexts::Delete);
    QPushButton* duplicate = MakeButton("DublicateButton", MQTTBrokersTexts::Duplicate);
    connect(add, &QPushButton::clicked, this, [this] { NewBroker(); });
    connect(remove, &QPushButton::clicked, this, [this] { DeleteBrokers(); });
    connect(duplicate, &QPushButton::clicked, this, [this] { DuplicateBroker(); });
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(add);
    listButtons->addWidget(remove);
    listButtons->addWidget(duplicate);
    auto* left = new QVBoxLayout;
    left->addWidget(FList, 1);
    left->addLayout(listButtons);

    // The settings of the selected broker.
    FPanel = new QWidget;
    FPanel->setObjectName("SettingsPanel");
    FName = TextField("NameEdit", &TMQTTBroker::FName);
    // A second handler on the same signal: TextField already stores the text in the broker, and
    // this one copies it into the list row. FSelected is set only while exactly one row is
    // selected, so the first selected item is that broker's row.
    connect(FName, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (FSelected && !FList->selectedItems().isEmpty()) FList->selectedItems().front()->setText(0, text);
    });
    FAddress = TextField("AddressEdit", &TMQTTBroker::FHost);
    connect(FAddress, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (FSelected && !FList->selectedItems().isEmpty()) FList->selectedItems().front()->setText(1, text);
    });
    // The store functions use FSelected without a check because IntegerField calls them only when
    // a broker is selected and the number has passed its limit. The narrowing casts rely on the
    // same order.
    FPort = IntegerField("PortEdit", MaxPort,
                         [this](std::int64_t v) { FSelected->FPort = static_cast<std::uint16_t>(v); });
    FUser = TextField("UserEdit", &TMQTTBroker::FUser);
    FPassword = TextField("PasswordEdit", &TMQTTBroker::FPassword);
    FPassword->setEchoMode(QLineEdit::Password);
    FClientID = TextField("ClientIDEdit", &TMQTTBroker::FID);
    auto* top = new QFormLayout;
    top->addRow(MakeLabel("Name", MQTTBrokersTexts::Name, FName), FName);
    top->addRow(MakeLabel("Address", MQTTBrokersTexts::Address, FAddress), FAddress);
    top->addRow(MakeLabel("Port", MQTTBrokersTexts::Port, FPort), FPort);
    top->addRow(MakeLabel("User", MQTTBrokersTexts::User, FUser), FUser);
    top->addRow(MakeLabel("Password", MQTTBrokersTexts::Password, FPassword), FPassword);
    top->addRow(MakeLabel("ClientID", MQTTBrokersTexts::ClientID, FClientID), FClientID);

    auto* will = new QGroupBox(Q(MQTTBrokersTexts::WillGroup));
    will->setObjectName("WillGroupBox");
    FWillTopic = TextField("WillTopicEdit", &TMQTTBroker::FWillName);
    FWillValue = TextField("WillValueEdit", &TMQTTBroker::FWillValue);
    FWillQos = new QComboBox;
    FWillQos->setObjectName("WillComboBox");
    // The index doubles as the MQTT quality of service level, so the entries must stay in this
    // order.
    FWillQos->addItems({"0", "1", "2"});
    // The activated signal comes only from a choice by the user, not from setCurrentIndex, which
    // is why ShowBroker can set this box without blocking its signals.
    connect(FWillQos, &QComboBox::activated, this, [this](int index) {
        if (FSelected && index >= 0) FSelected->FWillQos = static_cast<std::uint8_t>(index);
    });
    FWillRetain = CheckField("WillRetainBox", MQTTBrokersTexts::WillRetain, &TMQTTBroker::FWillRetain);
    auto* qosRow = new QHBoxLayout;
    qosRow->addWidget(FWillQos);
    qosRow->addSpacing(20);
    qosRow->addWidget(FWillRetain);
    qosRow->addStretch(1);
    auto* willForm = new QFormLayout(will);
    willForm->addRow(MakeLabel("WillTopic", MQTTBrokersTexts::WillTopic, FWillTopic), FWillTopic);
    willForm->addRow(MakeLabel("WillValue", MQTTBrokersTexts::WillValue, FWillValue), FWillValue);
    willForm->addRow(MakeLabel("WillQos", MQTTBrokersTexts::WillQos, FWillQos), qosRow);

    // The limit is the largest value of the field's type, so a number that passes the check
    // survives the cast unchanged.
    FPublishPeriod = IntegerField("PublishPeriodEdit", UINT32_MAX, [this](std::int64_t v) {
        FSelected->FPublishPeriod = static_cast<std::uint32_t>(v);
    });
    auto* period = new QFormLayout;
    period->addRow(MakeLabel("PublishPeriod", MQTTBrokersTexts::PublishPeriod, FPublishPeriod),
                   FPublishPeriod);

    auto* ssl = new QGroupBox(Q(MQTTBrokersTexts::SSLGroup));
    ssl->setObjectName("SSLGroupBox");
    FSSLGroup = ssl;
    FSSL = CheckField("SSLCheckBox", MQTTBrokersTexts::SSLEnable, &TMQTTBroker::FSSLEnable);
    // Connected after the handler made by CheckField, so the flag is stored first and the other
    // fields are enabled or disabled next.
    connect(FSSL, &QCheckBox::toggled, this, [this] { EnableSSL(); });
    FSSLVerify = CheckField("SSLVerifyCheckBox", MQTTBrokersTexts::SSLVerify, &TMQTTBroker::FSSLVerify);
    FCACert = TextField("CACertEdit", &TMQTTBroker::FSSLCACertPath);
    FClientCert = TextField("ClientCertEdit", &TMQTTBroker::FSSLClientSertPath);
    FClientKey = TextField("ClientKeyEdit", &TMQTTBroker::FSSLClientKeyPath);
    auto* sslForm = new QFormLayout(ssl);
    sslForm->addRow(FSSL);
    sslForm->addRow(FSSLVerify);
    sslForm->addRow(MakeLabel("CACert", MQTTBrokersTexts::CACert, FCACert),
                    FileField(FCACert, "CACertButton"));
    sslForm->addRow(MakeLabel("ClientCert", MQTTBrokersTexts::ClientCert, FClientCert),
                    FileField(FClientCert, "ClientCertButton"));
    sslForm->addRow(MakeLabel("ClientKey", MQTTBrokersTexts::ClientKey, FClientKey),
                    FileField(FClientKey, "ClientKeyButton"));

    // The hint is passed in so that the field can put it back after an error mark.
    FReconnect = IntegerField(
        "ReconnectEdit", INT32_MAX, [this](std::int64_t v) { FSelected->FReconnectPeriod = v; },
        MQTTBrokersTexts::ReconnectHint);
    auto* reconnect = new QFormLayout;
    reconnect->addRow(MakeLabel("Reconnect", MQTTBrokersTexts::Reconnect, FReconnect), FReconnect);

    auto* topics = new QGroupBox(Q(MQTTBrokersTexts::TopicGroup));
    topics->setObjectName("TopicGroupBox");
    FRootTopic = TextField("RootTopicEdit", &TMQTTBroker::FTopicPrefix);
    FPublishTopic = TextField("PublishTopicEdit", &TMQTTBroker::FPublishSuffix);
    FSubscribeTopic = TextField("SubscribeTopicEdit", &TMQTTBroker::FSubscribeSuffix);
    auto* topicsForm = new QFormLayout(topics);
    topicsForm->addRow(MakeLabel("RootTopic", MQTTBrokersTexts::RootTopic, FRootTopic), FRootTopic);
    topicsForm->addRow(MakeLabel("PublishTopic", MQTTBrokersTexts::PublishTopic, FPublishTopic),
                       FPublishTopic);
    topicsForm->addRow(MakeLabel("SubscribeTopic", MQTTBrokersTexts::SubscribeTopic, FSubscribeTopic),
                       FSubscribeTopic);

    auto* panel = new QVBoxLayout(FPanel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->addLayout(top);
    panel->addWidget(will);
    panel->addLayout(period);
    panel->addWidget(ssl);
    panel->addLayout(reconnect);
    panel->addWidget(topics);
    panel->addStretch(1);
    // Stays hidden until SelectionChanged finds a single selected broker.
    FPanel->hide();

    auto* body = new QHBoxLayout;
    body->addLayout(left);
    body->addWidget(FPanel, 1);

    QPushButton* ok = MakeButton("OkButton", MQTTBrokersTexts::Ok);
    QPushButton* cancel = MakeButton("CancelButton", MQTTBrokersTexts::Cancel);
    connect(ok, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel, &QPushButton::clicked, this, [this] { Cancel(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    // The form keeps the size its layout asks for: the content asks for the dialog's size.
    auto* content = new QWidget;
    content->setMinimumSize(698, 757);
    auto* inner = new QVBoxLayout(content);
    inner->addLayout(body, 1);
    inner->addLayout(buttons);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
}

// The form owns the brokers in the list, both clones and new ones. They are deleted one by one,
// and Clear then drops the dangling pointers before the list itself is destroyed.
TMQTTBrokersForm::~TMQTTBrokersForm() {
    for (std::size_t i = 0; i < FBrokers.GetCount(); ++i) delete FBrokers.GetItem(static_cast<long>(i));
    FBrokers.Clear();
}

// One handler serves any string field through the pointer to member: the edit made with FHost
// writes FSelected->FHost on each change of text. With no broker selected the text goes nowhere.
QLineEdit* TMQTTBrokersForm::TextField(const char* name, std::string TMQTTBroker::*field) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    connect(edit, &QLineEdit::textChanged, this, [this, field](const QString& text) {
        if (FSelected) FSelected->*field = text.toStdString();
    });
    return edit;
}

// Creates an edit that checks its text on every change and stores only numbers that pass.
// Shortening 1883 to 188 stores 188 at once; if the next key makes the text fail the check, the
// edit is marked and the broker keeps 188.
QLineEdit* TMQTTBrokersForm::IntegerField(const char* name, std::int64_t max,
                                          const std::function<void(std::int64_t)>& store, const char* hint) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    if (hint) edit->setToolTip(Q(hint));
    // The store function is captured by value, because the parameter refers to a temporary that is
    // gone once the constructor has moved on.
    connect(edit, &QLineEdit::textChanged, this, [this, edit, max, store, hint](const QString& text) {
        if (!FSelected) return;
        const TNumberCheck check = CheckNonNegative(text.toStdString(), max);
        if (!check.Ok) {
            MarkInvalid(*edit, check.Reason);
            return;
        }
        MarkValid(*edit);
        // Set again once the mark is cleared, so the field ends up with its hint whatever the
        // marking did to the tooltip.
        if (hint) edit->setToolTip(Q(hint));
        store(check.Value);
    });
    return edit;
}

// The check box counterpart of TextField: a toggle is written to the given flag of the selected
// broker.
QCheckBox* TMQTTBrokersForm::CheckField(const char* name, const char* caption, bool TMQTTBroker::*field) {
    auto* box = new QCheckBox(Q(caption));
    box->setObjectName(name);
    connect(box, &QCheckBox::toggled, this, [this, field](bool checked) {
        if (FSelected) FSelected->*field = checked;
    });
    return box;
}

// Puts the edit and a browse button into one row widget and returns it unparented for the caller's
// layout to adopt.
QWidget* TMQTTBrokersForm::FileField(QLineEdit* edit, const char* buttonName) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    QPushButton* button = MakeButton(buttonName, MQTTBrokersTexts::Browse);
    button->setFixedWidth(30);
    layout->addWidget(button);
    connect(button, &QPushButton::clicked, this, [edit] {
        TFileChoice choice;
        choice.Filter = MQTTBrokersTexts::FileFilter;
        // Setting the text emits textChanged, so the chosen path reaches the broker through the
        // edit's own handler. When no file is chosen the old path stays.
        if (const auto file = FileDialogs().OpenFile(choice)) edit->setText(Q(*file));
    });
    return row;
}

// The clones are released to AddBroker, which takes them over, so the configuration's own brokers
// are not touched while the dialog is open.
void TMQTTBrokersForm::LoadBrokers(const TMQTTBrokersList& brokers) {
    for (std::size_t i = 0; i < brokers.GetCount(); ++i)
        AddBroker(brokers.GetItem(static_cast<long>(i))->CloneBroker(false).release());
    // AddBroker selects each row it adds, so after the loop the last one is selected. With three
    // brokers the selection moves from the third back to the first; an empty list leaves the panel
    // hidden.
    if (FList->topLevelItemCount() > 0) {
        FList->clearSelection();
        FList->topLevelItem(0)->setSelected(true);
    }
}

// Takes ownership of the broker, adds its row and makes that row the only selected one.
void TMQTTBrokersForm::AddBroker(TMQTTBroker* broker) {
    FBrokers.AddBroker(broker);
    auto* item = new QTreeWidgetItem({Q(broker->FName), Q(broker->FHost)});
    // The pointer has to be in place before the row is selected, because selecting it runs
    // SelectionChanged, which reads it through BrokerOf.
    item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(broker)));
    FList->addTopLevelItem(item);
    FList->clearSelection();
    item->setSelected(true);
    // NoUpdate moves the keyboard position to the new row without altering the selection just
    // made.
    FList->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
}

void TMQTTBrokersForm::NewBroker() {
    AddBroker(new TMQTTBroker);
}

void TMQTTBrokersForm::DuplicateBroker() {
    // FSelected is null when no row or several rows are selected, so there is then nothing
    // definite to copy.
    if (!FSelected) return;
    std::unique_ptr<TMQTTBroker> copy = FSelected->CloneBroker(true);
    // An MQTT server disconnects an existing client when another connects with the same client ID,
    // so the copy needs an ID of its own.
    copy->MakeNewClientID();
    AddBroker(copy.release());
}

// The question is asked before the selection is looked at. With no rows selected a Yes deletes
// nothing.
void TMQTTBrokersForm::DeleteBrokers() {
    if (Messages().Question(windowTitle().toStdString(), MQTTBrokersTexts::DeleteQuestion) != TAnswer::Yes)
        return;
    const QList<QTreeWidgetItem*> rows = FList->selectedItems();
    {
        // Deleting a row changes the selection. Without the blocker SelectionChanged would run
        // halfway through and could reach a broker that has already been freed.
        const QSignalBlocker blocker(FList);
        for (QTreeWidgetItem* row : rows) {
            TMQTTBroker* broker = BrokerOf(row);
            // Taken off the list first, so that FBrokers does not hold a pointer to a deleted
            // broker, which the destructor would delete again.
            FBrokers.RemoveBroker(broker);
            delete broker;
            delete row;
        }
    }
    // With the signals blocked SelectionChanged has not run, so its work for an empty selection is
    // done here. Otherwise FSelected could still point to a deleted broker.
    FSelected = nullptr;
    FPanel->hide();
}

// Keeps the rule the field handlers rely on: FSelected is set exactly when one row is selected.
// With none or several it is null and the panel is hidden.
void TMQTTBrokersForm::SelectionChanged() {
    const QList<QTreeWidgetItem*> rows = FList->selectedItems();
    FSelected = rows.size() == 1 ? BrokerOf(rows.front()) : nullptr;
    if (!FSelected) {
        FPanel->hide();
        return;
    }
    ShowBroker();
    FPanel->show();
}

// Fills the panel from FSelected, which must not be null.
void TMQTTBrokersForm::ShowBroker() {
    const TMQTTBroker& b = *FSelected;
    // Signals are blocked while a field is filled; otherwise each setText would run the edit
    // handlers and write the value straight back to the broker and its row.
    auto setText = [](QLineEdit* edit, const std::string& text) {
        const QSignalBlocker blocker(edit);
        edit->setText(Q(text));
    };
    auto setCheck = [](QCheckBox* box, bool checked) {
        const QSignalBlocker blocker(box);
        box->setChecked(checked);
    };
    setText(FName, b.FName);
    setText(FAddress, b.FHost);
    setText(FPort, std::to_string(b.FPort));
    setText(FUser, b.FUser);
    setText(FPassword, b.FPassword);
    setText(FClientID, b.FID);
    setText(FWillTopic, b.FWillName);
    setText(FWillValue, b.FWillValue);
    FWillQos->setCurrentIndex(b.FWillQos);
    setCheck(FWillRetain, b.FWillRetain);
    setText(FPublishPeriod, std::to_string(b.FPublishPeriod));
    setCheck(FSSL, b.FSSLEnable);
    setCheck(FSSLVerify, b.FSSLVerify);
    setText(FCACert, b.FSSLCACertPath);
    setText(FClientCert, b.FSSLClientSertPath);
    setText(FClientKey, b.FSSLClientKeyPath);
    setText(FReconnect, std::to_string(b.FReconnectPeriod));
    setText(FRootTopic, b.FTopicPrefix);
    setText(FPublishTopic, b.FPublishSuffix);
    setText(FSubscribeTopic, b.FSubscribeSuffix);
    // The shown numbers are the broker's own: a mark left by the previous broker goes.
    for (QLineEdit* edit : {FPort, FPublishPeriod, FReconnect}) MarkValid(*edit);
    FReconnect->setToolTip(Q(MQTTBrokersTexts::ReconnectHint));
    // Filling the SSL box with its signals blocked has kept toggled from firing, so the dependent
    // fields are updated by hand.
    EnableSSL();
}

// Covers all descendants of the group, so labels, edits, file rows and browse buttons change
// together. The SSL box itself is left out, or it could not be ticked again once cleared. Disabled
// fields keep their values.
void TMQTTBrokersForm::EnableSSL() {
    const bool on = FSSL->isChecked();
    for (QWidget* child : FSSLGroup->findChildren<QWidget*>())
        if (child != FSSL && child->parentWidget() != nullptr && !child->isWindow()) child->setEnabled(on);
}

// Returns true only when the edited brokers were applied. Without a configuration no dialog is
// shown. The optional callback runs after the configuration holds the new brokers.
bool EditMQTTBrokersSettings(QWidget* owner, const std::function<void()>& changed) {
    TConfiguration* config = Configuration();
    if (!config) return false;
    TMQTTBrokersForm form(owner);
    form.LoadBrokers(config->GetMQTTBrokers());
    TRegisteredDialog registered(form);
    // The running state is read after the dialog closes, since it may have changed while the
    // dialog was open. If the application is running at that moment, the edits are dropped even
    // though the user accepted them.
    if (registered.Exec() != QDialog::Accepted || AppState().GetRunning()) return false;
    ApplyBrokers(form.Brokers(), *config);
    if (changed) changed();
    return true;
}

}  // namespace orvik
