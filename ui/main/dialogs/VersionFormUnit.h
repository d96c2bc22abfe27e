#pragma once
// The about window: the program's icon, its product name as the caption, its version, the maker and
// the maker's e-mail and web contacts, which a click opens with the desktop's default handler.
#include <optional>
#include <string>

#include "ui/base/ModalForm.h"

namespace orvik {

namespace VersionFormTexts {
inline constexpr const char* DefaultCaption = "Orvik сервер";
inline constexpr const char* VersionLine = "Версия продукта: ";
inline constexpr const char* UnknownVersion = "Версия продукта: неизвестна";
inline constexpr const char* Close = "OK";
inline constexpr const char* Maker = "Разработчик: Orvik";
inline constexpr const char* Mail = "support@orvik.example";
inline constexpr const char* MailAddress = "mailto:support@orvik.example";
inline constexpr const char* Web = "www.orvik.example";
inline constexpr const char* WebAddress = "https://www.orvik.example/";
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
