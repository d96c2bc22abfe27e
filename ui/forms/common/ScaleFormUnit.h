#pragma once
// The panel of a tag's scaling, limits and Boolean inversion, embedded in a tag form's page. Its
// plain settings are rows of a table panel over the tag's own settings, each written into the form's
// working tag at once (a tag left at the defaults holds no scale block); the tag form's OK or Cancel
// decides whether it is applied. What is left here is how the controls govern each other: the limits
// taken from the scale, hand-entered limits without scaling, and the tag's data type, followed through
// the tag's type event from the panel's creation until it is freed.
#include <cstddef>
#include <initializer_list>

#include "ui/base/EmbeddedForm.h"
#include "ui/forms/common/FieldTable.h"

class QLabel;
class QRadioButton;

namespace orvik {

class TTablePanel;
class TTag;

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
    void FieldChanged(std::size_t row);
    // Without scaling, limits on are entered by hand: the source becomes "Ручной ввод".
    void LimitsByHandWithoutScale();
    // The limits again from the scale's range, while they follow it.
    void LimitsFromScale(bool min, bool max);
    // The rows of those object names shown again from the tag.
    void Refill(std::initializer_list<const char*> names);
    // What the rows' own predicates cannot say: the scale source only with scaling on, and the labels
    // that follow their box rather than their edit.
    void EnableOwnControls();

    TTag& FTag;
    bool FReadOnly = false;
    // Scaling and limits make sense for the tag's type (numbers only).
    bool FAvailable = true;
    TTagFormTable FTable;
    TTablePanel* FFields;
    QRadioButton* ScaleSourceRadio;
    QLabel* MinLimitLabel;
    QLabel* MaxLimitLabel;
};

}  // namespace orvik
