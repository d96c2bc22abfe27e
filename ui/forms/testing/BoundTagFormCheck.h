#pragma once
// The binding check of a table tag form, run by each form's own tests: every bound control shown on
// its page and enabled is given another value in one showing, OK stores the working tag, and each
// setting read back by its name holds what its control was given; then, on a fresh form each, a
// number a row refuses leaves the setting as it was and marks its control. One showing for all the
// controls catches a control whose write clobbers another's; reading by name catches a control
// wired past the settings table.
#include <gtest/gtest.h>

#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/TagsUnit.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/forms/common/TagFormUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"

namespace orvik::test {

inline std::string BoundTagSetting(const TTag& tag, const std::string& key) {
    return tag.GetSettingsTable().GetText(&tag, key).value_or("<no setting>");
}

// Whether the row's control can be changed now: keyed, shown on its page and enabled.
inline bool BoundTagRowOpen(const TTablePanel& panel, std::size_t i) {
    TFieldSource& source = panel.GetSource();
    const TFieldLook& look = source.Look(i);
    if (look.Kind == TFieldKind::fkGroupBox || look.Kind == TFieldKind::fkChannels) return false;
    if (!source.Setting(i)) return false;
    QWidget* control = panel.GetControl(i);
    QWidget* page = panel.FindContainer(look.Page ? look.Page : "");
    return control->isEnabled() && (!page || control->isVisibleTo(page));
}

// Sets every open bound control of the shown form, in table order, then OK; expects the form closed
// and each setting read back by name to hold its control's value. The number of controls set.
inline std::size_t ExpectEveryBoundTagControlKept(TTagForm& form) {
    TTablePanel* panel = FindTablePanel(form);
    if (!panel) {
        ADD_FAILURE() << "the form has no table panel";
        return 0;
    }
    struct TGiven {
        std::string Name, Key, Text;
    };
    std::vector<TGiven> given;
    TFieldSource& source = panel->GetSource();
    for (std::size_t i = 0; i < source.Size(); ++i) {
        // Evaluated as the loop goes: a change may show or enable the rows after it.
        if (!BoundTagRowOpen(*panel, i)) continue;
        const TFieldLook& look = source.Look(i);
        const std::string key = look.IsName ? "name" : source.Setting(i)->Key;
        if (const std::optional<std::string> text = ChangeBoundControl(*panel, i))
            given.push_back({look.Name, key, *text});
    }
    FindChild<QPushButton>(form, "OkButton").click();
    EXPECT_FALSE(form.isVisible()) << "OK was refused";
    for (const TGiven& g : given) EXPECT_EQ(BoundTagSetting(form.GetTag(), g.Key), g.Text) << g.Name;
    return given.size();
}

// On a fresh form from open for each open bound row that refuses a typed number: the setting stays as
// it was, through OK (which an on-OK row refuses), and the control carries the reason. The number of
// rows tried.
inline std::size_t ExpectRefusedTagNumbersKept(const std::function<std::unique_ptr<TTagForm>()>& open) {
    std::unique_ptr<TTagForm> probe = open();
    TTablePanel* panel = probe ? FindTablePanel(*probe) : nullptr;
    if (!panel) {
        ADD_FAILURE() << "the form has no table panel";
        return 0;
    }
    const std::size_t count = panel->GetSource().Size();
    probe.reset();
    std::size_t tried = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::unique_ptr<TTagForm> form = open();
        TTablePanel& bound = *FindTablePanel(*form);
        if (!BoundTagRowOpen(bound, i)) continue;
        const TFieldLook& look = bound.GetSource().Look(i);
        const std::string key = bound.GetSource().Setting(i)->Key;
        SCOPED_TRACE(look.Name);
        const std::string before = BoundTagSetting(form->GetTag(), key);
        const std::optional<std::string> reason = TypeRefusedText(bound, i);
        if (!reason) continue;
        ++tried;
        FindChild<QPushButton>(*form, "OkButton").click();
        EXPECT_EQ(form->isVisible(), look.Apply == TApplyMode::amOnOk);
        EXPECT_EQ(BoundTagSetting(form->GetTag(), key), before);
        EXPECT_TRUE(IsBoundMarked(*bound.GetControl(i), *reason))
            << bound.GetControl(i)->toolTip().toStdString();
    }
    return tried;
}

}  // namespace orvik::test
