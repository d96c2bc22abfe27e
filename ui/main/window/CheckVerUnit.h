#pragma once
// The new-version notice and the check behind it: every main window starts the check at its
// creation (unless started by COM, which shows no windows of its own); a newer version found shows
// the notice over that window.
#include <string>

#include "ui/base/ModalForm.h"

class QCheckBox;

namespace orvik {

namespace CheckVerTexts {
inline constexpr const char* Caption = "OPC сервер";
inline constexpr const char* Available = "Доступна новая версия программы!";
inline constexpr const char* Download = "Скачать обновление";
inline constexpr const char* CheckProgram = "проверять обновления автоматически";
}  // namespace CheckVerTexts

class TCheckVer : public TModalForm {
public:
    // page: where "Скачать обновление" takes the user.
    explicit TCheckVer(QWidget* owner, std::string page);

    QCheckBox& CheckProgram() const { return *FCheckProgram; }

private:
    void Button1Click();

    std::string FPage;
    QCheckBox* FCheckProgram;
};

// Shows the notice with its box set from "checkupdate"; after it closes the setting takes the box's
// state and the application settings are saved.
void ShowCheckVer(QWidget* owner, const std::string& page);

// Starts the check in every main window made from now on (safe to call again).
void RegisterUpdateCheck();

}  // namespace orvik
