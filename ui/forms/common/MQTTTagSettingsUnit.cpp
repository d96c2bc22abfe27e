#include "ui/forms/common/MQTTTagSettingsUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "ui/base/Marks.h"
#include "ui/forms/common/MQTTTopicNames.h"

namespace orvik {

namespace {
QString MQTTTagSettingsQ(const char* text) {
    return QString::fromUtf8(text);
}
template <class W>
W* Named(W* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}
QComboBox* QosBox(QWidget* parent, const char* name) {
    auto* box = Named(new QComboBox(parent), name);
    box->addItems({"0", "1", "2"});
    return box;
}
QLineEdit* TopicView(QWidget* parent, const char* name) {
    auto* edit = Named(new QLineEdit(parent), name);
    edit->setReadOnly(true);
    return edit;
}
const TMQTTBrokersList* Brokers() {
    TConfiguration* config = Configuration();
    return config ? &config->GetMQTTBrokers() : nullptr;
}
}  // namespace

TMQTTTagSettingsForm::TMQTTTagSettingsForm(QWidget* owner, QWidget& parent, TDevice* device, TTag& tag,
                                           bool newTag, bool readOnly)
    : TEmbeddedForm(owner, parent), FDevice(device), FTag(&tag), FNewTag(newTag), FReadOnly(readOnly) {
    setObjectName("MQTTTagSettingsForm");
    BrokerLabel = Named(new QLabel(MQTTTagSettingsQ(MQTTTagSettingsTexts::Broker), this), "BrokerLabel");
    MQTTBrokersBox = Named(new QComboBox(this), "MQTTBrokersBox");
    AutoConfigCheckBox =
        Named(new QCheckBox(MQTTTagSettingsQ(MQTTTagSettingsTexts::AutoConfig), this), "AutoConfigCheckBox");
    DataTypeLabel =
        Named(new QLabel(MQTTTagSettingsQ(MQTTTagSettingsTexts::DataType), this), "DataTypeLabel");
    MQTTDataTypeBox = Named(new QComboBox(this), "MQTTDataTypeBox");
    for (const TMQTTPayloadItem& item : MQTTPayloadItems)
        MQTTDataTypeBox->addItem(MQTTTagSettingsQ(item.Caption));
    DataFormatLabel =
        Named(new QLabel(MQTTTagSettingsQ(MQTTTagSettingsTexts::Format), this), "DataFormatLabel");
    DataFormatBox = Named(new QComboBox(this), "DataFormatBox");
    PointsEdit = Named(new QLineEdit(this), "PointsEdit");
    // The format box and the decimals edit share one place: only one of them is ever shown.
    auto* formatRow = new QHBoxLayout;
    formatRow->setContentsMargins(0, 0, 0, 0);
    formatRow->addWidget(DataFormatBox, 1);
    formatRow->addWidget(PointsEdit, 1);

    auto* top = new QGridLayout;
    top->addWidget(BrokerLabel, 0, 0);
    top->addWidget(MQTTBrokersBox, 0, 1);
    top->addWidget(AutoConfigCheckBox, 1, 1);
    top->addWidget(DataTypeLabel, 2, 0);
    top->addWidget(MQTTDataTypeBox, 2, 1);
    top->addWidget(DataFormatLabel, 3, 0);
    top->addLayout(formatRow, 3, 1);
    top->setColumnStretch(1, 1);

    PublishGroupBox =
        Named(new QGroupBox(MQTTTagSettingsQ(MQTTTagSettingsTexts::Publication), this), "PublishGroupBox");
    MQTTPublishCheckBox =
        Named(new QCheckBox(MQTTTagSettingsQ(MQTTTagSettingsTexts::Publish), PublishGroupBox),
              "MQTTPublishCheckBox");
    MQTTRetainCheckBox = Named(new QCheckBox(MQTTTagSettingsQ(MQTTTagSettingsTexts::Retain), PublishGroupBox),
                               "MQTTRetainCheckBox");
    PubQosLabel =
        Named(new QLabel(MQTTTagSettingsQ(MQTTTagSettingsTexts::Qos), PublishGroupBox), "PubQosLabel");
    PublicComboBox = QosBox(PublishGroupBox, "PublicComboBox");
    PubSuffixLabel =
        Named(new QLabel(MQTTTagSettingsQ(MQTTTagSettingsTexts::Suffix), PublishGroupBox), "PubSuffixLabel");
    PubSuffixEdit = Named(new QLineEdit(PublishGroupBox), "PubSuffixEdit");
    PubTopicEdit = TopicView(PublishGroupBox, "PubTopicEdit");
    auto* pub = new QGridLayout(PublishGroupBox);
    pub->addWidget(MQTTPublishCheckBox, 0, 0);
    pub->addWidget(MQTTRetainCheckBox, 0, 1);
    pub->addWidget(PubQosLabel, 0, 2, Qt::AlignRight);
    pub->addWidget(PublicComboBox, 0, 3);
    pub->addWidget(PubSuffixLabel, 1, 0);
    pub->addWidget(PubSuffixEdit, 1, 1, 1, 3);
    pub->addWidget(PubTopicEdit, 2, 0, 1, 4);
    pub->setColumnStretch(1, 1);

    SubscribeGroupBox =
        Named(new QGroupBox(MQTTTagSettingsQ(MQTTTagSettingsTexts::Subscription), this), "SubscribeGroupBox");
    MQTTSubscribeCheckBox =
        Named(new QCheckBox(MQTTTagSettingsQ(MQTTTagSettingsTexts::Subscribe), SubscribeGroupBox),
              "MQTTSubscribeCheckBox");
    SubQosLabel =
        Named(new QLabel(MQTTTagSettingsQ(MQTTTagSettingsTexts::Qos), SubscribeGroupBox), "SubQosLabel");
    SubscribeComboBox = QosBox(SubscribeGroupBox, "SubscribeComboBox");
    SubSuffixLabel = Named(new QLabel(MQTTTagSettingsQ(MQTTTagSettingsTexts::Suffix), SubscribeGroupBox),
                           "SubSuffixLabel");
    SubSuffixEdit = Named(new QLineEdit(SubscribeGroupBox), "SubSuffixEdit");
    SubTopicEdit = TopicView(SubscribeGroupBox, "SubTopicEdit");
    auto* sub = new QGridLayout(SubscribeGroupBox);
    sub->addWidget(MQTTSubscribeCheckBox, 0, 0);
    sub->addWidget(SubQosLabel, 0, 2, Qt::AlignRight);
    sub->addWidget(SubscribeComboBox, 0, 3);
    sub->addWidget(SubSuffixLabel, 1, 0);
    sub->addWidget(SubSuffixEdit, 1, 1, 1, 3);
    sub->addWidget(SubTopicEdit, 2, 0, 1, 4);
    sub->setColumnStretch(1, 1);

    // The suffix edits of both groups start at the same place.
    const int checks =
        std::max(MQTTPublishCheckBox->sizeHint().width(), MQTTSubscribeCheckBox->sizeHint().width());
    pub->setColumnMinimumWidth(0, checks);
    sub->setColumnMinimumWidth(0, checks);

    TopicGroupBox =
        Named(new QGroupBox(MQTTTagSettingsQ(MQTTTagSettingsTexts::Topic), this), "TopicGroupBox");
    FullPathButton = Named(new QRadioButton(MQTTTagSettingsQ(MQTTTagSettingsTexts::FullPath), TopicGroupBox),
                           "FullPathButton");
    HashSummButton = Named(new QRadioButton(MQTTTagSettingsQ(MQTTTagSettingsTexts::Hash), TopicGroupBox),
                           "HashSummButton");
    ManualButton = Named(new QRadioButton(MQTTTagSettingsQ(MQTTTagSettingsTexts::Manual), TopicGroupBox),
                         "ManualButton");
    TopicLabel =
        Named(new QLabel(MQTTTagSettingsQ(MQTTTagSettingsTexts::MQTTTopic), TopicGroupBox), "TopicLabel");
    MQTTTopicEdit = Named(new QLineEdit(TopicGroupBox), "MQTTTopicEdit");
    auto* topic = new QGridLayout(TopicGroupBox);
    topic->addWidget(FullPathButton, 0, 0);
    topic->addWidget(HashSummButton, 0, 1);
    topic->addWidget(ManualButton, 0, 2);
    topic->addWidget(TopicLabel, 1, 0);
    topic->addWidget(MQTTTopicEdit, 1, 1, 1, 3);
    topic->setColumnStretch(3, 1);

    auto* column = new QVBoxLayout(this);
    column->addLayout(top);
    column->addWidget(PublishGroupBox);
    column->addWidget(SubscribeGroupBox);
    column->addWidget(TopicGroupBox);
    column->addStretch();

    connect(MQTTBrokersBox, &QComboBox::activated, this, [this](int i) { BrokersBoxChange(i); });
    connect(AutoConfigCheckBox, &QCheckBox::toggled, this, [this](bool on) { AutoConfigClick(on); });
    connect(MQTTDataTypeBox, &QComboBox::activated, this, [this](int i) { DataTypeBoxChange(i); });
    connect(DataFormatBox, &QComboBox::activated, this, [this](int i) { DataFormatBoxChange(i); });
    connect(PointsEdit, &QLineEdit::textChanged, this, [this] { PointsEditChange(); });
    connect(MQTTPublishCheckBox, &QCheckBox::toggled, this, [this](bool on) { PublishClick(on); });
    connect(MQTTSubscribeCheckBox, &QCheckBox::toggled, this, [this](bool on) { SubscribeClick(on); });
    connect(MQTTRetainCheckBox, &QCheckBox::toggled, this,
            [this](bool on) { FTag->ChangeMQTT([&](TTagMQTT& m) { m.FMQTTRetain = on; }); });
    connect(PublicComboBox, &QComboBox::activated, this, [this](int i) {
        FTag->ChangeMQTT(
            [&](TTagMQTT& m) { m.FPUBMQTTQOS = static_cast<std::uint8_t>(std::clamp(i, 0, 2)); });
    });
    connect(SubscribeComboBox, &QComboBox::activated, this, [this](int i) {
        FTag->ChangeMQTT(
            [&](TTagMQTT& m) { m.FSUBMQTTQOS = static_cast<std::uint8_t>(std::clamp(i, 0, 2)); });
    });
    connect(PubSuffixEdit, &QLineEdit::textChanged, this,
            [this](const QString& t) { SuffixEditChange(true, t); });
    connect(SubSuffixEdit, &QLineEdit::textChanged, this,
            [this](const QString& t) { SuffixEditChange(false, t); });
    connect(MQTTTopicEdit, &QLineEdit::textChanged, this, [this](const QString& t) { TopicEditChange(t); });
    const std::pair<QRadioButton*, TMQTTNamingRule> rules[] = {
        {FullPathButton, TMQTTNamingRule::mqttNameFull},
        {HashSummButton, TMQTTNamingRule::mqttNameHash},
        {ManualButton, TMQTTNamingRule::mqttNameManual}};
    for (auto [button, rule] : rules)
        connect(button, &QRadioButton::toggled, this, [this, rule](bool on) {
            if (on) SetTopicNamingRule(rule);
        });
}

QList<QWidget*> TMQTTTagSettingsForm::Controls() const {
    return {MQTTBrokersBox,        AutoConfigCheckBox, MQTTDataTypeBox, DataFormatBox, PointsEdit,
            MQTTPublishCheckBox,   MQTTRetainCheckBox, PublicComboBox,  PubSuffixEdit, PubTopicEdit,
            MQTTSubscribeCheckBox, SubscribeComboBox,  SubSuffixEdit,   SubTopicEdit,  FullPathButton,
            HashSummButton,        ManualButton,       MQTTTopicEdit};
}

void TMQTTTagSettingsForm::showEvent(QShowEvent* event) {
    // A tab page shown again shows its children again, so this also follows the page.
    if (!event->spontaneous()) ShowSettings();
    TEmbeddedForm::showEvent(event);
}

void TMQTTTagSettingsForm::ShowSettings() {
    if (FNewTag && FDevice) {
        std::string brokerName;
        if (const TMQTTBrokersList* brokers = Brokers())
            if (const TMQTTBroker* broker =
                    brokers->GetItem(brokers->FindBrokerByUID(FDevice->FMQTTBrokerGuid)))
                brokerName = broker->FName;
        // The name goes with the GUID: the tag is saved with its broker's name.
        FTag->ChangeMQTT([&](TTagMQTT& m) {
            m.FMQTTAutoConfig = FDevice->FMQTTAutoConfig;
            m.FMQTTNaming = static_cast<std::uint8_t>(FDevice->FMQTTNaming);
            m.FMQTTBrokerGuid = FDevice->FMQTTBrokerGuid;
            m.FMQTTBroker = brokerName;
        });
    }
    Fill();
}

void TMQTTTagSettingsForm::Fill() {
    std::vector<std::unique_ptr<QSignalBlocker>> quiet;
    for (QWidget* control : Controls()) quiet.push_back(std::make_unique<QSignalBlocker>(control));
    const TTagMQTT& mqtt = FTag->MQTT();
    FillMQTTBrokersList();
    AutoConfigCheckBox->setChecked(mqtt.FMQTTAutoConfig);
    int item = 0;
    if (const TMQTTBrokersList* brokers = Brokers()) {
        const long at = brokers->FindBrokerByUID(mqtt.FMQTTBrokerGuid);
        if (!mqtt.FMQTTBrokerGuid.IsNull() && at >= 0) item = static_cast<int>(at) + 1;
    }
    MQTTBrokersBox->setCurrentIndex(item);
    SetTopicNameControls();
    SetPublishControls();
    SetSubscribeControls();
    SetMQTTTypeControls();
    SetOnlyForRead();
}

void TMQTTTagSettingsForm::UpdateTopics() {
    // A tag with no MQTT settings keeps none.
    if (!FTag->HeldMQTT()) return;
    MakeTopicName(*FTag);
    FTag->UpdateMQTTTopicNames();
}

void TMQTTTagSettingsForm::FillMQTTBrokersList() {
    MQTTBrokersBox->clear();
    MQTTBrokersBox->addItem(MQTTTagSettingsQ(MQTTTagSettingsTexts::NoBroker));
    if (const TMQTTBrokersList* brokers = Brokers())
        for (std::size_t i = 0; i < brokers->GetCount(); ++i)
            MQTTBrokersBox->addItem(QString::fromStdString(brokers->GetItem(static_cast<long>(i))->FName));
}

void TMQTTTagSettingsForm::SetTopicNameControls() {
    MakeTopicName(*FTag);
    FTag->UpdateMQTTTopicNames();
    const TTagMQTT& mqtt = FTag->MQTT();
    const QSignalBlocker a(MQTTTopicEdit), b(PubSuffixEdit), c(SubSuffixEdit), d(FullPathButton),
        e(HashSummButton), f(ManualButton);
    // Rewritten only when it differs, so typing keeps the cursor where it is.
    const QString topic = QString::fromStdString(mqtt.FMQTTTopic.str());
    if (MQTTTopicEdit->text() != topic) MQTTTopicEdit->setText(topic);
    switch (static_cast<TMQTTNamingRule>(mqtt.FMQTTNaming)) {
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
    const QString pubSuffix = QString::fromStdString(mqtt.FMQTTPublishSuffix.str());
    const QString subSuffix = QString::fromStdString(mqtt.FMQTTSubscribeSuffix.str());
    if (PubSuffixEdit->text() != pubSuffix) PubSuffixEdit->setText(pubSuffix);
    if (SubSuffixEdit->text() != subSuffix) SubSuffixEdit->setText(subSuffix);
    PubTopicEdit->setText(QString::fromStdString(mqtt.FMQTTPubTopic.str()));
    SubTopicEdit->setText(QString::fromStdString(mqtt.FMQTTSubTopic.str()));
}

void TMQTTTagSettingsForm::SetTopicNamingRule(TMQTTNamingRule rule) {
    FTag->ChangeMQTT([&](TTagMQTT& m) { m.FMQTTNaming = static_cast<std::uint8_t>(rule); });
    SetTopicNameControls();
    SetOnlyForRead();
}

void TMQTTTagSettingsForm::SetMQTTTypeControls() {
    const QSignalBlocker quiet(MQTTDataTypeBox);
    // A type the list has not shows no selection.
    MQTTDataTypeBox->setCurrentIndex(MQTTPayloadItem(FTag->FMQTTDataType, FTag->FMQTTStringType));
    FillFormatBox();
    SetDataFormatBoxElement();
    const QSignalBlocker points(PointsEdit);
    PointsEdit->setText(QString::number(FTag->MQTT().FMQTTPoints));
    MarkValid(*PointsEdit);
}

void TMQTTTagSettingsForm::FillFormatBox() {
    const QSignalBlocker quiet(DataFormatBox);
    DataFormatBox->clear();
    const bool byteOrder = MQTTByteOrderOffered(FTag->FMQTTDataType);
    const bool points = MQTTPointsOffered(FTag->FMQTTDataType, FTag->GetVarType());
    if (byteOrder)
        DataFormatBox->addItems(
            {MQTTTagSettingsQ(MQTTTagSettingsTexts::Lsb), MQTTTagSettingsQ(MQTTTagSettingsTexts::Msb)});
    DataFormatBox->setVisible(byteOrder);
    PointsEdit->setVisible(points);
    DataFormatLabel->setText(
        MQTTTagSettingsQ(points ? MQTTTagSettingsTexts::Points : MQTTTagSettingsTexts::Format));
    DataFormatLabel->setVisible(byteOrder || points);
}

void TMQTTTagSettingsForm::SetDataFormatBoxElement() {
    const QSignalBlocker quiet(DataFormatBox);
    switch (FTag->MQTT().FMQTTDataFormat) {
        case TMQTTDataFormat::mqttdfLSB:
            DataFormatBox->setCurrentIndex(0);
            break;
        case TMQTTDataFormat::mqttdfMSB:
            DataFormatBox->setCurrentIndex(1);
            break;
        default:
            DataFormatBox->setCurrentIndex(-1);
            break;
    }
}

void TMQTTTagSettingsForm::SetPublishControls() {
    const TTagMQTT& mqtt = FTag->MQTT();
    const QSignalBlocker a(MQTTPublishCheckBox), b(PublicComboBox), c(MQTTRetainCheckBox);
    MQTTPublishCheckBox->setChecked(mqtt.FMQTTPublish);
    PublicComboBox->setCurrentIndex(mqtt.FPUBMQTTQOS);
    MQTTRetainCheckBox->setChecked(mqtt.FMQTTRetain);
    for (QWidget* w : {static_cast<QWidget*>(MQTTRetainCheckBox), static_cast<QWidget*>(PubQosLabel),
                       static_cast<QWidget*>(PublicComboBox), static_cast<QWidget*>(PubSuffixLabel),
                       static_cast<QWidget*>(PubSuffixEdit), static_cast<QWidget*>(PubTopicEdit)})
        w->setVisible(mqtt.FMQTTPublish);
}

void TMQTTTagSettingsForm::SetSubscribeControls() {
    const TTagMQTT& mqtt = FTag->MQTT();
    const QSignalBlocker a(MQTTSubscribeCheckBox), b(SubscribeComboBox);
    MQTTSubscribeCheckBox->setChecked(mqtt.FMQTTSubscribe);
    SubscribeComboBox->setCurrentIndex(mqtt.FSUBMQTTQOS);
    for (QWidget* w : {static_cast<QWidget*>(SubQosLabel), static_cast<QWidget*>(SubscribeComboBox),
                       static_cast<QWidget*>(SubSuffixLabel), static_cast<QWidget*>(SubSuffixEdit),
                       static_cast<QWidget*>(SubTopicEdit)})
        w->setVisible(mqtt.FMQTTSubscribe);
}

void TMQTTTagSettingsForm::SetOnlyForRead() {
    if (FReadOnly) {
        for (QWidget* control : Controls()) control->setEnabled(false);
        return;
    }
    for (QWidget* control : Controls()) control->setEnabled(true);
    const bool publish = FTag->GetEnableMQTTPublish();
    const bool subscribe = FTag->GetEnableMQTTSubscribe();
    const bool ownSuffixes = !AutoConfigCheckBox->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(MQTTRetainCheckBox), static_cast<QWidget*>(PublicComboBox),
                       static_cast<QWidget*>(PubTopicEdit)})
        w->setEnabled(publish);
    PubSuffixEdit->setEnabled(publish && ownSuffixes);
    for (QWidget* w : {static_cast<QWidget*>(SubscribeComboBox), static_cast<QWidget*>(SubTopicEdit)})
        w->setEnabled(subscribe);
    SubSuffixEdit->setEnabled(subscribe && ownSuffixes);
    MQTTTopicEdit->setEnabled(ManualButton->isChecked());
    SetNoMQTTOnlyElements();
}

void TMQTTTagSettingsForm::SetNoMQTTOnlyElements() {
    if (FTag->GetMQQTOnlyDevice()) {
        MQTTBrokersBox->setEnabled(false);
        MQTTPublishCheckBox->setEnabled(false);
        MQTTSubscribeCheckBox->setEnabled(false);
        return;
    }
    MQTTPublishCheckBox->setEnabled(FTag->GetEnableMQTTPublish());
    MQTTSubscribeCheckBox->setEnabled(FTag->GetEnableMQTTSubscribe());
}

void TMQTTTagSettingsForm::BrokersBoxChange(int item) {
    const TMQTTBrokersList* brokers = Brokers();
    const TMQTTBroker* broker = brokers && item > 0 ? brokers->GetItem(item - 1) : nullptr;
    FTag->ChangeMQTT([&](TTagMQTT& m) {
        m.FMQTTBroker.clear();
        m.FMQTTBrokerGuid = TGuid{};
        if (broker) {
            m.FMQTTBroker = broker->FName;
            m.FMQTTBrokerGuid = broker->GetUniqueNumber();
        }
    });
    SetTopicNameControls();
}

void TMQTTTagSettingsForm::AutoConfigClick(bool checked) {
    FTag->ChangeMQTT([&](TTagMQTT& m) { m.FMQTTAutoConfig = checked; });
    Fill();
}

void TMQTTTagSettingsForm::DataTypeBoxChange(int item) {
    if (item < 0 || item >= static_cast<int>(MQTTPayloadItems.size())) return;
    FTag->FMQTTDataType = MQTTPayloadItems[item].Type;
    if (FTag->FMQTTDataType == varOleStr) FTag->FMQTTStringType = MQTTPayloadItems[item].StringType;
    FillFormatBox();
    SetDataFormatBoxElement();
}

void TMQTTTagSettingsForm::DataFormatBoxChange(int item) {
    if (!MQTTByteOrderOffered(FTag->FMQTTDataType) || item < 0 || item > 1) return;
    FTag->ChangeMQTT([&](TTagMQTT& m) {
        m.FMQTTDataFormat = item == 0 ? TMQTTDataFormat::mqttdfLSB : TMQTTDataFormat::mqttdfMSB;
    });
}

void TMQTTTagSettingsForm::PointsEditChange() {
    TEditNumber edit(*PointsEdit);
    std::int64_t points = 0;
    if (!StringToIntExt(edit, points, true)) return;
    // The count is stored in a byte: more digits than that are no more use.
    FTag->ChangeMQTT(
        [&](TTagMQTT& m) { m.FMQTTPoints = static_cast<std::uint8_t>(std::min<std::int64_t>(points, 255)); });
}

void TMQTTTagSettingsForm::PublishClick(bool checked) {
    FTag->ChangeMQTT([&](TTagMQTT& m) { m.FMQTTPublish = checked; });
    SetPublishControls();
}

void TMQTTTagSettingsForm::SubscribeClick(bool checked) {
    FTag->ChangeMQTT([&](TTagMQTT& m) { m.FMQTTSubscribe = checked; });
    SetSubscribeControls();
}

void TMQTTTagSettingsForm::SuffixEditChange(bool publish, const QString& text) {
    FTag->ChangeMQTT(
        [&](TTagMQTT& m) { (publish ? m.FMQTTPublishSuffix : m.FMQTTSubscribeSuffix) = text.toStdString(); });
    SetTopicNameControls();
}

void TMQTTTagSettingsForm::TopicEditChange(const QString& text) {
    FTag->ChangeMQTT([&](TTagMQTT& m) { m.FMQTTTopic = text.toStdString(); });
    SetTopicNameControls();
}

}  // namespace orvik
