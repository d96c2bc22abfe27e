#pragma once
// The panel of a tag's scaling, limits and Boolean inversion, embedded in a tag form's page. Every
// change goes into the form's working tag at once (through ChangeScale, so a tag left at the defaults
// holds no scale block); the tag form's OK or Cancel decides whether it is applied. The panel follows
// the tag's data type through the tag's type event, from its creation until it is freed.
#include <functional>
#include <string>

#include "ui/base/EmbeddedForm.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QRadioButton;
class QTabWidget;

namespace orvik {

class TTag;
struct TTagScale;

namespace ScaleFormTexts {
inline constexpr const char* ScalePage = "Масштабирование";
inline constexpr const char* LimitsPage = "Лимиты";
inline constexpr const char* EnableScale = "Включить масштабирование";
inline constexpr const char* RawGroup = " Датчик ";
inline constexpr const char* EuGroup = " Величина ";
inline constexpr const char* Min = "Min";
inline constexpr const char* Max = "Max";
inline constexpr const char* Inverse = "Инвертировать значение";
inline constexpr const char* InverseHint = "Инвертирует значения для переменных типа Bool";
inline constexpr const char* EnableBounds = "Включить ограничение";
inline constexpr const char* MethodGroup = " Величина ";
inline constexpr const char* BoundsValue = "Границы";
inline constexpr const char* LastValue = "Последнее достоверное";
inline constexpr const char* LimitGroup = " Границы ";
inline constexpr const char* ScaleSource = "Шкала";
inline constexpr const char* ManualSource = "Ручной ввод";
inline constexpr const char* MinLimit = "Минимальное значение";
inline constexpr const char* MaxLimit = "Максимальное значение";
inline constexpr const char* LimitTime = "Продолжительность, мс";
}  // namespace ScaleFormTexts

class TScaleForm : public TEmbeddedForm {
public:
    // Embedded in parent; the tag (the form's working tag) is not owned and must outlive the panel.
    TScaleForm(QWidget* owner, QWidget& parent, TTag& tag, bool readOnly);
    // Leaves the tag's type event.
    ~TScaleForm() override;

    // Every control from the tag, with the handlers quiet; runs at every showing.
    void ShowSettings();
    void SetReadOnly(bool readOnly);
    // Follows a change of the tag's data type.
    void TagTypeChangeEvent();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Handlers do nothing while the controls are filled.
    class TQuiet;
    void ValueFromEdit(QLineEdit& edit, const std::function<void(TTagScale&, double)>& store);
    void EnableScaleControls();
    void EnableLimitElements(bool enable);
    void ShowLimits();
    void ChangeScale(const std::function<void(TTagScale&)>& change);

    void EnableScaleBoxClick();
    void EuEditChange(QLineEdit& edit, bool max);
    void BoundsCheckBoxClick();
    void ScaleSourceClick();
    void ManualSourceClick();
    void LimitTimeEditChange();

    TTag& FTag;
    bool FReadOnly = false;
    bool FQuiet = false;
    // Scaling and limits make sense for the tag's type (numbers only).
    bool FAvailable = true;

    QTabWidget* PageControl;
    QCheckBox* EnableScaleBox;
    QGroupBox* RawGroupBox;
    QGroupBox* EuGroupBox;
    QLineEdit* MinRawEdit;
    QLineEdit* MaxRawEdit;
    QLineEdit* MinEuEdit;
    QLineEdit* MaxEuEdit;
    QCheckBox* InverseCheckBox;
    QCheckBox* BoundsCheckBox;
    QGroupBox* MethodGroupBox;
    QRadioButton* BoundsValueRadio;
    QRadioButton* LastValueRadio;
    QGroupBox* LimitGroupBox;
    QRadioButton* ScaleSourceRadio;
    QRadioButton* ManualSourceRadio;
    QLineEdit* MinLimitEdit;
    QLineEdit* MaxLimitEdit;
    QLineEdit* LimitTimeEdit;
};

}  // namespace orvik
