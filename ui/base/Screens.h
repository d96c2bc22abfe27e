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

struct TScreen {
    std::string Name;
    TScreenFactory Factory;
};

// A name registered twice raises.
void RegisterScreen(std::string name, TScreenFactory factory);
const std::vector<TScreen>& RegisteredScreens();

// Builds the screen, shows it and grabs what it draws; raises when it cannot be built or drawn.
QPixmap GrabScreen(const TScreen& screen);
// Writes every registered screen into the folder (made when missing); one line for each screen that
// could not be built or written, empty when all were.
std::vector<std::string> WriteScreens(const std::string& folder);

}  // namespace orvik
