#pragma once
// The screen checker: looks over a shown window for the faults a reviewer would see in its picture
// (a cut text, a control out of place, an input without a label, no way to close, a half-empty
// window, a key that runs nothing, a text box Tab cannot leave, Tab going against the screen, a title
// the title bar cuts), so the windows' polish does not rot between
// reviews. No pixel is compared.
#include <string>
#include <vector>

#include "tools/screens/Screens.h"

class QWidget;

namespace orvik {

struct TScreenFault {
    std::string Screen;
    // The widget's object name, or its class and text when it has none.
    std::string Object;
    TScreenCheck Check = TScreenCheck::CutText;
    std::string Reason;

    // "screen: object: reason".
    std::string Line() const;
};

// Every check over the window, less what the allowances allow.
std::vector<TScreenFault> CheckScreen(const std::string& screenName, QWidget& shownWindow,
                                      const TScreenAllowances& allowances);

// The checks one by one, each naming its own kind of fault.
// A visible text its own widget (or column, header section, tab) is too small to show whole.
std::vector<TScreenFault> FindCutTexts(const std::string& screenName, QWidget& shownWindow);
// A visible widget out of its parent's rectangle or over a visible sibling.
std::vector<TScreenFault> FindMisplaced(const std::string& screenName, QWidget& shownWindow);
// A visible input no label, group box, page or text of its own names.
std::vector<TScreenFault> FindUnlabelledInputs(const std::string& screenName, QWidget& shownWindow);
// A window with neither a close box nor a button that closes it.
std::vector<TScreenFault> FindNoClose(const std::string& screenName, QWidget& shownWindow);
// A window whose content takes less than half of it.
std::vector<TScreenFault> FindHalfEmpty(const std::string& screenName, QWidget& shownWindow);
// A key two enabled actions or shortcuts hear from one place of the focus (Qt then runs neither), and
// an editable text box that keeps Tab.
std::vector<TScreenFault> FindKeyFaults(const std::string& screenName, QWidget& shownWindow);
// A control Tab leaves for one that reads before it: above it, or left of it on its row. Where the
// two stand in different parts (a page, a box, a panel), the parts are compared: a part is gone
// through whole, so Tab may go up from a box's last control to the top of the box on its right.
std::vector<TScreenFault> FindTabOrderFaults(const std::string& screenName, QWidget& shownWindow);
// A window narrower than its title bar needs to show its title whole.
std::vector<TScreenFault> FindCutTitle(const std::string& screenName, QWidget& shownWindow);

// Every registered screen built, shown and checked with its allowances: the faults' lines in the
// registry's order, and a line for each screen that could not be built.
std::vector<std::string> CheckRegisteredScreens();

}  // namespace orvik
