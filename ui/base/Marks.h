#pragma once
// The mark of a refused input: a red base with yellow text (unless the form keeps its text colour)
// and the reason as the tool tip. TEditNumber lets foundation's edit forms of the number parsers
// read and mark a real edit.
#include <string>

#include "foundation/AuxilFunctions.h"

class QLineEdit;
class QWidget;

namespace orvik {

void MarkInvalid(QWidget& widget, const std::string& hint, bool keepTextColour = false);
// The widget's own colours again and no tool tip.
void MarkValid(QWidget& widget);

class TEditNumber : public INumberEdit {
public:
    explicit TEditNumber(QLineEdit& edit, bool keepTextColour = false);
    std::string GetText() const override;
    void SetHint(const std::string& hint) override;
    void SetErrorLook(bool error) override;

private:
    QLineEdit& FEdit;
    bool FKeepTextColour;
};

}  // namespace orvik
