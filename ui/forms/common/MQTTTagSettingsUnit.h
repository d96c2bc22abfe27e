#pragma once
// The panel on a tag form's "MQTT" page that binds one tag to a broker: the broker, the payload type
// and byte order, publishing and subscribing with their QoS, retain and suffixes, and the topic with
// its naming rule. Every edit goes into the working tag at once (through ChangeMQTT, so a tag left at
// the defaults holds no MQTT settings); the hosting form's OK decides whether it is kept.
#include <QList>

#include "core/MQTTTypes.h"
#include "ui/base/EmbeddedForm.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace orvik {

class TDevice;
class TTag;

namespace MQTTTagSettingsTexts {
inline constexpr const char* Broker = "MQTT брокер";
inline constexpr const char* NoBroker = "Не выбран";
inline constexpr const char* AutoConfig = "Конфигурировать автоматически";
inline constexpr const char* DataType = "Тип данных в брокере";
inline constexpr const char* Format = "Формат";
inline constexpr const char* Points = "Знаков после запятой";
inline constexpr const char* Lsb = "Младшим байтом вперёд";
inline constexpr const char* Msb = "Старшим байтом вперёд";
inline constexpr const char* Publication = "Публикация";
inline constexpr const char* Publish = "Опубликовать";
inline constexpr const char* Retain = "Retain";
inline constexpr const char* Qos = "Qos";
inline constexpr const char* Suffix = "Суффикс";
inline constexpr const char* Subscription = "Подписка";
inline constexpr const char* Subscribe = "Подписаться";
inline constexpr const char* Topic = " Топик ";
inline constexpr const char* FullPath = "Путь";
inline constexpr const char* Hash = "Хеш";
inline constexpr const char* Manual = "Ручной ввод";
inline constexpr const char* MQTTTopic = "MQTT топик";
inline constexpr const char* NotPositive = "Допустимо только положительное число";
}  // namespace MQTTTagSettingsTexts

class TMQTTTagSettingsForm : public TEmbeddedForm {
public:
    // Embedded in parent; the device and the tag (the form's working copy) are not owned. A new tag
    // takes the device's MQTT defaults at every showing.
    TMQTTTagSettingsForm(QWidget* owner, QWidget& parent, TDevice* device, TTag& tag, bool newTag,
                         bool readOnly);

    // The device's defaults for a new tag, then Fill. Runs at every showing of the panel, and so each
    // time the tab page that holds it is shown again: the topics follow a name changed on another page.
    void ShowSettings();
    // Every control from the tag, with the handlers quiet.
    void Fill();
    // The topics again from the tag's name and place, for an OK given on another page.
    void UpdateTopics();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FillMQTTBrokersList();
    void SetTopicNameControls();
    void SetTopicNamingRule(TMQTTNamingRule rule);
    void SetMQTTTypeControls();
    void FillFormatBox();
    void SetDataFormatBoxElement();
    void SetPublishControls();
    void SetSubscribeControls();
    void SetOnlyForRead();
    void SetNoMQTTOnlyElements();
    QList<QWidget*> Controls() const;

    void BrokersBoxChange(int item);
    void AutoConfigClick(bool checked);
    void DataTypeBoxChange(int item);
    void DataFormatBoxChange(int item);
    void PointsEditChange();
    void PublishClick(bool checked);
    void SubscribeClick(bool checked);
    void SuffixEditChange(bool publish, const QString& text);
    void TopicEditChange(const QString& text);

    TDevice* FDevice;  // not owned; may be none
    TTag* FTag;        // not owned
    bool FNewTag;
    bool FReadOnly;

    QLabel* BrokerLabel;
    QComboBox* MQTTBrokersBox;
    QCheckBox* AutoConfigCheckBox;
    QLabel* DataTypeLabel;
    QComboBox* MQTTDataTypeBox;
    QLabel* DataFormatLabel;
    QComboBox* DataFormatBox;
    QLineEdit* PointsEdit;
    QGroupBox* PublishGroupBox;
    QCheckBox* MQTTPublishCheckBox;
    QCheckBox* MQTTRetainCheckBox;
    QLabel* PubQosLabel;
    QComboBox* PublicComboBox;
    QLabel* PubSuffixLabel;
    QLineEdit* PubSuffixEdit;
    QLineEdit* PubTopicEdit;
    QGroupBox* SubscribeGroupBox;
    QCheckBox* MQTTSubscribeCheckBox;
    QLabel* SubQosLabel;
    QComboBox* SubscribeComboBox;
    QLabel* SubSuffixLabel;
    QLineEdit* SubSuffixEdit;
    QLineEdit* SubTopicEdit;
    QGroupBox* TopicGroupBox;
    QRadioButton* FullPathButton;
    QRadioButton* HashSummButton;
    QRadioButton* ManualButton;
    QLabel* TopicLabel;
    QLineEdit* MQTTTopicEdit;
};

}  // namespace orvik
