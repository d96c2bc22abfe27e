#pragma once
// The tag form of the device kinds whose tags have nothing of their own beyond the name, the
// description and the forced OPC update: a settings page, the scale panel's page and the MQTT page.
#include "ui/forms/common/TableTagFormUnit.h"

namespace orvik {

namespace SimpleTagFormTexts {
inline constexpr const char* SettingsPage = "Настройки тега";
inline constexpr const char* ScalePage = "Масштаб и лимиты";
inline constexpr const char* MQTTPage = "MQTT";
inline constexpr const char* NameLabel = "Имя тега";
inline constexpr const char* DescriptionLabel = "Описание тега";
inline constexpr const char* OPCUpdate = "Обновлять в OPC при отсутствии изменений";
inline constexpr const char* OPCUpdateHint =
    "Обновляет значение тега в OPC пространстве даже если оно не изменилось.";
}  // namespace SimpleTagFormTexts

// The form's rows, over the working tag.
const TTagFormTable& SimpleTagFormTable();

class TSimpleTagForm : public TTableTagForm {
public:
    TSimpleTagForm(QWidget* owner, TDevice& device, bool newTag);

protected:
    void PrimaryInit() override;
};

// Registers the form for its device types; repeated calls register once.
void RegisterSimpleTagForm();

}  // namespace orvik
