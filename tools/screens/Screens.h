#pragma once
// Windows registered for review pictures: each one is built by its factory, shown and grabbed into
// <folder>/<name>.png by the screenshot tool. The pictures are looked at, never compared.
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QPixmap;
class QWidget;

namespace orvik {

using TScreenFactory = std::function<std::unique_ptr<QWidget>()>;

// The kinds of fault the screen checker (tools/screens/ScreenCheck) looks for.
enum class TScreenCheck { CutText, Misplaced, Unlabelled, NoClose, HalfEmpty, Keys, TabOrder, Title };

// A fault the window's own design asks for: a size it is given, a control meant to go without a
// label. An empty object name allows every fault of that kind on the screen.
struct TScreenAllowance {
    std::string Object;
    TScreenCheck Check = TScreenCheck::CutText;
    std::string Reason;
};
using TScreenAllowances = std::vector<TScreenAllowance>;

// Why a fault is allowed: the window's design gives that size or width.
namespace ScreenAllowanceTexts {
inline constexpr const char* SizeGiven = "size given";
inline constexpr const char* WidthGiven = "width given";
inline constexpr const char* ColumnWidthsGiven = "column widths given";
// A window the user may not close: the program closes it when its work ends.
inline constexpr const char* ClosedByItsWork = "closed by the program when its work ends";
}  // namespace ScreenAllowanceTexts

struct TScreen {
    std::string Name;
    TScreenFactory Factory;
    TScreenAllowances Allowances;
};

// A name registered twice raises.
void RegisterScreen(std::string name, TScreenFactory factory, TScreenAllowances allowances = {});
const std::vector<TScreen>& RegisteredScreens();

// Builds the screen and shows it with its layouts settled; raises when it cannot be built.
std::unique_ptr<QWidget> ShowScreen(const TScreen& screen);
// Builds the screen, shows it and grabs what it draws; raises when it cannot be built or drawn.
QPixmap GrabScreen(const TScreen& screen);
// One line per widget of the window, the window first and the rest in creation order, visible or not:
// class, object name, visible and enabled flags and the text it shows (window title, label, button,
// edit (as drawn, so a password stays hidden), combo's current item, group box title, page titles).
std::string ListWidgets(const QWidget& window);
// Writes every registered screen into the folder (made when missing): <name>.png and, beside it,
// <name>.txt with its widget listing; one line for each screen that could not be built or written,
// empty when all were.
std::vector<std::string> WriteScreens(const std::string& folder);

}  // namespace orvik
