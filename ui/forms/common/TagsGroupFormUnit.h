#pragma once
// The dialog that sets the poll periods and the poll-once flag of several selected tags at once. The
// caller fills the period edits (from the first selected tag), and after OK converts them again and
// applies nothing unless both are non-negative integers.
#include <string>

#include "ui/base/ModalForm.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace orvik {

namespace TagsGroupTexts {
inline constexpr const char* Caption = "Настройки тегов";
inline constexpr const char* Period = "Период опроса, мс";
inline constexpr const char* ResPeriod = "Период опроса по рез. каналу, мс";
inline constexpr const char* PollOnce = "Однократный опрос";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
inline constexpr const char* NegativePeriod = "Период опроса не может быть отрицательным числом!";
}  // namespace TagsGroupTexts

class TTagsGroupSettingsForm : public TModalForm {
public:
    explicit TTagsGroupSettingsForm(QWidget* owner);

    // Checks the box; both period edits are enabled exactly when poll-once is off.
    void SetPollOnce(bool value);
    bool GetPollOnce() const;

    QLineEdit& GetPeriodEdit() const { return *PeriodEdit; }
    QLineEdit& GetResPeriodEdit() const { return *ResPeriodEdit; }

private:
    void PeriodChange(QLineEdit& edit);

    QLineEdit* PeriodEdit;
    QLineEdit* ResPeriodEdit;
    QCheckBox* PollOnceCheckBox;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};

}  // namespace orvik
