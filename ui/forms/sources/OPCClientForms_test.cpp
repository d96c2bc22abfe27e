// The forms of the devices that mirror a foreign OPC server, offscreen: the device forms' connection
// list and defaults, the group dialogs, the OPC DA tag form choosing an item of an in-process DA
// server, the OPC UA tag form's address and monitoring, and an OPC UA device and tag made in the
// forms that read and write the node-opcua test server through a run of the program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "foundation/Dispatcher.h"
#include "foundation/OPCQuality.h"
#include "foundation/ScopeGuard.h"
#include "opcua/testing/UaClientTestServer.h"
#include "sources/OPCDAClientDevice.h"
#include "sources/OPCDAClientUnit.h"
#include "sources/OPCUAClientDevice.h"
#include "sources/OPCUAClientUnit.h"
#include "tests/support/FakeDaServer.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/WaitUntil.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/common/GroupEditUnit.h"
#include "ui/forms/common/TagFormUnit.h"
#include "ui/forms/sources/OPCBrowseFormUnit.h"
#include "ui/forms/sources/OPCClientFormsUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
using test::ChooseItem;
using test::ClickButton;
using test::FindChild;
using test::IsMarked;
using test::IsUnmarked;
using test::ItemsOf;
using test::ShownText;
using test::TypeInto;

// The expected reasons are written out here, so a changed message in the forms fails the tests
// that look for a mark.
constexpr const char* OutOfWord = "Значение должно быть в диапазоне от 0 до 65535";
constexpr const char* OPCClientFormsOnlyPositive = "Допустимо только положительное число";

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with hexadecimal digits.
bool IsBracedGuid(const std::string& text) {
    // 32 digits, 4 hyphens and 2 braces make 38 characters.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        // Counting from the brace at 0, eight digits fill 1 to 8, so the first hyphen is at 9;
        // three groups of four put the others at 14, 19 and 24, and the last twelve digits end at
        // 36.
        const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
        // isxdigit is undefined for negative values, hence the cast to unsigned char.
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Acts once on the window of that title when it is the modal one: the wait windows of the browses
// before it come and go on their own.
class TWhenModal {
public:
    // Must be created before the click that opens the window, because that click returns only
    // after the window has closed; the timer fires inside the modal window's own event loop.
    TWhenModal(const char* title, std::function<void(QWidget&)> action)
        : FTitle(QString::fromUtf8(title)), FAction(std::move(action)) {
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // Another modal window, or none at the moment, just means waiting for the next tick.
            if (!modal || modal->windowTitle() != FTitle) return;
            // Stopped before the action, which may run events of its own and would otherwise be
            // entered a second time.
            FTimer.stop();
            // Set before the action runs: it says that the window appeared, not that the choice in
            // it succeeded.
            FDone = true;
            FAction(*modal);
        });
        FTimer.start(5);
    }
    bool Done() const { return FDone; }

private:
    QString FTitle;
    std::function<void(QWidget&)> FAction;
    QTimer FTimer;
    bool FDone = false;
};

// A null parent stands for the top level. The first node with the text is returned, or null when
// there is none.
QTreeWidgetItem* Node(const QTreeWidget& tree, QTreeWidgetItem* under, const std::string& text) {
    const int count = under ? under->childCount() : tree.topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* node = under ? under->child(i) : tree.topLevelItem(i);
        if (node->text(0).toStdString() == text) return node;
    }
    return nullptr;
}

// The names of the nodes under one (the top level: none), for a failure's message.
std::string Names(const QTreeWidget& tree, QTreeWidgetItem* under) {
    std::string names;
    const int count = under ? under->childCount() : tree.topLevelItemCount();
    for (int i = 0; i < count; ++i)
        names += " " + (under ? under->child(i) : tree.topLevelItem(i))->text(0).toStdString();
    return names;
}

// In the "Выбор тега" window: the groups of the path opened one by one, the item's row chosen, OK;
// Cancel when the path or the item is not there, so the window never waits.
void PickItem(QWidget& browse, const std::vector<std::string>& path, const std::string& item) {
    auto& tree = FindChild<QTreeWidget>(browse, "NodesTreeView");
    QTreeWidgetItem* node = nullptr;
    for (const std::string& name : path) {
        QTreeWidgetItem* next = Node(tree, node, name);
        if (!next) {
            // ADD_FAILURE records the failure and goes on, so the window can still be closed by
            // its Cancel button and the blocked caller returns.
            ADD_FAILURE() << "no node " << name << " among" << Names(tree, node);
            return ClickButton(browse, "CancelButton");
        }
        node = next;
        // A node under a collapsed parent has no rectangle to click, so the parent is expanded and
        // the node scrolled into view first.
        if (node->parent()) node->parent()->setExpanded(true);
        tree.scrollToItem(node);
        // A real click on the tree's viewport, so that the window reacts as it does to a user.
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(node).center());
    }
    auto& list = FindChild<QTreeWidget>(browse, "ItemsListView");
    for (int i = 0; i < list.topLevelItemCount(); ++i)
        if (list.topLevelItem(i)->text(0).toStdString() == item) list.setCurrentItem(list.topLevelItem(i));
    // The loop above sets the current row only on a match, so an empty current item is how a
    // missing name shows.
    if (!list.currentItem()) {
        ADD_FAILURE() << "no item " << item << " in a list of " << list.topLevelItemCount()
                      << ", under the node:" << Names(tree, node) << ", top:" << Names(tree, nullptr);
        return ClickButton(browse, "CancelButton");
    }
    ClickButton(browse, "OkButton");
}

// Gives the tests a program run with its own configuration, to which they add connections and
// devices, and opens forms on them. Registering in the constructor puts the creators in place
// before a test asks for a form.
class OPCClientForms : public ::testing::Test {
protected:
    OPCClientForms() { RegisterOPCClientForms(); }

    template <class TClient>
    TClient& AddServer(const char* name) {
        auto server = std::make_unique<TClient>();
        server->SetName(name);
        // The reference stays valid after the move below: only the owning pointer changes hands,
        // the object keeps its address.
        TClient& added = *server;
        Run.Config.GetOPCServers().Add(std::move(server));
        return added;
    }
    // A device of the type bound to the identifier, with group "G", in the configuration.
    TDevice& AddDevice(TDeviceType type, const std::string& serverID) {
        auto device = CreateDevice(type);
        device->SetName(type == dtOPCDAServer ? "DA1" : "UA1");
        // An empty identifier leaves the device unbound. The cast to a reference throws for a
        // device type that is not an OPC client, so only such types may be passed.
        dynamic_cast<TOPCClientDevice&>(*device).SetOPCServerID(serverID);
        AddGroup(*device, "G", nullptr);
        TDevice& added = *device;
        Run.Config.GetDevices().Add(std::move(device));
        return added;
    }
    // A null parent makes a top-level group. The returned reference refers to the object the
    // device now owns.
    static TGroup& AddGroup(TDevice& device, const char* name, TGroup* parent) {
        std::unique_ptr<TGroup> group = device.GetGroups().CreateGroup();
        group->SetName(name);
        group->SetParent(parent);
        TGroup& added = *group;
        device.GetGroups().Add(std::move(group));
        return added;
    }
    // The device form of the type on a copy of source, shown.
    static std::unique_ptr<TDeviceForm> ShowDevice(TDeviceType type, const TDevice& source) {
        std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, false);
        // The copy is made before show, because showing fills the controls from the form's device.
        form->GetDevice()->Assign(source);
        form->show();
        return form;
    }
    // The tag form of the device on a copy of tag (none: a new tag), shown.
    static std::unique_ptr<TTagForm> ShowTag(TDevice& device, TTag* tag, bool readOnly = false) {
        std::string error;
        // The form opens on the device's first group, which is "G" for a device from AddDevice; a
        // device without groups does not fit here.
        std::unique_ptr<TTagForm> form =
            TTagForm::CreateTagFormOn(nullptr, device, device.GetGroups().GetItem(0), tag, readOnly, error);
        form->show();
        return form;
    }
    template <class W>
    static W& On(const QWidget& form, const char* page, const char* name) {
        // The page is found first and the control within it, so a control of the same name on
        // another page cannot be picked by mistake.
        return FindChild<W>(FindChild<QWidget>(form, page), name);
    }
    template <class W>
    static W& Main(const QWidget& form, const char* name) {
        return On<W>(form, "SettingsTabSheet", name);
    }
    template <class W>
    static W& More(const QWidget& form, const char* name) {
        return On<W>(form, "AddSettSheet", name);
    }

    // A member rather than a free function, as it needs the fixture's configuration and run; two
    // tests share it.
    void MakeAndRunUATag(bool writeThrough);

    test::TInProcessRun Run;
};

using OPCClientDeviceForms = OPCClientForms;
using OPCClientTagForms = OPCClientForms;

TOPCDAClientTag& DATag(const TTagForm& form) {
    return dynamic_cast<TOPCDAClientTag&>(form.GetTag());
}
TOPCUAClientTag& UATagOf(TTag& tag) {
    return dynamic_cast<TOPCUAClientTag&>(tag);
}
TOPCUAClientTag& UATag(const TTagForm& form) {
    return dynamic_cast<TOPCUAClientTag&>(form.GetTag());
}
TOPCClientDevice& OPCDevice(const TDeviceForm& form) {
    return dynamic_cast<TOPCClientDevice&>(*form.GetDevice());
}
}  // namespace

// ---- the devices ----

TEST_F(OPCClientDeviceForms, TheServerListOffersTheConnectionsOfTheKindAndAChoiceStoresItsGuidInBraces) {
    // The OPC UA connection is added between the two DA ones, so the DA list must leave it out and
    // still keep D1 before D2.
    TOPCServerClient& d1 = AddServer<TOPCDAServerClient>("D1");
    TOPCServerClient& u1 = AddServer<TOPCUAServerClient>("U1");
    TOPCServerClient& d2 = AddServer<TOPCDAServerClient>("D2");
    struct Case {
        TDeviceType Type;
        std::vector<std::string> Listed;
        TOPCServerClient* First;
        bool Deadband;
    };
    // Each kind names its expected list, the connection behind item 1 and whether the form has a
    // deadband.
    for (const Case& c : {Case{dtOPCDAServer, {"Не задано", "D1", "D2"}, &d1, true},
                          Case{dtOPCUAServer, {"Не задано", "U1"}, &u1, false}}) {
        SCOPED_TRACE(c.Type);
        TDevice& source = AddDevice(c.Type, "");
        std::unique_ptr<TDeviceForm> form = ShowDevice(c.Type, source);
        EXPECT_EQ(form->windowTitle().toStdString(), "Настройки");
        auto& pages = FindChild<QTabWidget>(*form, "PageControl1");
        ASSERT_EQ(pages.count(), 3);
        EXPECT_EQ(pages.tabText(0).toStdString(), "Общие");
        EXPECT_EQ(pages.tabText(1).toStdString(), "MQTT");
        EXPECT_EQ(pages.tabText(2).toStdString(), "Дополнительно");
        EXPECT_EQ(form->findChild<QLineEdit*>("DeadbandEdit") != nullptr, c.Deadband);
        auto& servers = FindChild<QComboBox>(*form, "ServerComboBox");
        EXPECT_EQ(ItemsOf(servers), c.Listed);
        EXPECT_EQ(ShownText(servers), "Не задано");

        // Item 0 is "Не задано", so item 1 is the first connection of the kind.
        ChooseItem(servers, 1);
        const std::string id = OPCDevice(*form).GetOPCServerID();
        EXPECT_EQ(id, c.First->GetGuidString());
        EXPECT_TRUE(IsBracedGuid(id)) << id;
        if (c.Type == dtOPCDAServer) {
            // D2 is item 2 of the filtered list but third in the configuration; the identifier
            // must follow the list the user sees.
            ChooseItem(servers, 2);
            EXPECT_EQ(OPCDevice(*form).GetOPCServerID(), d2.GetGuidString());
        }
        // Back on the first item the binding must be an empty string, not the last identifier.
        ChooseItem(servers, 0);
        EXPECT_EQ(OPCDevice(*form).GetOPCServerID(), "");
        TypeInto(FindChild<QLineEdit>(*form, "NameEdit"), "Котельная");
        EXPECT_EQ(form->GetDevice()->GetName(), "Котельная");
        FindChild<QPlainTextEdit>(*form, "DescrMemo").setPlainText("Второй корпус");
        EXPECT_EQ(form->GetDevice()->GetDescription(), "Второй корпус");
    }
}

TEST_F(OPCClientDeviceForms, TheDefaultsAreWrittenAsTypedAndTheDeadbandShowsAtMostThreeDecimals) {
    TDevice& source = AddDevice(dtOPCDAServer, "");
    struct Case {
        const char* Typed;
        double Stored;
        const char* Reopened;
        const char* Mark;  // none: accepted
    };
    double last = 0;
    // The cases build on each other through last: "-1" is refused and must leave the 2.5 of the
    // case before, so their order matters.
    for (const Case& c : {Case{"0.12345", 0.12345, "0.123", nullptr}, Case{"2.5", 2.5, "2.5", nullptr},
                          Case{"-1", 2.5, "2.5", OPCClientFormsOnlyPositive}, Case{"7", 7, "7", nullptr}}) {
        SCOPED_TRACE(c.Typed);
        dynamic_cast<TOPCClientDevice&>(source).FDefDeadband = last;
        std::unique_ptr<TDeviceForm> form = ShowDevice(dtOPCDAServer, source);
        auto& edit = FindChild<QLineEdit>(*form, "DeadbandEdit");
        TypeInto(edit, c.Typed);
        // The device keeps the number as typed, 0.12345; only the text shown on reopening is cut
        // to "0.123".
        EXPECT_DOUBLE_EQ(OPCDevice(*form).FDefDeadband, c.Stored);
        EXPECT_TRUE(c.Mark ? IsMarked(edit, c.Mark) : IsUnmarked(edit));
        last = OPCDevice(*form).FDefDeadband;
        // Copying back to the source stands in for an accepted form, so the second form shows what
        // was really stored.
        source.Assign(*form->GetDevice());
        std::unique_ptr<TDeviceForm> again = ShowDevice(dtOPCDAServer, source);
        EXPECT_EQ(ShownText(FindChild<QLineEdit>(*again, "DeadbandEdit")), c.Reopened);
    }

    std::unique_ptr<TDeviceForm> form = ShowDevice(dtOPCUAServer, AddDevice(dtOPCUAServer, ""));
    auto& rate = FindChild<QLineEdit>(*form, "UpdateRateEdit");
    // A new device starts with a rate of 1000 for its groups.
    EXPECT_EQ(ShownText(rate), "1000");
    TypeInto(rate, "500");
    EXPECT_EQ(OPCDevice(*form).FDefUpdateRate, 500u);
    // The refused "-5" must leave the 500 accepted just before.
    TypeInto(rate, "-5");
    EXPECT_TRUE(IsMarked(rate, OPCClientFormsOnlyPositive));
    EXPECT_EQ(OPCDevice(*form).FDefUpdateRate, 500u);
}

TEST_F(OPCClientDeviceForms, ADeviceWhoseServerWasDeletedShowsNotSetAndKeepsItsIdentifierUntilAChoice) {
    TOPCServerClient& d1 = AddServer<TOPCDAServerClient>("D1");
    AddServer<TOPCUAServerClient>("U1");
    // A fresh identifier that no connection carries, as is left behind when a connection is
    // deleted.
    const std::string gone = TGuid::Create().ToString();
    TDevice& source = AddDevice(dtOPCDAServer, gone);
    TDeviceFormCall call;
    call.Source = &source;
    // The first round presses OK without touching the list and must bring the unknown identifier
    // back; the second picks item 1, which is D1 because the OPC UA connection is not offered.
    for (bool choose : {false, true}) {
        SCOPED_TRACE(choose);
        test::TModalDriver driver;
        // Queued beforehand, since RunDeviceForm blocks in the form's event loop until the action
        // has closed it.
        driver.Then([&](QWidget& modal) {
            auto& servers = FindChild<QComboBox>(modal, "ServerComboBox");
            EXPECT_EQ(ShownText(servers), "Не задано");
            if (choose) ChooseItem(servers, 1);
            ClickButton(modal, "OkButton");
        });
        TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtOPCDAServer, call);
        ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
        EXPECT_EQ(outcome.Device->GetOPCServerID(), choose ? d1.GetGuidString() : gone);
    }
}

// ---- the groups ----

TEST_F(OPCClientDeviceForms, TheDAGroupDialogHoldsOkOnARefusedNameAndWritesItsNumbersOnlyOnOk) {
    TDevice& device = AddDevice(dtOPCDAServer, "");
    auto& group = dynamic_cast<TOPCDAClientGroup&>(*device.GetGroups().GetItem(0));
    // Cancel goes first and must leave the group as it was, so both rounds start from name "G",
    // rate 1000 and deadband 0.
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok);
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            EXPECT_EQ(modal.windowTitle().toStdString(), "Настройки группы");
            EXPECT_EQ(ShownText(FindChild<QLineEdit>(modal, "DeadbandEdit")), "0");
            auto& name = FindChild<QLineEdit>(modal, "GroupNameEdit");
            TypeInto(name, "A.B");
            EXPECT_TRUE(IsMarked(name, "Некорректное имя!"));
            TypeInto(FindChild<QLineEdit>(modal, "UpdateRateEdit"), "500");
            auto& deadband = FindChild<QLineEdit>(modal, "DeadbandEdit");
            // The refused text marks the edit; the later "1.5" must clear that mark and be the
            // value that OK writes.
            TypeInto(deadband, "x");
            EXPECT_FALSE(IsUnmarked(deadband));
            EXPECT_DOUBLE_EQ(group.FDeadBand, 0) << "nothing before OK";
            TypeInto(deadband, "1.5");
            EXPECT_TRUE(IsUnmarked(deadband));
            if (ok) {
                // With "A.B" still in the edit OK does nothing: the window stays open, and the
                // rate of 500 already typed has not reached the group either.
                ClickButton(modal, "OKButton");
                EXPECT_TRUE(modal.isVisible()) << "OK took a refused name";
                EXPECT_EQ(group.GetName(), "G");
                EXPECT_EQ(group.FUpdateRate, 1000u);
                // A good name releases the form, and the next OK brings over the name, the rate
                // and the deadband together.
                TypeInto(name, "A");
            }
            ClickButton(modal, ok ? "OKButton" : "CancelButton");
        });
        // The result is true for OK and false for Cancel.
        EXPECT_EQ(TGroupEditForm::ShowGroupForm(nullptr, &device, group, false), ok);
        EXPECT_EQ(group.GetName(), ok ? "A" : "G");
        EXPECT_EQ(group.FUpdateRate, ok ? 500u : 1000u);
        EXPECT_DOUBLE_EQ(group.FDeadBand, ok ? 1.5 : 0);
    }

    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        // Cancel is left out of the list on purpose: it stays enabled and closes the read-only
        // dialog.
        for (const char* name : {"GroupNameEdit", "UpdateRateEdit", "DeadbandEdit", "OKButton"})
            EXPECT_FALSE(FindChild<QWidget>(modal, name).isEnabled()) << name;
        ClickButton(modal, "CancelButton");
    });
    EXPECT_FALSE(TGroupEditForm::ShowGroupForm(nullptr, &device, group, true));
}

TEST_F(OPCClientDeviceForms, TheUAGroupsOkHandsItsRateToTheVisibleTagsBelowItAndToItsSubgroups) {
    TDevice& device = AddDevice(dtOPCUAServer, "");
    // The tree under test: G holds S and the hidden H, S holds SS, and O stands beside G.
    TGroup& g = *device.GetGroups().GetItem(0);
    TGroup& sub = AddGroup(device, "S", &g);
    TGroup& deeper = AddGroup(device, "SS", &sub);
    TGroup& hidden = AddGroup(device, "H", &g);
    hidden.SetVisible(false);
    TGroup& other = AddGroup(device, "O", nullptr);
    std::vector<TOPCUAClientTag*> tags;
    // One tag per group, in the same order as the expected sampling intervals below.
    for (TGroup* in : {&g, &sub, &deeper, &hidden, &other}) {
        std::unique_ptr<TTag> tag = device.CreateTag();
        tag->SetName("T" + in->GetName());
        tag->SetGroup(in);
        // A plain pointer is kept for the checks, since the device takes the tag over in the next
        // line.
        tags.push_back(dynamic_cast<TOPCUAClientTag*>(tag.get()));
        device.AddTag(tag.release());
    }
    // The Cancel round comes first and must leave 1000 everywhere; the OK round then starts from
    // untouched values.
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok);
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            EXPECT_EQ(modal.windowTitle().toStdString(), "Настройки группы");
            EXPECT_EQ(modal.findChild<QLineEdit*>("DeadbandEdit"), nullptr);
            TypeInto(FindChild<QLineEdit>(modal, "UpdateRateEdit"), "500");
            ClickButton(modal, ok ? "OKButton" : "CancelButton");
        });
        EXPECT_EQ(TGroupEditForm::ShowGroupForm(nullptr, &device, g, false), ok);
        const std::uint32_t rate = ok ? 500 : 1000;
        // After OK the tags of G, S and SS sample at 500. The tag in the hidden H and the one in O
        // outside the branch keep 1000.
        const std::vector<std::uint32_t> sampling{rate, rate, rate, 1000, 1000};
        for (std::size_t i = 0; i < tags.size(); ++i)
            EXPECT_EQ(tags[i]->FSamplingInterval, sampling[i]) << tags[i]->GetName();
        // The hidden group is in this list: its own rate changes although its tag's interval does
        // not.
        for (TGroup* in : {&g, &sub, &deeper, &hidden})
            EXPECT_EQ(dynamic_cast<TOPCClientGroup&>(*in).FUpdateRate, rate) << in->GetName();
        EXPECT_EQ(dynamic_cast<TOPCClientGroup&>(other).FUpdateRate, 1000u);
    }
}

// ---- both tags ----

// Both tag forms reach their tag's settings through the binder: every bound control set in one
// showing is read back by name after OK, and a refused number leaves the tag alone and is marked.
TEST_F(OPCClientTagForms, EveryBoundControlOfBothTagFormsIsKeptByNameAndARefusedNumberKeepsTheTag) {
    // The expected counts keep the helpers honest: a control they silently skipped would lower the
    // number even if the rest passed.
    struct Case {
        TDeviceType type;
        bool filtered;  // a UA tag with its filter on and a deadband of values
        std::size_t controls, refusals;
    };
    // Switched on in the form, the filter shows its rows to the controls after it; switched off, it
    // hides them. The deadband's value is open only with a deadband.
    for (const Case& c : {Case{dtOPCDAServer, false, 5, 0}, Case{dtOPCUAServer, false, 12, 2},
                          Case{dtOPCUAServer, true, 9, 3}}) {
        SCOPED_TRACE(DeviceTypeForMessage(c.type) + (c.filtered ? " filtered" : ""));
        TDevice& device = AddDevice(c.type, "");
        const std::unique_ptr<TTag> tag = device.CreateTag();
        tag->SetName("T");
        // Starting with the filter on, the pass switches it off and hides the trigger, the
        // deadband's type and its value: 9 controls instead of 12. The open deadband value adds a
        // third number to be refused beside the sampling interval and the queue size.
        if (c.filtered) {
            UATagOf(*tag).FEnableFilter = true;
            UATagOf(*tag).FDeadbandType = uadtValue;
        }
        // Each call opens a new form on the same tag, so the refusals start from a form without
        // earlier marks or edits.
        auto open = [&] { return ShowTag(device, tag.get()); };
        EXPECT_EQ(test::ExpectEveryBoundTagControlKept(*open()), c.controls);
        EXPECT_EQ(test::ExpectRefusedTagNumbersKept(open), c.refusals);
    }
}

// ---- the OPC DA tag ----

TEST_F(OPCClientTagForms, TheDADataTypesMapToTheirCodesAndAnUnknownCodeShowsNoItem) {
    TDevice& device = AddDevice(dtOPCDAServer, "");
    // The codes are written as plain numbers, not as the constants the form's table uses, so a
    // constant tied to the wrong caption is caught.
    const std::vector<std::pair<std::string, TVarType>> types{
        {"Bool", 11},   {"UInt8", 17},   {"Int8", 16},   {"UInt16", 18}, {"Int16", 2},
        {"UInt32", 19}, {"Int32", 3},    {"UInt64", 21}, {"Int64", 20},  {"Float", 4},
        {"Double", 5},  {"DateTime", 7}, {"String", 8},  {"Currency", 6}};
    std::unique_ptr<TTagForm> form = ShowTag(device, nullptr);
    EXPECT_EQ(form->windowTitle().toStdString(), "Настройки DA тега");
    auto& box = Main<QComboBox>(*form, "TagDataTypeBox");
    ASSERT_EQ(box.count(), static_cast<int>(types.size()));
    for (int i = 0; i < box.count(); ++i) {
        SCOPED_TRACE(types[i].first);
        EXPECT_EQ(box.itemText(i).toStdString(), types[i].first);
        ChooseItem(box, i);
        EXPECT_EQ(DATag(*form).GetVarType(), types[i].second);
    }
    // 272 is a code the OPC UA list offers and the DA list does not: the box shows nothing, and
    // the tag must keep the code. Currency is the counterpart that is listed.
    for (const auto& [code, shown] :
         std::vector<std::pair<TVarType, std::string>>{{272, ""}, {6, "Currency"}}) {
        TOPCDAClientTag tag;
        tag.SetVarType(code);
        std::unique_ptr<TTagForm> again = ShowTag(device, &tag);
        EXPECT_EQ(ShownText(Main<QComboBox>(*again, "TagDataTypeBox")), shown) << code;
        EXPECT_EQ(DATag(*again).GetVarType(), code);
    }
}

TEST_F(OPCClientTagForms, SelectIsEnabledOnlyForADAConnectionInAnEditableForm) {
    TOPCServerClient& da = AddServer<TOPCDAServerClient>("D1");
    TOPCServerClient& ua = AddServer<TOPCUAServerClient>("U1");
    struct Case {
        const char* Name;
        std::string Server;
        bool ReadOnly;
        bool Enabled;
    };
    // Only an existing connection of the DA kind in an editable form enables the button; each of
    // the other cases breaks one of these conditions.
    for (const Case& c :
         {Case{"DA", da.GetGuidString(), false, true}, Case{"read-only", da.GetGuidString(), true, false},
          Case{"UA", ua.GetGuidString(), false, false}, Case{"none", "", false, false},
          Case{"deleted", TGuid::Create().ToString(), false, false}}) {
        SCOPED_TRACE(c.Name);
        TDevice& device = AddDevice(dtOPCDAServer, c.Server);
        TOPCDAClientTag tag;
        std::unique_ptr<TTagForm> form = ShowTag(device, &tag, c.ReadOnly);
        EXPECT_EQ(Main<QPushButton>(*form, "SelectButton").isEnabled(), c.Enabled);
        EXPECT_EQ(Main<QPushButton>(*form, "SelectButton").toolTip().toStdString(), "Обновить список тегов");
        // The path depends on read-only alone: without a connection it can still be typed by hand.
        EXPECT_EQ(Main<QLineEdit>(*form, "TagPathEdit").isEnabled(), !c.ReadOnly);
        if (c.ReadOnly) continue;
        // Typing reaches the tag in the unbound cases too.
        TypeInto(Main<QLineEdit>(*form, "TagPathEdit"), "B.X");
        EXPECT_EQ(DATag(*form).GetItemID(), "B.X");
    }
}

// The fake DA server in process as the foreign server: its browse is served by the wait window.
TEST_F(OPCClientTagForms, SelectFillsANewDATagFromTheChosenItemAndAnExistingOneOnlyItsPath) {
    TQtDispatcher main;
    // Work that other threads post to the main thread needs a dispatcher on the Qt loop. The guard
    // is declared after it and so is destroyed first, which takes the pointer back while the
    // object still exists.
    SetMainDispatcher(&main);
    const TScopeGuard unset([] { SetMainDispatcher(nullptr); });
    test::TFakeDaServer fake;
    ASSERT_TRUE(fake.Registered());
    auto& connection = AddServer<TOPCDAServerClient>("D1");
    connection.SetProgID(test::FakeDaProgID);
    TDevice& device = AddDevice(dtOPCDAServer, connection.GetGuidString());
    // The server's top level, read as "Выбрать" reads it; branch "B" then holds an item of known
    // type, access and description, read already, so the choice needs no browse of its own.
    ASSERT_TRUE(TOPCUABrowseWaitForm::BrowseOPCServer(nullptr, connection, nullptr, false, false, ""));
    // The branch comes from the browse above; without it there would be nothing to hang the known
    // item on.
    TOPCItemsGroup* b = connection.GetGroupByBrowseId("B");
    ASSERT_TRUE(b);
    // The branch owns the item; the plain pointer serves to compare the form with the item's own
    // fields.
    const TOPCItem* x =
        b->AddItem(std::make_unique<TOPCItem>("X", "B.X", "Уровень", varSingle, TTagAccessType::atRead));
    b->FReaden = true;

    // The same choice is made for a new tag and for an existing one whose four values all differ
    // from the item's.
    for (bool isNew : {true, false}) {
        SCOPED_TRACE(isNew);
        TOPCDAClientTag old;
        old.SetName("Old");
        old.SetVarType(varSmallint);
        old.SetAccessType(TTagAccessType::atRead);
        old.SetDescription("Было");
        std::unique_ptr<TTagForm> form = ShowTag(device, isNew ? nullptr : &old);
        // Set up before the click, because the click returns only once the browse window is
        // closed.
        TWhenModal pick("Выбор тега", [](QWidget& browse) { PickItem(browse, {"B"}, "X"); });
        ClickButton(FindChild<QWidget>(*form, "SettingsTabSheet"), "SelectButton");
        // Without this check a window that did not open would surface merely as wrong values
        // further down.
        ASSERT_TRUE(pick.Done());
        const TOPCDAClientTag& tag = DATag(*form);
        EXPECT_EQ(ShownText(Main<QLineEdit>(*form, "TagPathEdit")), x->FItemID);
        EXPECT_EQ(tag.GetItemID(), "B.X");
        // A new tag takes the item's name, type, access and description; an existing one keeps its own.
        TOPCDAClientTag expected;
        // The old tag is the expectation for the existing case. For a new tag the name, type,
        // access and description are replaced by the item's.
        expected.Assign(old);
        if (isNew) {
            expected.SetName(x->FBrowseID);
            expected.SetVarType(x->FDataType);
            expected.SetAccessType(x->FAccessType);
            expected.SetDescription(x->FDescription);
        }
        EXPECT_EQ(tag.GetName(), expected.GetName());
        EXPECT_EQ(ShownText(Main<QLineEdit>(*form, "TagNameEdit")), expected.GetName());
        EXPECT_EQ(tag.GetVarType(), expected.GetVarType());
        EXPECT_EQ(tag.GetAccessType(), expected.GetAccessType());
        EXPECT_EQ(tag.GetDescription(), expected.GetDescription());
        // The controls are compared as well as the tag, since these rows are refilled quietly
        // after the tag has been written.
        EXPECT_EQ(Main<QPlainTextEdit>(*form, "DescrMemo").toPlainText().toStdString(),
                  expected.GetDescription());
        EXPECT_EQ(Main<QComboBox>(*form, "AccessComboBox").currentIndex(),
                  static_cast<int>(expected.GetAccessType()));
    }
}

// ---- the OPC UA tag ----

TEST_F(OPCClientTagForms, ANumericIdentifierIsStoredInDecimalAndABadOneKeepsThePreviousNumber) {
    TDevice& device = AddDevice(dtOPCUAServer, "");
    struct Case {
        const char* Name;
        TUAIdentType Before;
        const char* StoredBefore;
        int TypeItem;  // the identifier type chosen after typing; -1: none
        const char* Typed;
        const char* Stored;
        bool Marked;
    };
    // In "string to number" the text "abc" is first stored as a string; on the switch it is no
    // number and neither is the stored one, so "0" results with a mark. In "number to string" the
    // typed "007" is stored as "7" and becomes "007" again, because the switch reads the edit and
    // not the tag.
    for (const Case& c : {Case{"typed 007", uaitNumber, "3", -1, "007", "7", false},
                          Case{"typed text", uaitNumber, "3", -1, "abc", "3", true},
                          Case{"typed negative", uaitNumber, "3", -1, "-4", "3", true},
                          Case{"string to number", uaitString, "", 0, "abc", "0", true},
                          Case{"string to number, digits", uaitString, "", 0, "0042", "42", false},
                          Case{"number to string", uaitNumber, "", 1, "007", "007", false},
                          Case{"string kept", uaitString, "", -1, "Plant.T", "Plant.T", false}}) {
        SCOPED_TRACE(c.Name);
        TOPCUAClientTag tag;
        tag.FIdentType = c.Before;
        tag.FIdent = c.StoredBefore;
        std::unique_ptr<TTagForm> form = ShowTag(device, &tag);
        auto& edit = Main<QLineEdit>(*form, "IdentEdit");
        TypeInto(edit, c.Typed);
        // The type is changed after typing, so the stored identifier has to be converted without a
        // further key press.
        if (c.TypeItem >= 0) ChooseItem(Main<QComboBox>(*form, "IdentTypeBox"), c.TypeItem);
        EXPECT_EQ(UATag(*form).FIdent, c.Stored);
        // Item 0 is the number type. Where no item was chosen the earlier type is compared with 0
        // in the same way, which relies on uaitNumber being 0.
        EXPECT_EQ(UATag(*form).FIdentType,
                  (c.TypeItem >= 0 ? c.TypeItem : c.Before) == 0 ? uaitNumber : uaitString);
        // The edit keeps what was typed even where the tag holds another form of it.
        EXPECT_EQ(ShownText(edit), c.Typed);
        EXPECT_EQ(c.Marked, !IsUnmarked(edit)) << edit.toolTip().toStdString();
    }
}

TEST_F(OPCClientTagForms, NamespaceAndQueueSizeAbove65535AreRefusedWithTheRangeText) {
    TDevice& device = AddDevice(dtOPCUAServer, "");
    TOPCUAClientTag tag;
    tag.FNameSpace = 2;
    tag.FQueueSize = 5;
    std::unique_ptr<TTagForm> form = ShowTag(device, &tag);
    auto& ns = Main<QSpinBox>(*form, "NamespaceEdit");
    EXPECT_EQ(ns.value(), 2);
    auto& queue = More<QLineEdit>(*form, "QueueSizeEdit");
    struct Case {
        const char* Typed;
        std::uint16_t Stored;
        const char* Mark;
    };
    // Refused cases expect the value of the case before: 70000 leaves the initial 2, and 65536
    // leaves 65535, the largest number taken.
    for (const Case& c : {Case{"70000", 2, OutOfWord}, Case{"65535", 65535, nullptr},
                          Case{"65536", 65535, OutOfWord}, Case{"7", 7, nullptr}}) {
        SCOPED_TRACE(c.Typed);
        // Each text in one change, as a paste makes it: typed key by key, its first digits would pass.
        dynamic_cast<TWordSpinBox&>(ns).Edit()->setText(QString::fromUtf8(c.Typed));
        // The box must not drop or shorten the refused text, or there would be nothing to mark.
        EXPECT_EQ(ns.cleanText().toStdString(), c.Typed);
        EXPECT_EQ(UATag(*form).FNameSpace, c.Stored);
        EXPECT_TRUE(c.Mark ? IsMarked(ns, c.Mark) : IsUnmarked(ns)) << ns.toolTip().toStdString();
        // The queue starts at 5, not at the namespace's 2, so a refusal is compared with its own
        // earlier value.
        const std::uint16_t queueBefore = UATag(*form).FQueueSize;
        queue.setText(QString::fromUtf8(c.Typed));
        EXPECT_EQ(UATag(*form).FQueueSize, c.Mark ? queueBefore : c.Stored);
        EXPECT_TRUE(c.Mark ? IsMarked(queue, c.Mark) : IsUnmarked(queue)) << queue.toolTip().toStdString();
    }
    auto& sampling = More<QLineEdit>(*form, "SamplingPeriodEdit");
    EXPECT_EQ(ShownText(sampling), "1000");
    // The refused interval is followed by a good one, which must be stored again.
    TypeInto(sampling, "-1");
    EXPECT_TRUE(IsMarked(sampling, OPCClientFormsOnlyPositive));
    TypeInto(sampling, "250");
    EXPECT_EQ(UATag(*form).FSamplingInterval, 250u);
}

TEST_F(OPCClientTagForms, TheFilterHidesItsControlsAndKeepsTheirValuesAndDeadbandNoneDisablesTheValue) {
    TDevice& device = AddDevice(dtOPCUAServer, "");
    TOPCUAClientTag tag;
    tag.FEnableFilter = true;
    tag.FChangeTrigger = trigStatValTime;
    tag.FDeadbandType = uadtPercent;
    tag.FDeadbandValue = 2.5;
    std::unique_ptr<TTagForm> form = ShowTag(device, &tag);
    // isVisible is true only for controls on the page being shown, so the third page is brought to
    // the front before the checks.
    FindChild<QTabWidget>(*form, "PageControl1").setCurrentIndex(2);
    auto& filter = More<QCheckBox>(*form, "EnableFilterBox");
    auto& box = More<QGroupBox>(*form, "FilterGroupBox");
    auto& trigger = More<QComboBox>(*form, "TriggerBox");
    auto& type = More<QComboBox>(*form, "DeadbandTypeBox");
    auto& value = More<QLineEdit>(*form, "DeadbandValueEdit");
    EXPECT_TRUE(box.isVisible());
    EXPECT_EQ(ShownText(trigger), "Статус/Значение/Время");
    EXPECT_EQ(ShownText(type), "Процент");
    EXPECT_EQ(ShownText(value), "2.5");
    EXPECT_TRUE(value.isEnabled());

    // Switching the filter off hides the rows but must not reset the trigger, the deadband's type
    // or its value in the tag.
    test::Toggle(filter);
    EXPECT_FALSE(UATag(*form).FEnableFilter);
    EXPECT_FALSE(trigger.isVisible());
    EXPECT_FALSE(value.isVisible());
    EXPECT_EQ(UATag(*form).FChangeTrigger, trigStatValTime);
    EXPECT_EQ(UATag(*form).FDeadbandType, uadtPercent);
    EXPECT_DOUBLE_EQ(UATag(*form).FDeadbandValue, 2.5);
    // Switched on again, the rows come back over the values that were kept.
    test::Toggle(filter);
    EXPECT_TRUE(UATag(*form).FEnableFilter);
    EXPECT_TRUE(value.isVisible());

    struct Case {
        int Item;
        TUADeadbandType Type;
        bool Enabled;
    };
    // The value can be edited only when a deadband is chosen. The last case leaves the percent
    // type, so the value can be typed into below.
    for (const Case& c : {Case{0, uadtNone, false}, Case{1, uadtValue, true}, Case{2, uadtPercent, true}}) {
        ChooseItem(type, c.Item);
        EXPECT_EQ(UATag(*form).FDeadbandType, c.Type);
        EXPECT_EQ(value.isEnabled(), c.Enabled) << c.Item;
    }
    ChooseItem(trigger, 0);
    EXPECT_EQ(UATag(*form).FChangeTrigger, trigStatus);
    TypeInto(value, "0.12345");
    EXPECT_DOUBLE_EQ(UATag(*form).FDeadbandValue, 0.12345);
    // A tag starts with discarding on, so a single toggle switches it off.
    test::Toggle(More<QCheckBox>(*form, "DeleteOldCheckBox"));
    EXPECT_FALSE(UATag(*form).FDiscardOldest);

    // The reopened form shows three decimals while the tag it copies holds 0.12345.
    std::unique_ptr<TTagForm> again = ShowTag(device, &UATag(*form));
    EXPECT_EQ(ShownText(More<QLineEdit>(*again, "DeadbandValueEdit")), "0.123");
    // A tag with the filter on but no deadband: the value must be disabled from the first showing,
    // not only after a change of type.
    TOPCUAClientTag none;
    none.FEnableFilter = true;
    std::unique_ptr<TTagForm> plain = ShowTag(device, &none);
    EXPECT_FALSE(More<QLineEdit>(*plain, "DeadbandValueEdit").isEnabled());
}

TEST_F(OPCClientTagForms, AUATypeTheListLacksKeepsTheSelectionAndTheTagsType) {
    TDevice& device = AddDevice(dtOPCUAServer, "");
    const std::vector<std::pair<std::string, TVarType>> types{
        {"Bool", 11},   {"UInt8", 17},   {"Int8", 16},      {"UInt16", 18}, {"Int16", 2},
        {"UInt32", 19}, {"Int32", 3},    {"UInt64", 21},    {"Int64", 20},  {"Float", 4},
        {"Double", 5},  {"DateTime", 7}, {"UnixTime", 272}, {"String", 8},  {"LocalText", 273}};
    TOPCUAClientTag currency;
    // Currency is offered for DA and not for OPC UA. The box is left on its first item, "Bool",
    // and showing the form must not write that into the tag.
    currency.SetVarType(varCurrency);
    std::unique_ptr<TTagForm> form = ShowTag(device, &currency);
    EXPECT_EQ(form->windowTitle().toStdString(), "Настройки UA тега");
    auto& box = Main<QComboBox>(*form, "TagDataTypeBox");
    EXPECT_EQ(ShownText(box), "Bool");
    EXPECT_EQ(UATag(*form).GetVarType(), varCurrency);
    ASSERT_EQ(box.count(), static_cast<int>(types.size()));
    for (int i = 0; i < box.count(); ++i) {
        SCOPED_TRACE(types[i].first);
        EXPECT_EQ(box.itemText(i).toStdString(), types[i].first);
        // Each pick must store the code of its own row, which checks the list's order together
        // with its mapping.
        ChooseItem(box, i);
        EXPECT_EQ(UATag(*form).GetVarType(), types[i].second);
    }
    // Shown again with a code the list lacks: the last pick stays shown.
    UATag(*form).SetVarType(varCurrency);
    // Hiding and showing fills the same form a second time. The loop ended on "LocalText", so that
    // is the selection left when the tag's code has no item.
    form->hide();
    form->show();
    EXPECT_EQ(ShownText(box), "LocalText");
    EXPECT_EQ(UATag(*form).GetVarType(), varCurrency);
}

TEST_F(OPCClientTagForms, ReadOnlyLocksEveryControlInsideTheGroupBoxesOfBothPages) {
    TOPCServerClient& ua = AddServer<TOPCUAServerClient>("U1");
    TDevice& device = AddDevice(dtOPCUAServer, ua.GetGuidString());
    TOPCUAClientTag tag;
    // With the filter on and a deadband chosen no control is disabled for another reason, and the
    // bound connection does the same for the choice button; so read-only alone decides the
    // outcome.
    tag.FEnableFilter = true;
    tag.FDeadbandType = uadtValue;
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        std::unique_ptr<TTagForm> form = ShowTag(device, &tag, readOnly);
        for (const char* name : {"TagNameEdit", "IdentTypeBox", "NamespaceEdit", "IdentEdit", "SelectButton",
                                 "TagDataTypeBox", "AccessComboBox", "DescrMemo", "OPCUpdateCheckBox"})
            EXPECT_EQ(Main<QWidget>(*form, name).isEnabled(), !readOnly) << name;
        for (const char* name : {"SamplingPeriodEdit", "QueueSizeEdit", "DeleteOldCheckBox",
                                 "EnableFilterBox", "TriggerBox", "DeadbandTypeBox", "DeadbandValueEdit"})
            EXPECT_EQ(More<QWidget>(*form, name).isEnabled(), !readOnly) << name;
        // The boxes stay enabled in both rounds: a disabled box would disable its children by
        // itself and hide a control that was not locked.
        for (const char* name : {"FilterGroupBox", "DeadbandGroupBox"})
            EXPECT_TRUE(More<QWidget>(*form, name).isEnabled()) << name;
        EXPECT_TRUE(Main<QWidget>(*form, "AddressGroupBox").isEnabled());
        EXPECT_EQ(FindChild<QWidget>(*form, "OkButton").isEnabled(), !readOnly);
    }
}

// An OPC UA device and tag made in the forms against the node-opcua test server: the device bound to
// it, the tag chosen with "Выбрать" on Plant/Boiler1/T; after Start the tag carries the node's value,
// Good, and with writeThrough a client of our own OPC UA server writes the tag, which must reach the
// node.
void OPCClientForms::MakeAndRunUATag(bool writeThrough) {
    // Local to this function, so the server runs through the whole scenario and ends with it.
    test::TUaTestServer server;
    ASSERT_TRUE(server.Ready());
    // The node gets a known value first, which the tag must show later.
    ASSERT_TRUE(server.Set("ns=1;s=Plant.T", {{"value", 21.5}}));
    auto& connection = AddServer<TOPCUAServerClient>("U1");
    connection.SetHost(server.Url());

    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        TypeInto(FindChild<QLineEdit>(modal, "NameEdit"), "UA1");
        ChooseItem(FindChild<QComboBox>(modal, "ServerComboBox"), 1);
        ClickButton(modal, "OkButton");
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtOPCUAServer, TDeviceFormCall{});
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    // The reference is taken before the owning pointer moves into the configuration; the device
    // itself stays where it is.
    TDevice& device = *outcome.Device;
    EXPECT_EQ(device.GetOPCServerID(), connection.GetGuidString());
    TGroup& group = AddGroup(device, "G", nullptr);
    Run.Config.GetDevices().Add(std::move(outcome.Device));

    std::unique_ptr<TTag> created;
    // The limit is 120 seconds, as this one step includes connecting to a real server and browsing
    // it.
    test::TModalDriver tagDriver(120s);
    tagDriver.Then([](QWidget& modal) {
        // Two helpers are nested here: the driver acts on the tag form, and the watcher acts on
        // the browse window that opens above it during the click.
        TWhenModal pick("Выбор тега", [](QWidget& browse) { PickItem(browse, {"Plant", "Boiler1"}, "T"); });
        ClickButton(FindChild<QWidget>(modal, "SettingsTabSheet"), "SelectButton");
        EXPECT_TRUE(pick.Done());
        ClickButton(modal, "OkButton");
    });
    ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, &group, nullptr, false, &created));
    ASSERT_TRUE(created);
    auto& tag = dynamic_cast<TOPCUAClientTag&>(*created);
    EXPECT_EQ(tag.GetName(), "T");
    // The address, type and access must come from the chosen node, since nothing was typed into
    // the form.
    EXPECT_EQ(tag.FNameSpace, 1);
    EXPECT_EQ(tag.FIdentType, uaitString);
    EXPECT_EQ(tag.FIdent, "Plant.T");
    EXPECT_EQ(tag.GetVarType(), varDouble);
    EXPECT_EQ(tag.GetAccessType(), TTagAccessType::atFull);
    // The tag is placed in the group and handed to the device before the names are updated and the
    // run starts.
    created->SetGroup(&group);
    device.AddTag(created.release());
    Run.Config.GetDevices().UpdateTagsNames();

    // A free port is picked for our own server, so the test does not depend on a fixed one being
    // unused.
    const std::uint16_t port = test::UnusedTcpPort();
    Run.Config.GetOPCUAServers().GetItem(0)->FPort = port;
    AppState().StartSequence(false);
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            // The null test stands before the conversion, so a value that has not arrived yet is
            // not read as a number.
            return tag.GetQuality() == OPC_QUALITY_GOOD && !tag.GetValue().IsNull() &&
                   tag.GetValue().AsDouble() == 21.5;
        },
        120s, 20ms))
        << VarToStr(tag.GetValue()) << " quality " << tag.GetQuality();

    // The reading scenario ends here; what follows needs our own server and a client on it.
    if (!writeThrough) return;
    test::TUaClient client;
    const nlohmann::json connected = client.Call({{"op", "connect"},
                                                  {"url", "opc.tcp://127.0.0.1:" + std::to_string(port)},
                                                  {"pki", test::MakeTempDir("clientpki")}});
    ASSERT_TRUE(connected["ok"]) << connected.dump();
    // The path repeats the names made above: device UA1, group G and tag T under the server's
    // "Configuration" folder.
    const nlohmann::json found =
        client.Call({{"op", "browse"}, {"path", {"Configuration", "UA1", "G", "T"}}});
    ASSERT_TRUE(found["ok"]) << found.dump();
    const nlohmann::json written = client.Call({{"op", "write"},
                                                {"nodeId", found.value("nodeId", std::string())},
                                                {"dataType", "Double"},
                                                {"value", 42.5}});
    // The run's log is gathered only to explain a failed write in its message.
    std::string logs;
    for (const std::string& line : Run.Capture->Lines()) logs += line + "\n";
    // Status 0 is Good in OPC UA and speaks for the write to our server; whether the value went on
    // to the foreign node is checked next.
    EXPECT_EQ(written["status"], 0) << written.dump() << "\n" << logs;
    // The foreign node is asked directly, and repeatedly, because the value reaches it some time
    // after our server has answered.
    EXPECT_TRUE(test::WaitUntil([&] { return server.Get("ns=1;s=Plant.T") == 42.5; }, 60s, 200ms));
}

TEST_F(OPCClientTagForms, AUATagChosenInItsFormCarriesTheNodesValue) {
    // Reading is a test of its own, so a failure here points to the subscription and not to the
    // write path.
    MakeAndRunUATag(false);
}

TEST_F(OPCClientTagForms, AWriteThroughOurServerReachesTheNodeOfATagMadeInTheForms) {
    // Repeats the reading scenario first, so the write starts from a tag known to carry a good
    // value.
    MakeAndRunUATag(true);
}

}  // namespace orvik
