#pragma once
// The value dialog of a write by hand: a drop-down of "TRUE" and "FALSE" for a Boolean tag, an edit
// for every other, and the typed text converted into the tag's type. Made for each write.
#include <memory>
#include <string>

#include "foundation/Variants.h"
#include "ui/base/ModalForm.h"
#include "ui/main/window/MainCommands.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace orvik {

class TTag;

namespace ValueFormTexts {
inline constexpr const char* Caption = "Ввод данных";
inline constexpr const char* DefaultValue = "0";
inline constexpr const char* True = "TRUE";
inline constexpr const char* False = "FALSE";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
}  // namespace ValueFormTexts

class TValueForm : public TModalForm {
public:
    explicit TValueForm(QWidget* owner = nullptr);

    void SetTag(TTag& tag);
    // The entered value in the tag's type; raises when the text does not convert.
    TVariant GetValue() const;
    // The text of the drop-down for a Boolean tag, else of the edit.
    std::string GetTextValue() const;

protected:
    // The value shown is selected whole, so what the user types replaces it.
    void showEvent(QShowEvent* event) override;

private:
    TTag* FTag = nullptr;
    QLabel* ValNameLabel;
    QLineEdit* ValEdit;
    QComboBox* ValBox;
};

// The write command's value dialog: a new TValueForm for each question, owned by the window.
class TValueEntry : public IValueEntry {
public:
    explicit TValueEntry(QWidget* owner) : FOwner(owner) {}
    ~TValueEntry() override;
    bool Ask(TTag& tag) override;
    TVariant GetValue() override;
    std::string GetTextValue() override;

private:
    QWidget* FOwner;
    std::unique_ptr<TValueForm> FForm;
};

}  // namespace orvik
