// The scaling panel offscreen on a tag of its own: the enabling rules of limits, a scale range
// carried into the limits, the tag's type switching scaling off, number entry marks, and the panel
// leaving the tag's type event when freed, and every bound control reaching the tag's setting by name.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/TagsUnit.h"
#include "foundation/Variants.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/ScaleFormUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"

namespace orvik {

namespace {
using test::FindChild;

class ScalePanel : public ::testing::Test {
protected:
    void SetUp() override {
        Tag.SetName("T");
        Tag.SetVarType(varDouble);
    }
    TScaleForm& Show(bool readOnly = false) {
        Page = std::make_unique<QWidget>();
        Panel = new TScaleForm(Page.get(), *Page, Tag, readOnly);
        Page->show();
        return *Panel;
    }
    template <class W>
    W& Get(const char* name) {
        return FindChild<W>(*Panel, name);
    }
    void Type(const char* edit, const char* text) {
        QLineEdit& e = Get<QLineEdit>(edit);
        e.selectAll();
        QTest::keyClicks(&e, QString::fromUtf8(text));
    }
    bool MarkedRed(const char* edit) {
        return Get<QLineEdit>(edit).palette().color(QPalette::Base) == Qt::red;
    }

    TSimpleTag Tag;
    std::unique_ptr<QWidget> Page;
    TScaleForm* Panel = nullptr;
};
}  // namespace

TEST_F(ScalePanel, ShowingWritesNothingSoAnUntouchedTagHoldsNoScale) {
    Show();
    EXPECT_FALSE(Tag.HasScale());
    EXPECT_FALSE(Get<QCheckBox>("EnableScaleBox").isChecked());
    EXPECT_FALSE(Get<QLineEdit>("MinRawEdit").isEnabled());
    EXPECT_FALSE(Get<QRadioButton>("ManualSourceRadio").isEnabled());
    EXPECT_FALSE(Get<QCheckBox>("InverseCheckBox").isEnabled());
}

TEST_F(ScalePanel, LimitsWithoutScalingAreEnteredByHand) {
    Show();
    Get<QCheckBox>("BoundsCheckBox").setChecked(true);
    EXPECT_TRUE(Tag.Scale().FEnableBounds);
    EXPECT_TRUE(Get<QRadioButton>("ManualSourceRadio").isChecked());
    EXPECT_FALSE(Get<QRadioButton>("ScaleSourceRadio").isEnabled());
    EXPECT_EQ(Tag.Scale().FLimitSource, TLimitSource::lsManual);
    EXPECT_TRUE(Get<QLineEdit>("MinLimitEdit").isEnabled());
    Type("MinLimitEdit", "-3.5");
    EXPECT_DOUBLE_EQ(Tag.Scale().FResultMin.AsDouble(), -3.5);
}

TEST_F(ScalePanel, TheScaleSourceFollowsTheRangeOfTheValue) {
    Tag.FEnableScale = true;
    Tag.ChangeScale([](TTagScale& s) {
        s.FEnableBounds = true;
        s.FMinEu = TVariant(10.0);
    });
    Show();
    Get<QRadioButton>("ManualSourceRadio").setChecked(true);
    Get<QRadioButton>("ScaleSourceRadio").setChecked(true);
    EXPECT_EQ(Tag.Scale().FLimitSource, TLimitSource::lsScale);
    EXPECT_EQ(Get<QLineEdit>("MinLimitEdit").text(), "10");
    EXPECT_FALSE(Get<QLineEdit>("MinLimitEdit").isEnabled());
    Type("MaxEuEdit", "150");
    EXPECT_DOUBLE_EQ(Tag.Scale().FMaxEu.AsDouble(), 150);
    EXPECT_DOUBLE_EQ(Tag.Scale().FResultMax.AsDouble(), 150);
    EXPECT_EQ(Get<QLineEdit>("MaxLimitEdit").text(), "150");
}

TEST_F(ScalePanel, TheTagsTypeDecidesWhetherScalingAndInversionApply) {
    struct Case {
        TVarType type;
        bool available, inverse;
    };
    for (const Case& c :
         {Case{varOleStr, false, false}, Case{varDate, false, false}, Case{varArray | varByte, false, false},
          Case{varBoolean, false, true}, Case{varInteger, true, false}}) {
        SCOPED_TRACE(c.type);
        Tag.SetVarType(varDouble);
        Tag.FEnableScale = true;
        Tag.ChangeScale([](TTagScale& s) { s.FEnableBounds = true; });
        Show();
        Tag.SetVarType(c.type);
        EXPECT_EQ(Tag.FEnableScale, c.available);
        EXPECT_EQ(Tag.Scale().FEnableBounds, c.available);
        EXPECT_EQ(Get<QCheckBox>("EnableScaleBox").isChecked(), c.available);
        EXPECT_EQ(Get<QCheckBox>("EnableScaleBox").isEnabled(), c.available);
        EXPECT_EQ(Get<QCheckBox>("BoundsCheckBox").isEnabled(), c.available);
        EXPECT_EQ(Get<QLineEdit>("MaxRawEdit").isEnabled(), c.available);
        EXPECT_EQ(Get<QCheckBox>("InverseCheckBox").isEnabled(), c.inverse);
        Page.reset();
    }
}

TEST_F(ScalePanel, BadNumbersAreMarkedAndNeverReachTheTag) {
    Tag.FEnableScale = true;
    Tag.ChangeScale([](TTagScale& s) {
        s.FBoundsTime = 100;
        s.FEnableBounds = true;
    });
    Show();
    Get<QLineEdit>("MinRawEdit").setText("1x");
    EXPECT_TRUE(MarkedRed("MinRawEdit"));
    EXPECT_FALSE(Get<QLineEdit>("MinRawEdit").toolTip().isEmpty());
    EXPECT_EQ(VarToStr(Tag.Scale().FMinRaw), "0");
    for (const char* text : {"-5", "abc"}) {
        SCOPED_TRACE(text);
        Type("LimitTimeEdit", text);
        EXPECT_TRUE(MarkedRed("LimitTimeEdit"));
        EXPECT_TRUE(Get<QLineEdit>("LimitTimeEdit").toolTip().isEmpty());
        EXPECT_EQ(Tag.Scale().FBoundsTime, 100u);
    }
    Type("LimitTimeEdit", "250");
    EXPECT_FALSE(MarkedRed("LimitTimeEdit"));
    EXPECT_EQ(Tag.Scale().FBoundsTime, 250u);
}

TEST_F(ScalePanel, ReadOnlyDisablesEveryControl) {
    Tag.FEnableScale = true;
    Tag.ChangeScale([](TTagScale& s) { s.FEnableBounds = true; });
    Tag.SetVarType(varBoolean);
    Show(true);
    for (QWidget* control : Panel->findChildren<QWidget*>()) {
        if (qobject_cast<QCheckBox*>(control) || qobject_cast<QLineEdit*>(control) ||
            qobject_cast<QRadioButton*>(control)) {
            EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
        }
    }
}

TEST_F(ScalePanel, AFreedPanelLeavesTheTagsTypeEvent) {
    Show();
    Page.reset();
    Tag.SetVarType(varOleStr);  // would reach the freed panel (a sanitizer report) if still subscribed
    EXPECT_EQ(Tag.GetVarType(), varOleStr);
}

// Every bound control of both pages, on a fresh panel each, with scaling, limits and inversion all
// open to the user: a new value is in the tag at once, read back by the setting's name; a refused text
// marks the control with its reason (the duration's is none) and leaves the setting as it was.
TEST_F(ScalePanel, EveryBoundControlWritesTheTagsSettingByNameAndARefusedTextKeepsIt) {
    auto held = [&](const std::string& key) {
        return Tag.GetSettingsTable().GetText(&Tag, key).value_or("?");
    };
    auto showOpen = [&](int page) -> TTablePanel& {
        Page.reset();
        // Inversion applies to a Boolean tag; a panel follows only a type changed while it lives, so
        // scaling stays open too.
        Tag.SetVarType(varBoolean);
        Tag.FEnableScale = true;
        Tag.FEnableInverse = false;
        Tag.ChangeScale([](TTagScale& s) {
            s = TTagScale();
            s.FEnableBounds = true;
            s.FLimitSource = TLimitSource::lsManual;
            s.FBoundsTime = 100;
        });
        Show();
        Get<QTabWidget>("PageControl").setCurrentIndex(page);
        return *test::FindTablePanel(*Panel);
    };
    std::vector<std::string> changed;
    int refused = 0;
    for (int page : {0, 1}) {
        TTablePanel& shown = showOpen(page);
        for (std::size_t i : test::BoundRows(shown, *Panel)) {
            if (test::ExpectRowRefusesThenTakes(showOpen(page), i, held, changed)) ++refused;
        }
    }
    EXPECT_EQ(changed,
              (std::vector<std::string>{"scale", "minraw", "maxraw", "mineu", "maxeu", "inverse", "bounds",
                                        "limtype", "limsource", "resmin", "resmax", "boundstime"}));
    EXPECT_EQ(refused, 7);  // the six real edits and the duration
}

}  // namespace orvik
