/*
 * Edits the configuration's channels in a modal dialog that works on its own copies, so cancelling
 * leaves the configuration untouched. EditChannels loads the copies, shows the dialog and applies
 * them after OK. Each table row carries a pointer to its copy; a selection change rebuilds the
 * list of selected channels, fills the controls from the first of them and shows the panel of
 * their kind. From then on a change in a control is written at once to the selected copies it
 * fits, and a refused value is marked instead. One flag, raised while code fills the controls,
 * keeps those fills from being written back.
 */
#include "ui/main/ChannelsFormUnit.h"
#include "ui/base/FormWidgets.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <utility>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/EthernetServerChannel.h"
#include "channels/SNMPChannel.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "platform/SerialPortNames.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/Marks.h"
#include "ui/base/Messages.h"
#include "ui/main/ChannelsRules.h"
#include "ui/main/Main.h"

namespace orvik {

namespace {
using forms::MakeButton;
using forms::Q;

constexpr const char* OwnHintProperty = "orvikOwnHint";
constexpr int ColumnCount = 4;
constexpr int PanelMargin = 15;
constexpr int MinListWidth = 363;
constexpr int EditWidth = 150;

std::string& SerialPortsRoot() {
    static std::string root;
    return root;
}

// The buddy must already have its object name, since the label's is made from it: TimeoutEdit
// gives TimeoutEditLabel. The buddy link also tells the constructor's caption alignment which
// labels are captions.
QLabel* MakeLabel(QWidget* buddy, const char* caption) {
    auto* label = new QLabel(Q(caption));
    label->setObjectName(buddy->objectName() + "Label");
    label->setBuddy(buddy);
    return label;
}

// A control's own hint comes back when a refusal's reason leaves it.
void SetOwnHint(QWidget& widget, const char* hint) {
    widget.setProperty(OwnHintProperty, Q(hint));
    widget.setToolTip(Q(hint));
}
// The tool tip is set after MarkValid, so the control's own hint is what remains. A control never
// given one has no such property, and its tool tip becomes empty.
void ShowValid(QWidget& widget) {
    MarkValid(widget);
    widget.setToolTip(widget.property(OwnHintProperty).toString());
}
// An empty reason shows the control's own hint.
void ShowInvalid(QWidget& widget, const std::string& reason) {
    MarkInvalid(widget, reason.empty() ? widget.property(OwnHintProperty).toString().toStdString() : reason);
}

// Keeps the table's order, so a box's item index is also the index into the table its texts came
// from. The handlers and the fill depend on that.
template <std::size_t N>
QStringList Texts(const std::array<TChannelItem, N>& items) {
    QStringList texts;
    for (const TChannelItem& item : items) texts << Q(item.Text);
    return texts;
}

// A setting of one kind of channel: other kinds among the selected ones are left alone.
template <class K, class F>
auto On(F store) {
    // The value's type is left open, so one wrapper fits the check box, list, number and text
    // handlers. The store is captured by value because the returned function outlives this call.
    return [store](TChannel& channel, auto value) {
        if (auto* kind = dynamic_cast<K*>(&channel)) store(*kind, value);
    };
}

// The pointer is kept as a number in the user data of the row's first cell only. A missing item,
// or a cell without that data, gives null.
TChannel* ChannelOf(const QTableWidgetItem* item) {
    return item ? reinterpret_cast<TChannel*>(item->data(Qt::UserRole).value<quintptr>()) : nullptr;
}

// Passwords are drawn as "*".
class TStarPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

void ShowAsPassword(QLineEdit& edit) {
    edit.setEchoMode(QLineEdit::Password);
    // setStyle does not take ownership, so the edit is made the style's parent and destroys it.
    // Each password edit gets a style of its own.
    auto* style = new TStarPasswordStyle;
    style->setParent(&edit);
    edit.setStyle(style);
}

// No margins, so that the panels stacked in the settings area share one left edge. Fields keep
// their size hint instead of stretching, and AddRow's minimum width evens out the narrow ones.
QFormLayout* PanelLayout(QWidget& panel) {
    auto* form = new QFormLayout(&panel);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    return form;
}

void AddRow(QFormLayout& form, QWidget* field, const char* caption) {
    field->setMinimumWidth(EditWidth);
    form.addRow(MakeLabel(field, caption), field);
}
}  // namespace

// Filling the controls for display writes nothing back: every handler looks at this first.
class TChannelsForm::TFilling {
public:
    // Remembers the flag's previous value, so guards may nest: with an outer guard alive, an inner
    // one saves true and puts true back, and the flag drops to false only when the outermost one
    // ends.
    explicit TFilling(TChannelsForm& form) : FForm(form), FWas(std::exchange(form.FFilling, true)) {}
    ~TFilling() { FForm.FFilling = FWas; }
    TFilling(const TFilling&) = delete;
    TFilling& operator=(const TFilling&) = delete;

private:
    TChannelsForm& FForm;
    bool FWas;
};

// ---- the kind dialog ----

TCreateChannelForm::TCreateChannelForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("CreateChannelForm");
    setWindowTitle(Q(ChannelsFormTexts::CreateCaption));
    FKind = new QComboBox;
    FKind->setObjectName("ChannelTypeBox");
    for (const char* kind : ChannelKindItems) FKind->addItem(Q(kind));
    FKind->setCurrentIndex(0);
    FKind->setMinimumWidth(EditWidth);
    QPushButton* ok = MakeButton("OkButton", ChannelsFormTexts::Ok);
    QPushButton* cancel = MakeButton("CancelButton", ChannelsFormTexts::Cancel);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel, &QPushButton::clicked, this, [this] { Cancel(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(MakeLabel(FKind, ChannelsFormTexts::ChannelType));
    layout->addWidget(FKind);
    layout->addSpacing(8);
    layout->addLayout(buttons);
}

// The index is passed to NewChannelOfKind, so the order of ChannelKindItems has to match the kinds
// that function makes.
int TCreateChannelForm::GetKind() const {
    return FKind->currentIndex();
}

TChannelCell::TChannelCell(int column, const std::string& text)
    : QTableWidgetItem(Q(text)), FColumn(column) {}

// sortItems compares cells through this operator. The comparison depends on the cell's column, so
// both cells are taken to be from the same one, which holds when one column is sorted.
bool TChannelCell::operator<(const QTableWidgetItem& other) const {
    return CompareChannelCells(FColumn, text().toStdString(), other.text().toStdString()) < 0;
}

// ---- the channels dialog ----

void TChannelsForm::SetSerialPortsRoot(const std::string& root) {
    // Takes effect at the next LoadChannels, since the port names are read there; a dialog already
    // loaded keeps its list. An empty root means the platform's own place.
    SerialPortsRoot() = root;
}

TChannelsForm::TChannelsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("ChannelsForm");
    setWindowTitle(Q(ChannelsFormTexts::Caption));

    FList = new QTableWidget(0, ColumnCount);
    FList->setObjectName("ChannelsView");
    FList->setHorizontalHeaderLabels({Q(ChannelsFormTexts::NameColumn), Q(ChannelsFormTexts::AddressColumn),
                                      Q(ChannelsFormTexts::PortColumn), Q(ChannelsFormTexts::TypeColumn)});
    FList->setColumnWidth(0, 120);
    FList->setColumnWidth(1, 100);
    FList->setColumnWidth(2, 60);
    FList->setColumnWidth(3, 75);
    FList->verticalHeader()->hide();
    FList->verticalHeader()->setDefaultSectionSize(FList->fontMetrics().height() + 6);
    FList->setShowGrid(true);
    FList->setWordWrap(false);
    // Whole rows are selected, so the first cell's state stands for its row; RebuildSelection and
    // DeleteChannels test only that cell.
    FList->setSelectionBehavior(QAbstractItemView::SelectRows);
    FList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    FList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FList->horizontalHeader()->setSectionsClickable(true);
    FList->horizontalHeader()->setHighlightSections(false);
    FList->horizontalHeader()->setStretchLastSection(true);
    FList->setMinimumWidth(MinListWidth);
    FList->installEventFilter(this);
    connect(FList, &QTableWidget::itemSelectionChanged, this, [this] { ShowSelection(); });
    // A click on any header flips the direction, also when the column changes: after a descending
    // sort by name, a first click on the port column sorts by port ascending.
    connect(FList->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        FEditColIndex = column;
        FDescOrder = !FDescOrder;
        Sort();
    });

    FPopup = new QMenu(this);
    FPopup->setObjectName("ChannelsPopupMenu");
    QAction* duplicate = FPopup->addAction(Q(ChannelsFormTexts::Duplicate));
    duplicate->setObjectName("DublicateMenuItem");
    duplicate->setShortcut(QKeySequence(Q(ChannelsFormTexts::DuplicateShortcut)));
    // With this context the shortcut works only while focus is in a widget the action belongs to,
    // so the action is added to the list as well as to the menu. The settings edits are outside
    // the list and keep those keys for themselves.
    duplicate->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    FList->addAction(duplicate);
    FPopup->addSeparator();
    QAction* remove = FPopup->addAction(Q(ChannelsFormTexts::Delete));
    remove->setObjectName("DeleteMenuItem");
    connect(duplicate, &QAction::triggered, this, [this] { DuplicateChannel(); });
    connect(remove, &QAction::triggered, this, [this] { DeleteChannels(); });
    FList->setContextMenuPolicy(Qt::CustomContextMenu);
    // A scroll area reports this position relative to its viewport, not to the widget with its
    // header, so the viewport does the mapping.
    connect(FList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { FPopup->popup(FList->viewport()->mapToGlobal(at)); });

    QPushButton* add = MakeButton("AddButton", ChannelsFormTexts::Add);
    QPushButton* deleteButton = MakeButton("DeleteButton", ChannelsFormTexts::Delete);
    QPushButton* duplicateButton = MakeButton("DublicateButton", ChannelsFormTexts::Duplicate);
    connect(add, &QPushButton::clicked, this, [this] { NewChannel(); });
    connect(deleteButton, &QPushButton::clicked, this, [this] { DeleteChannels(); });
    connect(duplicateButton, &QPushButton::clicked, this, [this] { DuplicateChannel(); });
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(add);
    listButtons->addWidget(deleteButton);
    listButtons->addWidget(duplicateButton);
    listButtons->addStretch(1);
    auto* left = new QVBoxLayout;
    left->addWidget(FList, 1);
    left->addLayout(listButtons);

    // The settings area: the common part around the panel of the selection's kind.
    FSettingsArea = new QWidget;
    FSettingsArea->setObjectName("SettingsPanel");
    FNameEdit = new QLineEdit;
    FNameEdit->setObjectName("NameEdit");
    FNameEdit->setMinimumWidth(2 * EditWidth);
    SetOwnHint(*FNameEdit, ChannelsRulesTexts::NameHint);
    // The name has its own handler rather than one from TextEdit: it is checked against the
    // channel list and goes to one channel, not to the whole selection.
    connect(FNameEdit, &QLineEdit::textChanged, this, [this](const QString& text) { NameChanged(text); });
    FNameLabel = MakeLabel(FNameEdit, ChannelsFormTexts::Name);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(FNameLabel);
    nameRow->addWidget(FNameEdit, 1);

    FSerialPanel = BuildSerialPanel();
    FClientPanel = BuildClientPanel();
    FServerPanel = BuildServerPanel();
    FSNMPPanel = BuildSNMPPanel();
    FTimingPanel = BuildTimingPanel();
    auto* panels = new QVBoxLayout;
    // Between two panels the same gap as between two rows of one panel.
    panels->setSpacing(static_cast<QFormLayout*>(FTimingPanel->layout())->verticalSpacing());
    for (QWidget* panel : {FSerialPanel, FClientPanel, FServerPanel, FSNMPPanel, FTimingPanel})
        panels->addWidget(panel);

    FEnableDevices = CheckBox("EnableDevicesBox", ChannelsFormTexts::EnableDevices,
                              [](TChannel& c, bool on) { c.SetEnableDevices(on); });
    // Not made by CheckBox, because turning this off also forces device polling on;
    // EnableOPCChanged does both.
    FEnableOPC = new QCheckBox(Q(ChannelsFormTexts::EnableOPC));
    FEnableOPC->setObjectName("EnableOPCBox");
    connect(FEnableOPC, &QCheckBox::toggled, this, [this](bool on) { EnableOPCChanged(on); });

    FDescription = new QPlainTextEdit;
    FDescription->setObjectName("DescriptionMemo");
    FDescription->setFixedHeight(70);
    connect(FDescription, &QPlainTextEdit::textChanged, this, [this] {
        if (FFilling) return;
        const std::string text = FDescription->toPlainText().toStdString();
        ForSelected([&](TChannel& c) { c.SetDescription(text); });
    });
    FDescriptionLabel = MakeLabel(FDescription, ChannelsFormTexts::Description);

    auto* area = new QVBoxLayout(FSettingsArea);
    area->setContentsMargins(PanelMargin, 0, PanelMargin, 0);
    area->addLayout(nameRow);
    area->addLayout(panels);
    area->addWidget(FEnableDevices);
    area->addWidget(FEnableOPC);
    area->addWidget(FDescriptionLabel);
    area->addWidget(FDescription);
    area->addStretch(1);
    // One caption column for the name, the panels and the timing, so that their fields line up.
    std::vector<QLabel*> captions;
    int captionWidth = 0;
    for (QLabel* label : FSettingsArea->findChildren<QLabel*>()) {
        // Left out of the common width are labels that caption nothing, the description's, which
        // stands above its field, and those inside the community group box, whose rows are inset
        // and would not line up anyway.
        if (!label->buddy() || label == FDescriptionLabel || qobject_cast<QGroupBox*>(label->parentWidget()))
            continue;
        captions.push_back(label);
        captionWidth = std::max(captionWidth, label->sizeHint().width());
    }
    for (QLabel* label : captions) label->setMinimumWidth(captionWidth);
    // The window keeps its height whichever panel shows: the area asks for the tallest one.
    int tallest = 0;
    for (QWidget* panel : {FSerialPanel, FClientPanel, FServerPanel, FSNMPPanel})
        tallest = std::max(tallest, panel->sizeHint().height());
    const int spacing = area->spacing();
    // The sum follows the column from top to bottom: name, tallest kind panel, timing, the two
    // check boxes (counted as equally high), description and the gaps. A widget added to the area
    // needs a term here, or the window could change height with the selection.
    FSettingsArea->setMinimumHeight(FNameEdit->sizeHint().height() + tallest + panels->spacing() +
                                    FTimingPanel->sizeHint().height() + 2 * FEnableOPC->sizeHint().height() +
                                    FDescriptionLabel->sizeHint().height() + FDescription->height() +
                                    6 * spacing);

    auto* body = new QHBoxLayout;
    body->addLayout(left);
    body->addWidget(FSettingsArea);

    QPushButton* ok = MakeButton("OkButton", ChannelsFormTexts::Ok);
    QPushButton* cancel = MakeButton("CancelButton", ChannelsFormTexts::Cancel);
    connect(ok, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel, &QPushButton::clicked, this, [this] { Cancel(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addLayout(buttons);
    HideSettings();
}

TChannelsForm::~TChannelsForm() {
    // The list holds raw pointers and the dialog owns what is still in it, so those channels are
    // deleted here, on OK and on cancel alike. Clear then drops the dangling pointers before the
    // list itself is destroyed.
    for (std::size_t i = 0; i < FChannels.GetCount(); ++i) delete FChannels.GetChannel(static_cast<long>(i));
    FChannels.Clear();
}

QWidget* TChannelsForm::BuildSerialPanel() {
    auto* panel = new QWidget;
    panel->setObjectName("SerialPanel");
    QFormLayout* form = PanelLayout(*panel);
    FComPort = new QComboBox;
    FComPort->setObjectName("ComPortBox");
    FComPort->setEditable(true);
    FComPort->setInsertPolicy(QComboBox::NoInsert);
    SetOwnHint(*FComPort, ChannelsFormTexts::ComPortHint);
    // This signal comes both from typing and from picking an item, so one handler covers the two.
    // Each selected serial channel gets the name as typed, without a check.
    connect(FComPort, &QComboBox::editTextChanged, this, [this](const QString& text) {
        if (FFilling) return;
        const std::string name = text.toStdString();
        ForSelected([&](TChannel& c) {
            if (auto* serial = dynamic_cast<TSerialChannel*>(&c)) serial->SetPortName(name);
        });
        RefreshSelectedRows();
    });
    AddRow(*form, FComPort, ChannelsFormTexts::ComPort);
    // The index picks the value from SpeedItems, and FillPanel goes the other way through
    // SpeedIndex. Parity, stop bits and byte size work alike.
    FSpeed =
        ListBox("SpeedBox", Texts(SpeedItems), On<TSerialChannel>([](TSerialChannel& s, int i) {
                    s.SetBaudRate(static_cast<std::uint32_t>(SpeedItems[static_cast<std::size_t>(i)].Value));
                }));
    AddRow(*form, FSpeed, ChannelsFormTexts::Speed);
    FParity =
        ListBox("ParityBox", Texts(ParityItems), On<TSerialChannel>([](TSerialChannel& s, int i) {
                    s.SetParity(static_cast<std::uint8_t>(ParityItems[static_cast<std::size_t>(i)].Value));
                }));
    AddRow(*form, FParity, ChannelsFormTexts::Parity);
    FStopBits = ListBox(
        "StopBitsBox", Texts(StopBitsItems), On<TSerialChannel>([](TSerialChannel& s, int i) {
            s.SetStopBits(static_cast<std::uint8_t>(StopBitsItems[static_cast<std::size_t>(i)].Value));
        }));
    AddRow(*form, FStopBits, ChannelsFormTexts::StopBits);
    FByteSize = ListBox(
        "ByteSizeBox", Texts(ByteSizeItems), On<TSerialChannel>([](TSerialChannel& s, int i) {
            s.SetByteSize(static_cast<std::uint8_t>(ByteSizeItems[static_cast<std::size_t>(i)].Value));
        }));
    AddRow(*form, FByteSize, ChannelsFormTexts::ByteSize);
    // Here the index itself is the stored mode, and FillPanel uses the mode as the index.
    // Reordering DTRItems would therefore change what an already stored number means; the same
    // goes for RTSItems.
    FDTR = ListBox("DTRBox", Texts(DTRItems), On<TSerialChannel>([](TSerialChannel& s, int i) {
                       s.SetDTRMode(static_cast<std::uint8_t>(i));
                   }));
    AddRow(*form, FDTR, ChannelsFormTexts::DTR);
    FRTS = ListBox("RTSBox", Texts(RTSItems), On<TSerialChannel>([](TSerialChannel& s, int i) {
                       s.SetRTSMode(static_cast<std::uint8_t>(i));
                   }));
    AddRow(*form, FRTS, ChannelsFormTexts::RTS);
    FCTS = CheckBox("CTSBox", ChannelsFormTexts::CTS,
                    On<TSerialChannel>([](TSerialChannel& s, bool on) { s.SetCTSEnable(on); }));
    FDSR = CheckBox("DSRBox", ChannelsFormTexts::DSR,
                    On<TSerialChannel>([](TSerialChannel& s, bool on) { s.SetDSREnable(on); }));
    auto* lines = new QHBoxLayout;
    lines->addWidget(FCTS);
    lines->addSpacing(20);
    lines->addWidget(FDSR);
    lines->addStretch(1);
    form->addRow(lines);
    FSerialClose = CheckBox("SerialCloseCheckBox", ChannelsFormTexts::SerialClose,
                            [](TChannel& c, bool on) { c.SetEnableDisconnect(on); });
    form->addRow(FSerialClose);
    return panel;
}

QWidget* TChannelsForm::BuildClientPanel() {
    auto* panel = new QWidget;
    panel->setObjectName("EthernetPanel");
    QFormLayout* form = PanelLayout(*panel);
    FIP = TextEdit(
        "IPEdit", ChannelsFormTexts::IPAddressHint,
        On<TEthernetChannel>([](TEthernetChannel& e, const std::string& host) { e.SetHost(host); }), true);
    AddRow(*form, FIP, ChannelsFormTexts::IPAddress);
    FPort = NumberEdit("PortEdit", ChannelsFormTexts::PortHint, MaxChannelPort,
                       On<TEthernetChannel>([](TEthernetChannel& e, std::uint32_t v) {
                           e.SetPort(static_cast<std::uint16_t>(v));
                       }),
                       true);
    AddRow(*form, FPort, ChannelsFormTexts::Port);
    FReconnect = NumberEdit(
        "ReconnectEdit", ChannelsFormTexts::ReconnectHint, MaxChannelNumber,
        On<TEthernetChannel>([](TEthernetChannel& e, std::uint32_t v) { e.SetReconnectPeriod(v); }));
    AddRow(*form, FReconnect, ChannelsFormTexts::Reconnect);
    // The channel stores the opposite of what the box says, so the value is inverted here and
    // again in FillPanel.
    FIPv6 = CheckBox("IPv6CheckBox", ChannelsFormTexts::IPv6,
                     On<TEthernetChannel>([](TEthernetChannel& e, bool on) { e.SetIPv4(!on); }));
    form->addRow(FIPv6);
    // Built by hand because whether a time is accepted depends on each channel's time-out, which
    // NumberEdit's fixed limit cannot express. It must still be added to FNumberEdits, or a mark
    // from one channel would stay when another is selected.
    FClientInactive = new QLineEdit;
    FClientInactive->setObjectName("ClientInactiveTimeEdit");
    SetOwnHint(*FClientInactive, ChannelsFormTexts::InactiveTimeHint);
    FNumberEdits.push_back(FClientInactive);
    connect(FClientInactive, &QLineEdit::textChanged, this,
            [this](const QString& text) { InactivityChanged(text); });
    AddRow(*form, FClientInactive, ChannelsFormTexts::InactiveTime);
    FEthernetClose = CheckBox("EthernetCloseCheckBox", ChannelsFormTexts::EthernetClose,
                              [](TChannel& c, bool on) { c.SetEnableDisconnect(on); });
    form->addRow(FEthernetClose);
    return panel;
}

QWidget* TChannelsForm::BuildServerPanel() {
    auto* panel = new QWidget;
    panel->setObjectName("EthernetServerPanel");
    QFormLayout* form = PanelLayout(*panel);
    FServerPort = NumberEdit("ServerPortEdit", ChannelsFormTexts::PortHint, MaxChannelPort,
                             On<TEthernetServerChannel>([](TEthernetServerChannel& e, std::uint32_t v) {
                                 e.SetPort(static_cast<std::uint16_t>(v));
                             }),
                             true);
    AddRow(*form, FServerPort, ChannelsFormTexts::Port);
    // No inactivity rule here: a server's clients are dropped by their own silence.
    FServerInactive = NumberEdit(
        "InactivePeriodEdit", ChannelsFormTexts::InactiveTimeHint, MaxChannelNumber,
        On<TEthernetServerChannel>([](TEthernetServerChannel& e, std::uint32_t v) { e.SetInactiveTime(v); }),
        true);
    AddRow(*form, FServerInactive, ChannelsFormTexts::InactiveTime);
    // Edits of this sort know their setting by its key only. The server itself checks and stores
    // the text, so no limit is given here, not even for the number of clients.
    FBindAddress = ServerSettingEdit("BindAddressEdit", ChannelsFormTexts::BindAddressHint, "bindaddr");
    AddRow(*form, FBindAddress, ChannelsFormTexts::BindAddress);
    FAllowList = ServerSettingEdit("AllowListEdit", ChannelsFormTexts::AllowListHint, "allowlist");
    AddRow(*form, FAllowList, ChannelsFormTexts::AllowList);
    FMaxClients = ServerSettingEdit("MaxClientsEdit", ChannelsFormTexts::MaxClientsHint, "maxclients");
    AddRow(*form, FMaxClients, ChannelsFormTexts::MaxClients);
    return panel;
}

QWidget* TChannelsForm::BuildSNMPPanel() {
    auto* panel = new QWidget;
    panel->setObjectName("SNMPPanel");
    QFormLayout* form = PanelLayout(*panel);
    FSNMPHost = TextEdit("IPEditSNMP", nullptr,
                         On<TSNMPChannel>([](TSNMPChannel& s, const std::string& v) { s.FHost = v; }), true);
    AddRow(*form, FSNMPHost, ChannelsFormTexts::IPAddress);
    FSNMPPort = NumberEdit(
        "PortEditSNMP", nullptr, MaxChannelPort,
        On<TSNMPChannel>([](TSNMPChannel& s, std::uint32_t v) { s.FPort = static_cast<std::uint16_t>(v); }),
        true);
    AddRow(*form, FSNMPPort, ChannelsFormTexts::Port);

    auto* community = new QGroupBox(Q(ChannelsFormTexts::CommunityGroup));
    community->setObjectName("CommunityGroupBox");
    QFormLayout* communityForm = PanelLayout(*community);
    communityForm->setContentsMargins(8, 8, 8, 8);
    FCommunityRead =
        TextEdit("CommunityReadEdit", nullptr,
                 On<TSNMPChannel>([](TSNMPChannel& s, const std::string& v) { s.FReadCommunity = v; }));
    AddRow(*communityForm, FCommunityRead, ChannelsFormTexts::CommunityRead);
    FCommunityWrite =
        TextEdit("CommunityWriteEdit", nullptr,
                 On<TSNMPChannel>([](TSNMPChannel& s, const std::string& v) { s.FWriteCommunity = v; }));
    AddRow(*communityForm, FCommunityWrite, ChannelsFormTexts::CommunityWrite);
    form->addRow(community);

    FSNMPProtocol =
        ListBox("SNMPProtocolBox", Texts(SNMPProtocolItems), On<TSNMPChannel>([](TSNMPChannel& s, int i) {
                    s.FVersion = SNMPProtocolItems[static_cast<std::size_t>(i)].Value;
                }));
    // A second handler beside the one that stores the version. It runs only when the user picks an
    // item, so ShowSelection calls ShowSNMPVersion3 itself after the box has been filled from
    // code.
    connect(FSNMPProtocol, &QComboBox::activated, this, [this] { ShowSNMPVersion3(); });
    AddRow(*form, FSNMPProtocol, ChannelsFormTexts::Protocol);
    // The index goes into the channel as it is, without a table value, so the order of the items
    // fixes what a stored number means. SNMPAutorizationBox and SNMPCryptBox do the same.
    FSNMPCryptType = ListBox("SNMPCryptTypeBox", Texts(SNMPCryptTypeItems),
                             On<TSNMPChannel>([](TSNMPChannel& s, int i) { s.FAtrLevel = i; }));
    AddRow(*form, FSNMPCryptType, ChannelsFormTexts::CryptType);
    FSNMPUser = TextEdit("SNMPUserEdit", nullptr,
                         On<TSNMPChannel>([](TSNMPChannel& s, const std::string& v) { s.FUser = v; }));
    AddRow(*form, FSNMPUser, ChannelsFormTexts::User);
    FSNMPPassword =
        TextEdit("SNMPPasswordEdit", nullptr,
                 On<TSNMPChannel>([](TSNMPChannel& s, const std::string& v) { s.FPassword = v; }));
    ShowAsPassword(*FSNMPPassword);
    AddRow(*form, FSNMPPassword, ChannelsFormTexts::Password);
    FSNMPAutorization = ListBox("SNMPAutorizationBox", Texts(SNMPAutorizationItems),
                                On<TSNMPChannel>([](TSNMPChannel& s, int i) { s.FAtrType = i; }));
    AddRow(*form, FSNMPAutorization, ChannelsFormTexts::Autorization);
    FSNMPCrypt = ListBox("SNMPCryptBox", Texts(SNMPCryptItems),
                         On<TSNMPChannel>([](TSNMPChannel& s, int i) { s.FPrivacyType = i; }));
    AddRow(*form, FSNMPCrypt, ChannelsFormTexts::Crypt);
    FSNMPCryptPassword =
        TextEdit("SNMPCryptPasswordEdit", nullptr,
                 On<TSNMPChannel>([](TSNMPChannel& s, const std::string& v) { s.FCryptPassword = v; }));
    ShowAsPassword(*FSNMPCryptPassword);
    AddRow(*form, FSNMPCryptPassword, ChannelsFormTexts::CryptPassword);
    FSNMPVersion3Fields = {FSNMPCryptType,    FSNMPUser,  FSNMPPassword,
                           FSNMPAutorization, FSNMPCrypt, FSNMPCryptPassword};
    return panel;
}

QWidget* TChannelsForm::BuildTimingPanel() {
    auto* panel = new QWidget;
    panel->setObjectName("TimingPanel");
    QFormLayout* form = PanelLayout(*panel);
    // Not a NumberEdit: a new time-out must also be compared with the client's inactivity time,
    // which TimeoutChanged does.
    FTimeout = new QLineEdit;
    FTimeout->setObjectName("TimeoutEdit");
    SetOwnHint(*FTimeout, ChannelsFormTexts::TimeoutHint);
    FNumberEdits.push_back(FTimeout);
    connect(FTimeout, &QLineEdit::textChanged, this, [this](const QString& text) { TimeoutChanged(text); });
    AddRow(*form, FTimeout, ChannelsFormTexts::Timeout);
    FDelay = NumberEdit("DelayEdit", ChannelsFormTexts::DelayHint, MaxChannelNumber,
                        [](TChannel& c, std::uint32_t v) { c.SetDelay(v); });
    AddRow(*form, FDelay, ChannelsFormTexts::Delay);
    FInterval = NumberEdit("IntervalEdit", ChannelsFormTexts::IntervalHint, MaxChannelNumber,
                           [](TChannel& c, std::uint32_t v) { c.SetInterval(v); });
    AddRow(*form, FInterval, ChannelsFormTexts::Interval);
    return panel;
}

// The edit and its handler in one. The number is checked at every change of the text; if refused,
// the text stays, marked with the reason, and the channels keep the last number that was accepted.
// Otherwise all selected channels are offered the number, and store decides which of them it
// concerns. The limit and store are captured by value because the handler lives on after this
// call.
QLineEdit* TChannelsForm::NumberEdit(const char* name, const char* hint, std::int64_t max,
                                     const std::function<void(TChannel&, std::uint32_t)>& store,
                                     bool refreshRows) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    SetOwnHint(*edit, hint ? hint : "");
    FNumberEdits.push_back(edit);
    connect(edit, &QLineEdit::textChanged, this, [this, edit, max, store, refreshRows](const QString& text) {
        if (FFilling) return;
        const TChannelNumber number = CheckChannelNumber(text.toStdString(), max);
        if (!number.Ok) {
            ShowInvalid(*edit, number.Hint);
            return;
        }
        ShowValid(*edit);
        ForSelected([&](TChannel& c) { store(c, static_cast<std::uint32_t>(number.Value)); });
        if (refreshRows) RefreshSelectedRows();
    });
    return edit;
}

// Like NumberEdit but without a check: each change is stored as it stands, an empty text included.
// With a null hint the edit has no hint of its own.
QLineEdit* TChannelsForm::TextEdit(const char* name, const char* hint,
                                   const std::function<void(TChannel&, const std::string&)>& store,
                                   bool refreshRows) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    if (hint) SetOwnHint(*edit, hint);
    connect(edit, &QLineEdit::textChanged, this, [this, store, refreshRows](const QString& text) {
        if (FFilling) return;
        const std::string value = text.toStdString();
        ForSelected([&](TChannel& c) { store(c, value); });
        if (refreshRows) RefreshSelectedRows();
    });
    return edit;
}

// The key is captured as a bare pointer, so it must outlive the edit; the callers pass literals.
// The edit is also listed with its key, so that CheckShownServerSettings can check the text again
// when a channel is shown.
QLineEdit* TChannelsForm::ServerSettingEdit(const char* name, const char* hint, const char* key) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    SetOwnHint(*edit, hint);
    FServerSettingEdits.emplace_back(edit, key);
    connect(edit, &QLineEdit::textChanged, this, [this, edit, key](const QString& text) {
        if (FFilling) return;
        const std::string value = text.toStdString();
        // The check is the text's alone: every selected server takes it, or none does.
        std::string refusal;
        ForSelected([&](TChannel& c) {
            if (auto* server = dynamic_cast<TEthernetServerChannel*>(&c))
                if (std::string reason = server->SetSettingText(key, value); !reason.empty())
                    refusal = reason;
        });
        if (refusal.empty())
            ShowValid(*edit);
        else
            ShowInvalid(*edit, refusal);
    });
    return edit;
}

QComboBox* TChannelsForm::ListBox(const char* name, const QStringList& items,
                                  const std::function<void(TChannel&, int)>& store) {
    auto* box = new QComboBox;
    box->setObjectName(name);
    box->addItems(items);
    // activated comes only from the user, not from setCurrentIndex. It also comes when the shown
    // item is picked again, which lets the user give the first channel's value to all the selected
    // ones.
    connect(box, &QComboBox::activated, this, [this, store](int index) {
        if (FFilling || index < 0) return;
        ForSelected([&](TChannel& c) { store(c, index); });
    });
    return box;
}

QCheckBox* TChannelsForm::CheckBox(const char* name, const char* caption,
                                   const std::function<void(TChannel&, bool)>& store) {
    auto* box = new QCheckBox(Q(caption));
    box->setObjectName(name);
    // Unlike a list box's activated, toggled also fires when code sets the box, so the flag has to
    // be looked at here.
    connect(box, &QCheckBox::toggled, this, [this, store](bool on) {
        if (FFilling) return;
        ForSelected([&](TChannel& c) { store(c, on); });
    });
    return box;
}

// Runs over the selection as RebuildSelection last left it. The change must not alter
// FSelectedChannels, which is being walked.
void TChannelsForm::ForSelected(const std::function<void(TChannel&)>& change) {
    for (TChannel* channel : FSelectedChannels) change(*channel);
}

// Fills a freshly made dialog; channels are appended, and nothing loaded before is removed. The
// first row is selected with the list's signals blocked, and ShowSelection is then called once by
// hand, so clearing and selecting do not each redraw the settings. An empty list leaves the
// settings hidden.
void TChannelsForm::LoadChannels(const TChannelsList& channels) {
    FillPortNames();
    HideSettings();
    for (std::size_t i = 0; i < channels.GetCount(); ++i) {
        std::unique_ptr<TUniqueObject> copy = channels.GetChannel(static_cast<long>(i))->CloneSelf(false);
        // CloneSelf returns the base type; the cast relies on the clone of a channel being a
        // channel. Ownership leaves the smart pointer here and passes to FChannels.
        AddChannel(static_cast<TChannel*>(copy.release()));
    }
    if (FList->rowCount() == 0) return;
    {
        const QSignalBlocker blocker(FList);
        FList->clearSelection();
        FList->selectRow(0);
    }
    ShowSelection();
}

void TChannelsForm::FillPortNames() {
    // Clearing and filling the box changes its edit text, which would otherwise reach the port
    // handler.
    const QSignalBlocker blocker(FComPort);
    FComPort->clear();
    const std::string& root = SerialPortsRoot();
    for (const std::string& name : platform::SerialPortNames(root.empty() ? platform::SysfsTtyClass : root))
        FComPort->addItem(Q(name));
    if (FComPort->count() > 0) FComPort->setCurrentIndex(0);
}

// Takes ownership of the channel and gives it a row. The cell is returned instead of a row number
// because Sort may move the row. The list's signals are blocked, so the settings do not follow the
// cleared selection; a caller that wants the new channel shown selects its row and calls
// ShowSelection.
QTableWidgetItem* TChannelsForm::AddChannel(TChannel* channel) {
    FChannels.Add(channel);
    const QSignalBlocker blocker(FList);
    const int row = FList->rowCount();
    FList->insertRow(row);
    for (int column = 0; column < ColumnCount; ++column)
        FList->setItem(row, column, new TChannelCell(column, {}));
    QTableWidgetItem* item = FList->item(row, 0);
    item->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(channel)));
    SetRowTexts(row, *channel);
    FList->clearSelection();
    Sort();
    return item;
}

void TChannelsForm::SetRowTexts(int row, TChannel& channel) {
    const TChannelRow texts = ChannelRow(channel);
    FList->item(row, 0)->setText(Q(texts.Name));
    FList->item(row, 1)->setText(Q(texts.Address));
    FList->item(row, 2)->setText(Q(texts.Port));
    FList->item(row, 3)->setText(Q(texts.Type));
}

// Rows are found by their channel, not by number, since sorting moves them. The sort at the end is
// needed because the changed text may be in the sorted column: while a name is typed, its row can
// move at each key.
void TChannelsForm::RefreshSelectedRows() {
    for (int row = 0; row < FList->rowCount(); ++row) {
        TChannel* channel = ChannelOf(FList->item(row, 0));
        if (std::find(FSelectedChannels.begin(), FSelectedChannels.end(), channel) != FSelectedChannels.end())
            SetRowTexts(row, *channel);
    }
    Sort();
}

void TChannelsForm::Sort() {
    // Moving rows must not set off ShowSelection, which would refill the edit the user is typing
    // in.
    const QSignalBlocker blocker(FList);
    const Qt::SortOrder order = FDescOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    FList->sortItems(FEditColIndex, order);
    FList->horizontalHeader()->setSortIndicatorShown(true);
    FList->horizontalHeader()->setSortIndicator(FEditColIndex, order);
}

void TChannelsForm::HideSettings() {
    for (QWidget* widget : {static_cast<QWidget*>(FNameLabel), static_cast<QWidget*>(FNameEdit),
                            static_cast<QWidget*>(FEnableDevices), static_cast<QWidget*>(FEnableOPC),
                            FSerialPanel, FClientPanel, FServerPanel, FSNMPPanel, FTimingPanel,
                            static_cast<QWidget*>(FDescription), static_cast<QWidget*>(FDescriptionLabel)})
        widget->hide();
}

// Reads the selection from the table, top row first. The topmost selected row gives the channel
// whose values are shown; with rows 2 and 4 selected it is row 2's, while changes go to both. The
// pointers are borrowed from FChannels, so they must be dropped or rebuilt whenever a channel is
// deleted.
void TChannelsForm::RebuildSelection() {
    FSelectedChannels.clear();
    FSelectedChannel = nullptr;
    FSelectedItem = nullptr;
    for (int row = 0; row < FList->rowCount(); ++row) {
        QTableWidgetItem* item = FList->item(row, 0);
        if (!item->isSelected()) continue;
        FSelectedChannels.push_back(ChannelOf(item));
        if (!FSelectedItem) {
            FSelectedItem = item;
            FSelectedChannel = FSelectedChannels.back();
        }
    }
    // A name is stored in the first selected channel only, so it can be edited only when that is
    // the whole selection.
    FNameEdit->setEnabled(FSelectedChannels.size() == 1);
}

// Brings the settings in line with the table. The order matters: the selection is rebuilt first,
// then the controls are filled, then old marks are cleared, and the checks that may set new marks
// come last. With nothing selected it stops with all settings hidden.
void TChannelsForm::ShowSelection() {
    HideSettings();
    RebuildSelection();
    if (!FSelectedChannel) return;
    FTimingPanel->show();
    FEnableDevices->show();
    FEnableOPC->show();
    const TChannelType kind = FSelectedChannel->GetChannelType();
    const bool oneKind = std::all_of(FSelectedChannels.begin(), FSelectedChannels.end(),
                                     [kind](TChannel* c) { return c->GetChannelType() == kind; });
    // Channels of several kinds share only the timing and the two boxes, shown as they last were.
    if (!oneKind) return;
    FillCommon(*FSelectedChannel);
    for (QWidget* widget : {static_cast<QWidget*>(FNameLabel), static_cast<QWidget*>(FNameEdit),
                            static_cast<QWidget*>(FDescriptionLabel), static_cast<QWidget*>(FDescription)})
        widget->show();
    switch (kind) {
        case ctSerial:
            FSerialPanel->show();
            break;
        case ctEthernet:
            FClientPanel->show();
            break;
        case ctEthernetServer:
            FServerPanel->show();
            break;
        case ctSNMP:
            FSNMPPanel->show();
            break;
        default:
            break;
    }
    // The panel is filled from the first channel only. With several selected the others keep their
    // own values until a control is changed, and then take just that one setting.
    FillPanel(*FSelectedChannel);
    if (kind == ctSNMP) ShowSNMPVersion3();
    // The shown numbers are the channel's own: a mark left by another channel goes.
    for (QLineEdit* edit : FNumberEdits) ShowValid(*edit);
    CheckShownName();
    // Must follow the loop over FNumberEdits: the inactivity edit is one of them, and its mark
    // would be cleared again.
    if (kind == ctEthernet) CheckShownInactivity(*FSelectedChannel);
    if (kind == ctEthernetServer) CheckShownServerSettings();
}

void TChannelsForm::FillCommon(TChannel& channel) {
    // Setting a text or a check box by code fires the same signals as the user does. Without the
    // guard the first channel's time-out, description and boxes would be written over those of the
    // other selected channels.
    TFilling filling(*this);
    FNameEdit->setText(Q(channel.GetName()));
    FEnableOPC->setEnabled(true);
    FEnableOPC->setChecked(channel.GetEnableOPC());
    FEnableDevices->setChecked(channel.GetEnableDevices());
    // EnableOPCChanged returns early while filling, so its rule is repeated here: device polling
    // can be switched off only where OPC access is on.
    FEnableDevices->setEnabled(FEnableOPC->isChecked());
    FDescription->setPlainText(Q(channel.GetDescription()));
    FTimeout->setText(QString::number(channel.GetTimeout()));
    FDelay->setText(QString::number(channel.GetDelay()));
    FInterval->setText(QString::number(channel.GetInterval()));
}

void TChannelsForm::FillPanel(TChannel& channel) {
    TFilling filling(*this);
    if (auto* serial = dynamic_cast<TSerialChannel*>(&channel)) {
        // Sets the text rather than an index, so a port missing from the list is still shown as
        // stored.
        FComPort->setEditText(Q(serial->GetPortName()));
        FSpeed->setCurrentIndex(SpeedIndex(serial->GetBaudRate()));
        FParity->setCurrentIndex(ParityIndex(serial->GetParity()));
        FStopBits->setCurrentIndex(StopBitsIndex(serial->GetStopBits()));
        FByteSize->setCurrentIndex(ByteSizeIndex(serial->GetByteSize()));
        FDTR->setCurrentIndex(serial->GetDTRMode());
        FRTS->setCurrentIndex(serial->GetRTSMode());
        FCTS->setChecked(serial->GetCTSEnable());
        FDSR->setChecked(serial->GetDSREnable());
        FSerialClose->setChecked(serial->GetEnableDisconnect());
    } else if (auto* client = dynamic_cast<TEthernetChannel*>(&channel)) {
        FIP->setText(Q(client->GetHost()));
        FPort->setText(QString::number(client->GetPort()));
        FReconnect->setText(QString::number(client->GetReconnectPeriod()));
        FIPv6->setChecked(!client->GetIPv4());
        FClientInactive->setText(QString::number(client->GetInactiveTime()));
        FEthernetClose->setChecked(client->GetEnableDisconnect());
    } else if (auto* server = dynamic_cast<TEthernetServerChannel*>(&channel)) {
        FServerPort->setText(QString::number(server->GetPort()));
        FServerInactive->setText(QString::number(server->GetInactiveTime()));
        FBindAddress->setText(Q(server->GetBindAddress()));
        FAllowList->setText(Q(server->GetAllowList()));
        FMaxClients->setText(QString::number(server->GetMaxClients()));
    } else if (auto* snmp = dynamic_cast<TSNMPChannel*>(&channel)) {
        FSNMPHost->setText(Q(snmp->FHost));
        FSNMPPort->setText(QString::number(snmp->FPort));
        FCommunityRead->setText(Q(snmp->FReadCommunity));
        FCommunityWrite->setText(Q(snmp->FWriteCommunity));
        if (const std::optional<int> version = SNMPProtocolIndex(snmp->FVersion))
            FSNMPProtocol->setCurrentIndex(*version);
        FSNMPCryptType->setCurrentIndex(snmp->FAtrLevel);
        FSNMPUser->setText(Q(snmp->FUser));
        FSNMPPassword->setText(Q(snmp->FPassword));
        FSNMPAutorization->setCurrentIndex(snmp->FAtrType);
        FSNMPCrypt->setCurrentIndex(snmp->FPrivacyType);
        FSNMPCryptPassword->setText(Q(snmp->FCryptPassword));
    }
}

void TChannelsForm::ShowSNMPVersion3() {
    // Looks at the box, not at a channel. The dereference relies on SNMPVersion3 being in
    // SNMPProtocolItems. Hiding a form row takes the caption away with its field.
    const bool version3 = FSNMPProtocol->currentIndex() == *SNMPProtocolIndex(SNMPVersion3);
    auto* form = static_cast<QFormLayout*>(FSNMPPanel->layout());
    for (QWidget* field : FSNMPVersion3Fields) form->setRowVisible(field, version3);
}

// Needs a selected channel. A name that was loaded, or the empty name of a fresh duplicate, is
// judged when shown, without waiting for an edit.
void TChannelsForm::CheckShownName() {
    ShowValid(*FNameEdit);
    const std::string refusal =
        ChannelNameRefusal(FChannels, *FSelectedChannel, FNameEdit->text().toStdString());
    if (!refusal.empty()) MarkInvalid(*FNameEdit, refusal);
}

// Judges the two values the channel holds, not the texts in the edits. Channels other than
// Ethernet clients are passed over. It only ever sets a mark; ShowSelection clears the old one
// first.
void TChannelsForm::CheckShownInactivity(TChannel& channel) {
    auto* client = dynamic_cast<TEthernetChannel*>(&channel);
    if (client && !InactivityAccepted(client->GetInactiveTime(), client->GetTimeout()))
        MarkInvalid(*FClientInactive, ChannelsRulesTexts::InactivityTooShort);
}

void TChannelsForm::CheckShownServerSettings() {
    // A file may hold what the edits would refuse: shown as it is, marked, and kept until changed.
    for (const auto& [edit, key] : FServerSettingEdits) {
        const std::string refusal = TEthServerSettings::CheckText(key, edit->text().toStdString());
        if (refusal.empty())
            ShowValid(*edit);
        else
            ShowInvalid(*edit, refusal);
    }
}

// Each change of the text is a rename. If the text is refused it stays in the edit with its
// reason, and the channel keeps the last accepted name. So when A is refused and A1 is accepted,
// typing A1 shows a mark after the first key, and the second clears it and renames.
void TChannelsForm::NameChanged(const QString& text) {
    if (FFilling || !FSelectedChannel) return;
    ShowValid(*FNameEdit);
    const std::string name = text.toStdString();
    const std::string refusal = ChannelNameRefusal(FChannels, *FSelectedChannel, name);
    if (!refusal.empty()) {
        MarkInvalid(*FNameEdit, refusal);
        return;
    }
    FSelectedChannel->SetName(name);
    RefreshSelectedRows();
}

void TChannelsForm::TimeoutChanged(const QString& text) {
    if (FFilling) return;
    const TChannelNumber number = CheckChannelNumber(text.toStdString());
    if (!number.Ok) {
        ShowInvalid(*FTimeout, number.Hint);
        return;
    }
    ShowValid(*FTimeout);
    // Stored before the check below, which reads the time-out back from each channel.
    ForSelected([&](TChannel& c) { c.SetTimeout(static_cast<std::uint32_t>(number.Value)); });
    // A longer time-out may leave a client's inactivity time too short: marked, both kept.
    for (TChannel* channel : FSelectedChannels) CheckShownInactivity(*channel);
}

// The text is first checked as a number, then against each selected client's own time-out. Clients
// that accept it are changed and the others keep their old time, so one entry can be stored in
// part of the selection; a single refusal is enough to mark the edit.
void TChannelsForm::InactivityChanged(const QString& text) {
    if (FFilling) return;
    const TChannelNumber number = CheckChannelNumber(text.toStdString());
    if (!number.Ok) {
        ShowInvalid(*FClientInactive, number.Hint);
        return;
    }
    ShowValid(*FClientInactive);
    const auto seconds = static_cast<std::uint32_t>(number.Value);
    bool refused = false;
    ForSelected([&](TChannel& c) {
        auto* client = dynamic_cast<TEthernetChannel*>(&c);
        if (!client) return;
        if (InactivityAccepted(seconds, client->GetTimeout()))
            client->SetInactiveTime(seconds);
        else
            refused = true;
    });
    if (refused) MarkInvalid(*FClientInactive, ChannelsRulesTexts::InactivityTooShort);
    RefreshSelectedRows();
}

void TChannelsForm::EnableOPCChanged(bool on) {
    if (FFilling) return;
    ForSelected([&](TChannel& c) { c.SetEnableOPC(on); });
    // Without OPC access a channel's devices must be polled, or it would serve nothing.
    if (!on) {
        {
            TFilling filling(*this);
            FEnableDevices->setChecked(true);
        }
        // The box shows one state for the whole selection, and if it was already checked, setting
        // it emits nothing. The rule is therefore written to each channel directly, which also
        // reaches one that had polling off behind a checked box.
        ForSelected([](TChannel& c) { c.SetEnableDevices(true); });
    }
    FEnableDevices->setEnabled(on);
}

// The kind dialog's registration ends with the inner block, but the form itself stays, as its
// choice is read afterwards. Cancelling, or a kind for which nothing is made, leaves the list as
// it was.
void TChannelsForm::NewChannel() {
    TCreateChannelForm kindForm(this);
    {
        TRegisteredDialog registered(kindForm);
        if (registered.Exec() != QDialog::Accepted) return;
    }
    std::unique_ptr<TChannel> channel = NewChannelOfKind(kindForm.GetKind());
    if (!channel) return;
    QTableWidgetItem* item = AddChannel(channel.release());
    {
        const QSignalBlocker blocker(FList);
        // AddChannel has sorted the list, so the row is asked of the cell now; it need not be the
        // last one.
        FList->selectRow(item->row());
    }
    ShowSelection();
}

void TChannelsForm::DuplicateChannel() {
    // The stored selection may be out of date: AddChannel clears the table's selection with
    // signals blocked. After one duplicate no row is selected, so a second call finds no channel
    // and does nothing until a row is chosen again.
    RebuildSelection();
    if (!FSelectedChannel) return;
    // Only the first of several selected channels is copied.
    std::unique_ptr<TUniqueObject> copy = FSelectedChannel->CloneSelf(true);
    auto* channel = static_cast<TChannel*>(copy.release());
    // The copy starts without a name, so that two channels do not share one; the user fills it in.
    channel->SetName({});
    AddChannel(channel);
}

void TChannelsForm::DeleteChannels() {
    if (Messages().Question(windowTitle().toStdString(), ChannelsFormTexts::DeleteQuestion) != TAnswer::Yes)
        return;
    {
        const QSignalBlocker blocker(FList);
        // From the last row up, because removing a row shifts the ones below it. Going down, with
        // rows 1 and 2 both selected, removing row 1 would move row 2 into its place and the loop
        // would step over it.
        for (int row = FList->rowCount() - 1; row >= 0; --row) {
            QTableWidgetItem* item = FList->item(row, 0);
            if (!item->isSelected()) continue;
            TChannel* channel = ChannelOf(item);
            // Taken out of FChannels before it is deleted, or the destructor would delete it
            // again.
            FChannels.Remove(channel);
            delete channel;
            FList->removeRow(row);
        }
    }
    // These still point at deleted channels, and the control handlers walk them. With the list's
    // signals blocked nothing else has refreshed them.
    FSelectedChannels.clear();
    FSelectedChannel = nullptr;
    FSelectedItem = nullptr;
    HideSettings();
}

// The question comes on the key's release, and releases made by auto-repeat are skipped, so
// holding Delete asks once. The event is passed on in any case.
bool TChannelsForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == FList && event->type() == QEvent::KeyRelease) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete && !key->isAutoRepeat()) DeleteChannels();
    }
    return TModalForm::eventFilter(watched, event);
}

// ---- the command ----

bool EditChannels(QWidget* owner, const std::function<void()>& changed) {
    // False stands for no change to the configuration: there is none, the dialog was cancelled, or
    // a run is on. The changed callback may be empty and is called after the channels are applied.
    TConfiguration* config = Configuration();
    if (!config) return false;
    TChannelsForm form(owner);
    form.LoadChannels(config->GetChannels());
    {
        TRegisteredDialog registered(form);
        // A run begun while the dialog was open keeps the channels it runs on.
        if (registered.Exec() != QDialog::Accepted || AppState().GetRunning()) return false;
    }
    ApplyChannels(form.Channels(), *config);
    if (changed) changed();
    return true;
}

void RegisterChannelsForm() {
    AddMainFormBinder("ChannelsFormUnit", [](TMainForm& form) {
        form.BindCommand(TMainCommand::Channels, [&form] {
            // The inner callback runs only when the dialog's channels were applied, so cancelling
            // does not mark the configuration as changed.
            EditChannels(&form, [&form] {
                form.SetConfigChanged(true);
                form.ChannelsUpdated();
            });
        });
    });
}

}  // namespace orvik
