#pragma once
// The panel on a tag form's "MQTT" page that binds one tag to a broker: the broker, the payload type
// and byte order, publishing and subscribing with their QoS, retain and suffixes, and the topic with
// its naming rule. The controls are rows of a table panel over the tag's own settings, each written
// into the working tag at once (a tag left at the defaults holds no MQTT settings); the hosting form's
// OK decides whether it is kept. What is left here is the broker list, the topics built from the
// tag's name and place, and the labels that follow the payload and the publish and subscribe choices.
// The topic and suffix edits refuse, with the mark and its reason, a part that would make a topic the
// broker cannot take (MQTTTopicPartRefusal); the run's load refuses such a topic as well.
#include <cstddef>

#include "ui/base/EmbeddedForm.h"
#include "ui/forms/common/FieldTable.h"

class QLabel;
class QLineEdit;

namespace orvik {

class TDevice;
class TTablePanel;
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
    void FieldChanged(std::size_t row);
    // The topics from the tag's naming rule, then the edits that show them.
    void SetTopicNameControls();
    // The labels and topic views beside the rows, as the payload and the choices stand.
    void SetOwnControls();

    TDevice* FDevice;  // not owned; may be none
    TTag* FTag;        // not owned
    bool FNewTag;
    bool FReadOnly;

    TTablePanel* FFields;
    QLabel* DataFormatLabel;
    QLabel* PubQosLabel;
    QLabel* PubSuffixLabel;
    QLineEdit* PubTopicEdit;
    QLabel* SubQosLabel;
    QLabel* SubSuffixLabel;
    QLineEdit* SubTopicEdit;
};

// The panel's rows over a tag.
const TTagFormTable& MQTTTagSettingsTable();

}  // namespace orvik
