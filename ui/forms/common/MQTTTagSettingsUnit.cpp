/*
 * Builds the panel that edits one tag's MQTT settings from a table of rows, each holding a
 * control's binding, choices and conditions. The constructor lets the table panel make the
 * controls, drops its layouts and places the controls by hand beside labels and topic views that
 * are not rows. A showing leads to ShowSettings and then Fill, while an edit arrives in
 * FieldChanged, which refreshes only what depends on that row. Topics are derived from the
 * settings, so MakeTopicName must run before UpdateMQTTTopicNames, and both before anything shows
 * a topic.
 */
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
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/common/MQTTTopicNames.h"
#include "ui/forms/common/TablePanel.h"

namespace orvik {

namespace {
using forms::Q;

// These names serve twice, for the rows in the table and for the lookups in the constructor, so a
// rename here reaches both. Control names written as literals have to be changed in the table and
// at each lookup together.
constexpr const char* MQTTTagPublishBox = "PublishGroupBox";
constexpr const char* MQTTTagSubscribeBox = "SubscribeGroupBox";
constexpr const char* MQTTTagTopicBox = "TopicGroupBox";
constexpr const char* MQTTTagNamingPanel = "TopicNamingPanel";

// Null when there is no configuration; the callers then go on as if no broker were found.
const TMQTTBrokersList* MQTTTagBrokers() {
    TConfiguration* config = Configuration();
    return config ? &config->GetMQTTBrokers() : nullptr;
}

// A row with a null key gets its Binding by hand, as the broker and payload rows do. Immediate
// apply is what lets the handlers below read a new value back from the tag.
TTagFieldRow MQTTTagRow(const char* box, const char* name, TFieldKind kind, const char* caption,
                        const char* key) {
    return SettingRow<TTag>(nullptr, box, name, kind, caption, key, TApplyMode::amImmediate);
}

// The 64-bit type is spelled out because the payload row reads its value with
// std::get<std::int64_t>, which throws if the variant holds another alternative.
TSettingValue MQTTTagChoice(int value) {
    return std::int64_t{value};
}

// A topic part the broker would refuse once it is in the tag's topics is marked where it is typed
// and never reaches the tag.
std::function<std::string(const TTag&, const TSettingValue&)> MQTTTagTopicCheck(TMQTTTopicPart part) {
    // The part is captured by value, since the returned function lives on in the static table long
    // after this call. A value that is not text is accepted, an empty string meaning no refusal.
    return [part](const TTag& tag, const TSettingValue& value) {
        const std::string* text = std::get_if<std::string>(&value);
        return text ? MQTTTopicPartRefusal(tag, part, *text) : std::string();
    };
}

std::vector<TFieldChoice> MQTTTagQos() {
    return {{"0", MQTTTagChoice(0), {}}, {"1", MQTTTagChoice(1), {}}, {"2", MQTTTagChoice(2), {}}};
}

// The broker item of the tag's GUID; one naming no broker shows "Не выбран".
TTagFieldRow MQTTTagBrokerRow() {
    TTagFieldRow row = MQTTTagRow(nullptr, "MQTTBrokersBox", TFieldKind::fkCombo, nullptr, nullptr);
    row.Unknown = TUnknownValue::uvFirstItem;
    row.Binding.Get = [](const TTag& t) { return TSettingValue(t.MQTT().FMQTTBrokerGuid.ToString()); };
    // The name goes with the GUID: the tag is saved with its broker's name.
    row.Binding.Set = [](TTag& t, const TSettingValue& v) {
        TGuid guid;
        TGuid::TryParse(std::get<std::string>(v), guid);
        const TMQTTBrokersList* brokers = MQTTTagBrokers();
        // The "no broker" item carries the null GUID, which skips the lookup and leaves broker
        // null.
        const TMQTTBroker* broker =
            brokers && !guid.IsNull() ? brokers->GetItem(brokers->FindBrokerByUID(guid)) : nullptr;
        // Both fields are cleared first, so name and GUID are afterwards either both from the same
        // broker or both empty, and no half of the former pair survives.
        t.ChangeMQTT([&](TTagMQTT& m) {
            m.FMQTTBroker.clear();
            m.FMQTTBrokerGuid = TGuid{};
            if (broker) {
                m.FMQTTBroker = broker->FName;
                m.FMQTTBrokerGuid = broker->GetUniqueNumber();
            }
        });
    };
    // The table is built once for the life of the program, so brokers listed in it directly would
    // be frozen as they stood at first use. Reading them at showing time follows the
    // configuration.
    row.ChoicesOnShow = [](const TTag&) {
        // This item has to stay first, because uvFirstItem falls back on the first item for a GUID
        // that none of them carries.
        std::vector<TFieldChoice> items{{MQTTTagSettingsTexts::NoBroker, TGuid{}.ToString(), {}}};
        if (const TMQTTBrokersList* brokers = MQTTTagBrokers())
            for (std::size_t i = 0; i < brokers->GetCount(); ++i) {
                const TMQTTBroker* broker = brokers->GetItem(static_cast<long>(i));
                items.push_back({broker->FName, broker->GetUniqueNumber().ToString(), {}});
            }
        return items;
    };
    row.Enabled = [](const TTag& t) { return !t.GetMQQTOnlyDevice(); };
    return row;
}

// One item a payload: the type and, for a string, its coding (two settings, so bound by hand).
TTagFieldRow MQTTTagPayloadRow() {
    // A choice's value is its index in MQTTPayloadItems, not the type, because three items share
    // varOleStr: 13 is ASCII, 14 Unicode and 15 UTF8. The index is not stored in the tag, which
    // holds the type and the coding.
    TTagFieldRow row = MQTTTagRow(nullptr, "MQTTDataTypeBox", TFieldKind::fkCombo, nullptr, nullptr);
    for (std::size_t i = 0; i < MQTTPayloadItems.size(); ++i)
        row.Choices.push_back({MQTTPayloadItems[i].Caption, MQTTTagChoice(static_cast<int>(i)), {}});
    // A type outside the list gives -1, which equals no choice's value.
    row.Binding.Get = [](const TTag& t) {
        return MQTTTagChoice(MQTTPayloadItem(t.FMQTTDataType, t.FMQTTStringType));
    };
    row.Binding.Set = [](TTag& t, const TSettingValue& v) {
        // The index is checked by at(), which throws for 16 and above, and for a negative value
        // too, since the cast turns that into a huge one.
        const TMQTTPayloadItem& item =
            MQTTPayloadItems.at(static_cast<std::size_t>(std::get<std::int64_t>(v)));
        t.FMQTTDataType = item.Type;
        // A type that is not a string leaves the tag's coding as it was.
        if (item.Type == varOleStr) t.FMQTTStringType = item.StringType;
    };
    return row;
}

// The publish or subscribe group: the switch, its QoS and suffix (and retain, when publishing).
void MQTTTagDirection(std::vector<TTagFieldRow>& rows, bool publish) {
    namespace T = MQTTTagSettingsTexts;
    const char* box = publish ? MQTTTagPublishBox : MQTTTagSubscribeBox;
    using TTagCheck = bool (*)(const TTag&);
    // The plus turns each captureless lambda into a plain function pointer, so both branches have
    // one type and the row lambdas below can copy the pointer freely.
    const TTagCheck allowed = publish ? +[](const TTag& t) { return t.GetEnableMQTTPublish(); }
                                      : +[](const TTag& t) { return t.GetEnableMQTTSubscribe(); };
    const TTagCheck chosen = publish ? +[](const TTag& t) { return t.MQTT().FMQTTPublish; }
                                     : +[](const TTag& t) { return t.MQTT().FMQTTSubscribe; };
    rows.push_back(BoxRow<TTag>(nullptr, box, publish ? T::Publication : T::Subscription));
    TTagFieldRow on =
        MQTTTagRow(box, publish ? "MQTTPublishCheckBox" : "MQTTSubscribeCheckBox", TFieldKind::fkCheck,
                   publish ? T::Publish : T::Subscribe, publish ? "publish" : "subscribe");
    // Only the switch is also locked by GetMQQTOnlyDevice; retain and QoS follow the permission
    // alone, and the suffix adds a test of its own.
    on.Enabled = [allowed](const TTag& t) { return allowed(t) && !t.GetMQQTOnlyDevice(); };
    rows.push_back(on);
    if (publish) {
        TTagFieldRow retain =
            MQTTTagRow(box, "MQTTRetainCheckBox", TFieldKind::fkCheck, T::Retain, "mqtt_retain");
        retain.Enabled = allowed;
        // The switch is read from the tag at each evaluation, so retain, QoS and suffix show only
        // while this direction is on. SetOwnControls repeats the test for the labels and the topic
        // view, which are not rows.
        retain.Visible = chosen;
        rows.push_back(retain);
    }
    TTagFieldRow qos = MQTTTagRow(box, publish ? "PublicComboBox" : "SubscribeComboBox", TFieldKind::fkCombo,
                                  nullptr, publish ? "mqtt_pubqos" : "mqtt_subqos");
    qos.Choices = MQTTTagQos();
    qos.Enabled = allowed;
    qos.Visible = chosen;
    rows.push_back(qos);
    // The broker's own suffixes stand instead while it configures the tag.
    TTagFieldRow suffix = MQTTTagRow(box, publish ? "PubSuffixEdit" : "SubSuffixEdit", TFieldKind::fkText,
                                     nullptr, publish ? "mqttpubsuf" : "mqttsubsuf");
    suffix.Enabled = [allowed](const TTag& t) { return allowed(t) && !t.MQTT().FMQTTAutoConfig; };
    suffix.Visible = chosen;
    suffix.Accepts =
        MQTTTagTopicCheck(publish ? TMQTTTopicPart::tpPublishSuffix : TMQTTTopicPart::tpSubscribeSuffix);
    rows.push_back(suffix);
}

// Rows are found by name, so adding one to the table shifts no hard-coded number. The table's size
// stands for "not found"; a caller that passes the result on to Read or GetControl must therefore
// ask for a name the table has.
std::size_t MQTTTagRowOf(std::string_view name) {
    const auto& fields = MQTTTagSettingsTable().Fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (name == fields[i].Name) return i;
    return fields.size();
}

// The parent owns the label. The buddy is only the control that gets the focus through the label's
// mnemonic.
QLabel* MQTTTagLabel(QWidget* parent, const char* name, const char* caption, QWidget* buddy) {
    auto* label = new QLabel(Q(caption), parent);
    label->setObjectName(name);
    label->setBuddy(buddy);
    return label;
}

// Shows a full topic that is derived, never typed: its text is set in SetOwnControls. Being
// read-only rather than a label, it still lets the user select and copy the topic.
QLineEdit* MQTTTagTopicView(QWidget* parent, const char* name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setReadOnly(true);
    return edit;
}
}  // namespace

const TTagFormTable& MQTTTagSettingsTable() {
    // Built at the first call and shared by all forms, so the row functions take the tag as an
    // argument and must not capture a form or a tag. The row numbers given to FieldChanged index
    // this same vector.
    static const TTagFormTable table = [] {
        namespace T = MQTTTagSettingsTexts;
        using K = TFieldKind;
        TTagFormTable t;
        t.Fields.push_back(MQTTTagBrokerRow());
        t.Fields.push_back(
            MQTTTagRow(nullptr, "AutoConfigCheckBox", K::fkCheck, T::AutoConfig, "mqttautoconf"));
        t.Fields.push_back(MQTTTagPayloadRow());
        TTagFieldRow format = MQTTTagRow(nullptr, "DataFormatBox", K::fkCombo, nullptr, "mqtt_format");
        // The items depend on the payload type, which is why FieldChanged fills this row again
        // when that type changes. Int16 gets both byte orders, Bool gets an empty list.
        format.ChoicesOnShow = [](const TTag& tag) {
            std::vector<TFieldChoice> items;
            if (MQTTByteOrderOffered(tag.FMQTTDataType))
                items = {{T::Lsb, MQTTTagChoice(static_cast<int>(TMQTTDataFormat::mqttdfLSB)), {}},
                         {T::Msb, MQTTTagChoice(static_cast<int>(TMQTTDataFormat::mqttdfMSB)), {}}};
            return items;
        };
        format.Visible = [](const TTag& tag) { return MQTTByteOrderOffered(tag.FMQTTDataType); };
        t.Fields.push_back(format);
        TTagFieldRow points = MQTTTagRow(nullptr, "PointsEdit", K::fkInteger, nullptr, "mqtt_points");
        points.Rule = TFieldRule::NonNegative();
        // No string item in MQTTPayloadItems offers a byte order, so this condition and the format
        // row's never hold together. A Double tag sent as "String (UTF8)" shows the decimals; sent
        // as "Float" it shows the byte order.
        points.Visible = [](const TTag& tag) {
            return MQTTPointsOffered(tag.FMQTTDataType, tag.GetVarType());
        };
        t.Fields.push_back(points);
        MQTTTagDirection(t.Fields, true);
        MQTTTagDirection(t.Fields, false);
        t.Fields.push_back(BoxRow<TTag>(nullptr, MQTTTagTopicBox, T::Topic));
        TTagFieldRow naming =
            MQTTTagRow(MQTTTagTopicBox, MQTTTagNamingPanel, K::fkRadio, nullptr, "mqttnaming");
        // The last member of each choice is the object name of its button, by which the
        // constructor finds it to lay it out.
        naming.Choices = {
            {T::FullPath, MQTTTagChoice(static_cast<int>(TMQTTNamingRule::mqttNameFull)), "FullPathButton"},
            {T::Hash, MQTTTagChoice(static_cast<int>(TMQTTNamingRule::mqttNameHash)), "HashSummButton"},
            {T::Manual, MQTTTagChoice(static_cast<int>(TMQTTNamingRule::mqttNameManual)), "ManualButton"}};
        t.Fields.push_back(naming);
        TTagFieldRow topic = MQTTTagRow(MQTTTagTopicBox, "MQTTTopicEdit", K::fkText, nullptr, "topic");
        // Under the other two rules MakeTopicName overwrites the topic, so typed text would not
        // last.
        topic.Enabled = [](const TTag& tag) {
            return tag.MQTT().FMQTTNaming == static_cast<std::uint8_t>(TMQTTNamingRule::mqttNameManual);
        };
        topic.Accepts = MQTTTagTopicCheck(TMQTTTopicPart::tpTopic);
        t.Fields.push_back(topic);
        return t;
    }();
    return table;
}

TMQTTTagSettingsForm::TMQTTTagSettingsForm(QWidget* owner, QWidget& parent, TDevice* device, TTag& tag,
                                           bool newTag, bool readOnly)
    : TEmbeddedForm(owner, parent), FDevice(device), FTag(&tag), FNewTag(newTag), FReadOnly(readOnly) {
    namespace T = MQTTTagSettingsTexts;
    setObjectName("MQTTTagSettingsForm");
    const TTagFormTable& table = MQTTTagSettingsTable();
    TTablePanel::TOptions options;
    options.OnFieldChanged = [this](std::size_t row) { FieldChanged(row); };
    // The source asks for the tag through this form at each use, so it holds no tag of its own.
    FFields = new TTablePanel(this, table,
                              std::make_unique<TFieldSourceOf<TTag>>(table.Fields, [this] { return FTag; }),
                              std::move(options));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(FFields);
    // The search goes down the whole tree, so controls inside the group boxes are found as well.
    // An unknown name gives null, and the results are used unchecked, so each name must match a
    // row or button of the table.
    const auto child = [this](const char* name) { return FFields->findChild<QWidget*>(name); };
    // A widget can have only one layout, so the generated one must go before a new one is
    // installed at the end. Deleting a layout leaves the widgets it arranged alive. The group
    // boxes and the naming panel are treated the same way.
    delete FFields->layout();

    QWidget* brokers = child("MQTTBrokersBox");
    QWidget* payload = child("MQTTDataTypeBox");
    QWidget* format = child("DataFormatBox");
    QWidget* points = child("PointsEdit");
    DataFormatLabel = MQTTTagLabel(FFields, "DataFormatLabel", T::Format, format);
    // The format box and the decimals edit share one place: only one of them is ever shown.
    auto* formatRow = new QHBoxLayout;
    formatRow->setContentsMargins(0, 0, 0, 0);
    // A hidden widget takes no room in a box layout, so the visible one of the two fills the whole
    // cell.
    formatRow->addWidget(format, 1);
    formatRow->addWidget(points, 1);
    auto* top = new QGridLayout;
    top->addWidget(MQTTTagLabel(FFields, "BrokerLabel", T::Broker, brokers), 0, 0);
    top->addWidget(brokers, 0, 1);
    top->addWidget(child("AutoConfigCheckBox"), 1, 1);
    top->addWidget(MQTTTagLabel(FFields, "DataTypeLabel", T::DataType, payload), 2, 0);
    top->addWidget(payload, 2, 1);
    top->addWidget(DataFormatLabel, 3, 0);
    top->addLayout(formatRow, 3, 1);
    top->setColumnStretch(1, 1);

    // The publish and subscribe boxes: their switches (and retain) on top, QoS at the right, the
    // suffix below and the full topic last. Prefix names the box's labels and topic view.
    struct TTopicBox {
        QWidget* Box;
        QLabel* Qos;
        QLabel* Suffix;
        QLineEdit* Topic;
        // Handed back so that the two boxes' first columns can be brought to one width afterwards.
        QGridLayout* Grid;
    };
    const auto layTopicBox = [&](const char* boxName, const std::string& prefix, const char* qosName,
                                 const char* suffixName, std::initializer_list<const char*> checks) {
        QWidget* box = FFields->FindContainer(boxName);
        delete box->layout();
        QWidget* qos = child(qosName);
        QWidget* suffix = child(suffixName);
        // With the prefix "Pub" the names come out as PubQosLabel, PubSuffixLabel and
        // PubTopicEdit. The new grid can attach to the box because the old layout was deleted
        // above.
        TTopicBox made{box, MQTTTagLabel(box, (prefix + "QosLabel").c_str(), T::Qos, qos),
                       MQTTTagLabel(box, (prefix + "SuffixLabel").c_str(), T::Suffix, suffix),
                       MQTTTagTopicView(box, (prefix + "TopicEdit").c_str()), new QGridLayout(box)};
        int column = 0;
        // The checks take columns from 0 on, and the QoS label is fixed in column 2, so there is
        // room for two at most. Publishing fills both; subscribing leaves column 1 empty.
        for (const char* check : checks) made.Grid->addWidget(child(check), 0, column++);
        made.Grid->addWidget(made.Qos, 0, 2, Qt::AlignRight);
        made.Grid->addWidget(qos, 0, 3);
        made.Grid->addWidget(made.Suffix, 1, 0);
        made.Grid->addWidget(suffix, 1, 1, 1, 3);
        made.Grid->addWidget(made.Topic, 2, 0, 1, 4);
        made.Grid->setColumnStretch(1, 1);
        return made;
    };
    const TTopicBox pubBox = layTopicBox(MQTTTagPublishBox, "Pub", "PublicComboBox", "PubSuffixEdit",
                                         {"MQTTPublishCheckBox", "MQTTRetainCheckBox"});
    PubQosLabel = pubBox.Qos;
    PubSuffixLabel = pubBox.Suffix;
    PubTopicEdit = pubBox.Topic;
    QGridLayout* pub = pubBox.Grid;
    const TTopicBox subBox = layTopicBox(MQTTTagSubscribeBox, "Sub", "SubscribeComboBox", "SubSuffixEdit",
                                         {"MQTTSubscribeCheckBox"});
    SubQosLabel = subBox.Qos;
    SubSuffixLabel = subBox.Suffix;
    SubTopicEdit = subBox.Topic;
    QGridLayout* sub = subBox.Grid;

    // The suffix edits of both groups start at the same place.
    const int checks = std::max(child("MQTTPublishCheckBox")->sizeHint().width(),
                                child("MQTTSubscribeCheckBox")->sizeHint().width());
    pub->setColumnMinimumWidth(0, checks);
    sub->setColumnMinimumWidth(0, checks);

    // The naming buttons in a row above the topic, the first over its label.
    QWidget* topicBox = FFields->FindContainer(MQTTTagTopicBox);
    QWidget* naming = child(MQTTTagNamingPanel);
    delete topicBox->layout();
    (new QVBoxLayout(topicBox))->addWidget(naming);
    delete naming->layout();
    // The label and the topic edit join the buttons' grid, so they share its columns. Adding the
    // edit here also makes it a child of the naming panel, so hiding or disabling that panel takes
    // the edit along.
    auto* topic = new QGridLayout(naming);
    topic->setContentsMargins(0, 0, 0, 0);
    QWidget* topicEdit = child("MQTTTopicEdit");
    int column = 0;
    for (const char* button : {"FullPathButton", "HashSummButton", "ManualButton"})
        topic->addWidget(child(button), 0, column++);
    topic->addWidget(MQTTTagLabel(naming, "TopicLabel", T::MQTTTopic, topicEdit), 1, 0);
    topic->addWidget(topicEdit, 1, 1, 1, 3);
    // No button stands in column 3, so it takes the spare width: the buttons stay together at the
    // left while the edit, spanning columns 1 to 3, reaches the right edge.
    topic->setColumnStretch(3, 1);

    auto* rows = new QVBoxLayout(FFields);
    rows->addLayout(top);
    rows->addWidget(pubBox.Box);
    rows->addWidget(subBox.Box);
    rows->addWidget(topicBox);
    // Takes up spare height, so the groups stay at the top of a tall page.
    rows->addStretch();
    // The topic views are not rows of the table, so SetOwnControls tests FReadOnly for them
    // itself.
    FFields->SetReadOnly(readOnly);
}

// Spontaneous events come from the window system, as when a minimised window is restored.
// Refilling then would put the device's defaults over choices already made for a new tag.
void TMQTTTagSettingsForm::showEvent(QShowEvent* event) {
    // A tab page shown again shows its children again, so this also follows the page.
    if (!event->spontaneous()) ShowSettings();
    TEmbeddedForm::showEvent(event);
}

void TMQTTTagSettingsForm::ShowSettings() {
    // Only automatic configuration, naming and broker come from the device; the publish and
    // subscribe switches, QoS and suffixes are not touched. An existing tag, or one without a
    // device, skips this.
    if (FNewTag && FDevice) {
        // Stays empty if no broker is found for the device's GUID; the GUID itself is copied in
        // either case.
        std::string brokerName;
        if (const TMQTTBrokersList* brokers = MQTTTagBrokers())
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
    // Filling takes the topics as the tag's naming rule gives them.
    MakeTopicName(*FTag);
    // Comes second because the publish and subscribe topics are formed from the topic just set.
    FTag->UpdateMQTTTopicNames();
    {
        // Values written by the fill must not count as edits: a change of AutoConfigCheckBox would
        // lead FieldChanged back into Fill.
        const forms::TQuietFill quiet(*this);
        FFields->Fill();
    }
    FFields->RefreshStates();
    // Last, since the topic views show what was formed above.
    SetOwnControls();
}

void TMQTTTagSettingsForm::UpdateTopics() {
    // A tag with no MQTT settings keeps none.
    if (!FTag->HeldMQTT()) return;
    // The controls are left alone here, as the next showing of the panel fills them anyway.
    MakeTopicName(*FTag);
    FTag->UpdateMQTTTopicNames();
}

// The tag already holds the new value when this runs, so what remains is to bring whatever depends
// on it up to date.
void TMQTTTagSettingsForm::FieldChanged(std::size_t row) {
    const std::string_view name = MQTTTagSettingsTable().Fields[row].Name;
    // Automatic configuration decides whose suffixes apply and whether the suffix edits are
    // enabled, so everything is filled again. Fill ends with SetOwnControls, hence the early
    // return.
    if (name == "AutoConfigCheckBox") return Fill();
    if (name == "MQTTDataTypeBox") {
        const std::size_t format = MQTTTagRowOf("DataFormatBox");
        // Only the format row is filled, and quietly, so that its new list does not come back here
        // as an edit.
        const forms::TQuietFill quiet(*FFields);
        FFields->Fill([format](std::size_t i) { return i == format; });
    }
    // These rows feed the topics. Others, such as QoS or retain, go straight on to the labels.
    if (name == "MQTTBrokersBox" || name == MQTTTagNamingPanel || name == "PubSuffixEdit" ||
        name == "SubSuffixEdit" || name == "MQTTTopicEdit")
        SetTopicNameControls();
    SetOwnControls();
}

void TMQTTTagSettingsForm::SetTopicNameControls() {
    MakeTopicName(*FTag);
    FTag->UpdateMQTTTopicNames();
    TFieldSource& source = FFields->GetSource();
    // The naming row is always filled again, whereas each of the three edits joins only if its
    // text differs from the tag's.
    std::vector<std::size_t> rows{MQTTTagRowOf(MQTTTagNamingPanel)};
    // An edit is rewritten only when it differs, so typing keeps the cursor where it is.
    for (const char* name : {"MQTTTopicEdit", "PubSuffixEdit", "SubSuffixEdit"}) {
        const std::size_t row = MQTTTagRowOf(name);
        // The cast holds only as long as these three rows are of kind fkText, whose control is a
        // line edit.
        const auto* edit = static_cast<const QLineEdit*>(FFields->GetControl(row));
        // Clearing the topic under manual naming shows the case: the tag takes the transliterated
        // name instead, the empty edit differs from it, and the row is filled with that name.
        if (const std::optional<TSettingValue> value = source.Read(row);
            value && edit->text().toStdString() != FieldValueText(*value))
            rows.push_back(row);
    }
    // Without this the rewritten edits could re-enter FieldChanged and start the same work again.
    const forms::TQuietFill quiet(*FFields);
    FFields->Fill([&rows](std::size_t i) { return std::find(rows.begin(), rows.end(), i) != rows.end(); });
}

void TMQTTTagSettingsForm::SetOwnControls() {
    namespace T = MQTTTagSettingsTexts;
    const TTagMQTT& mqtt = FTag->MQTT();
    // The same tests as the Visible conditions of the two rows, so the shared label appears
    // exactly when one of them is offered: "Формат" for Int32, the decimals caption for a Double
    // tag sent as a string, nothing for Bool.
    const bool byteOrder = MQTTByteOrderOffered(FTag->FMQTTDataType);
    const bool points = MQTTPointsOffered(FTag->FMQTTDataType, FTag->GetVarType());
    DataFormatLabel->setText(Q(points ? T::Points : T::Format));
    DataFormatLabel->setVisible(byteOrder || points);
    for (QWidget* w : {static_cast<QWidget*>(PubQosLabel), static_cast<QWidget*>(PubSuffixLabel),
                       static_cast<QWidget*>(PubTopicEdit)})
        w->setVisible(mqtt.FMQTTPublish);
    for (QWidget* w : {static_cast<QWidget*>(SubQosLabel), static_cast<QWidget*>(SubSuffixLabel),
                       static_cast<QWidget*>(SubTopicEdit)})
        w->setVisible(mqtt.FMQTTSubscribe);
    // Shown as last formed; whoever changes a topic setting must have called UpdateMQTTTopicNames
    // by now.
    PubTopicEdit->setText(Q(mqtt.FMQTTPubTopic.str()));
    SubTopicEdit->setText(Q(mqtt.FMQTTSubTopic.str()));
    PubTopicEdit->setEnabled(!FReadOnly && FTag->GetEnableMQTTPublish());
    SubTopicEdit->setEnabled(!FReadOnly && FTag->GetEnableMQTTSubscribe());
}

}  // namespace orvik
