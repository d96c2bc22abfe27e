#pragma once
// The MQTT settings of one system tag of a device, as a dialog: the tag panel on a working copy that
// the caller assigns back to the tag after OK.
#include <memory>

#include "ui/base/ModalForm.h"

class QPushButton;

namespace orvik {

class TMQTTTagSettingsForm;
class TTag;

namespace MQTTSystemTagTexts {
inline constexpr const char* Caption = "Настройки MQTT";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
}  // namespace MQTTSystemTagTexts

class TMQTTSystemTagForm : public TModalForm {
public:
    // The working copy keeps the tag's owner device and group, so its topics are named as the tag's.
    TMQTTSystemTagForm(QWidget* owner, const TTag& tag);
    ~TMQTTSystemTagForm() override;

    // The working copy (property Tag), owned by the form.
    TTag& GetTag() const { return *FTag; }
    TMQTTTagSettingsForm& GetPanel() const { return *FPanel; }

private:
    std::unique_ptr<TTag> FTag;
    QWidget* MainPanel;
    TMQTTTagSettingsForm* FPanel;
    QWidget* ButtonsPanel;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};

}  // namespace orvik
