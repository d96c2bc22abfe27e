#pragma once
// The about window: the program's icon, its product name as the caption and its version.
#include <optional>
#include <string>

#include "ui/base/ModalForm.h"

namespace orvik {

namespace VersionFormTexts {
inline constexpr const char* DefaultCaption = "Orvik сервер";
inline constexpr const char* VersionLine = "Версия продукта: ";
inline constexpr const char* UnknownVersion = "Версия продукта: неизвестна";
inline constexpr const char* Close = "OK";
}  // namespace VersionFormTexts

// What the window shows of the version block; an empty or missing field could not be read.
struct TVersionFacts {
    std::optional<std::string> ProductName;
    std::optional<std::string> FileVersion;
};
// The compiled version block of the program.
TVersionFacts ProgramVersionFacts();

class TVersionForm : public TModalForm {
public:
    explicit TVersionForm(QWidget* owner = nullptr, const TVersionFacts& facts = ProgramVersionFacts());
};

void ShowVersionForm(QWidget* owner);

}  // namespace orvik
