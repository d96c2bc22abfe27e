#pragma once
// The panel on a device form's "MQTT" page: the defaults every new tag of the device takes (broker,
// auto-configuration, topic naming) and the device's system tags with their broker and topic, each
// edited in its own dialog or unbound. It works on the form's working copy, so nothing is kept before
// the form's OK. The defaults are rows of a table panel over the device's own settings, written at
// each change; the broker list and the system tags' list are the panel's own.
#include "ui/base/EmbeddedForm.h"
#include "ui/forms/common/FieldTable.h"

class QAction;
class QMenu;
class QTableWidget;

namespace orvik {

class TDevice;
class TTablePanel;
class TTag;

namespace DeviceMQTTBindTexts {
inline constexpr const char* SystemTag = "Системный тег";
inline constexpr const char* Broker = "MQTT брокер";
inline constexpr const char* Topic = "MQTT topic";
inline constexpr const char* Edit = "Редактировать";
inline constexpr const char* Delete = "Удалить";
inline constexpr const char* Defaults = " Настройки тегов по умолчанию ";
inline constexpr const char* NoBroker = "Не выбран";
inline constexpr const char* AutoConfig = "Автоматическое конфигурирование параметрами брокера";
inline constexpr const char* Naming = " Формирование имени топика ";
inline constexpr const char* FullPath = "Полный путь";
inline constexpr const char* Hash = "Хеш сумма";
inline constexpr const char* Manual = "Ручной ввод";
}  // namespace DeviceMQTTBindTexts

class TDeviceMQTTBindForm : public TEmbeddedForm {
public:
    // Embedded in parent; owner (the device form) owns the system tag dialog. The device is the form's
    // working copy, not owned.
    TDeviceMQTTBindForm(QWidget* owner, QWidget& parent, TDevice& device, bool readOnly);

    // At the first showing: the defaults from the device and one row per system tag, in its order.
    void ShowSettings();
    void SetReadOnly(bool readOnly);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void UpdateListItem(int row, const TTag& tag);
    TTag* SelectedTag(int* row) const;
    // The popup's commands act on the selected row: offered only while there is one.
    void EnableRowCommands();
    void EditSelected();
    void DeleteSelected();

    QWidget* FOwner;
    TDevice* FDevice;  // not owned
    bool FReadOnly = false;
    bool FShown = false;

    QTableWidget* TagsListView;
    QMenu* PopupMenu1;
    QAction* EditPopupMenuItem;
    QAction* DeletePopupMenuItem;
    TTablePanel* FFields;
};

// The defaults' rows over a device.
const TDeviceFormTable& DeviceMQTTBindTable();

}  // namespace orvik
