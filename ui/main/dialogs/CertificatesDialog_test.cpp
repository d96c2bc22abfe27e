// The certificates dialog offscreen over the OPC UA store of the test's own data folder: listing,
// adding, moving and deleting files, with the questions scripted.
#include <gtest/gtest.h>

#include <QAction>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/dialogs/CertificatesFormUnit.h"

namespace orvik {

namespace {
namespace fs = std::filesystem;
using test::FindChild;

// The tests write real files into the same two folders the form reads, then compare the rows shown
// with the files on disk. The form lists the folders when it is created, so files written later
// need a Reload() or an action before they appear.
class CertificatesDialog : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is started before the capture joins it, and TearDown undoes the two in reverse
        // order.
        StartLogs();
        AddLogsConsumer(Capture);
        // With the slash added, the paths match those the store builds, so expected questions and
        // log lines can be put together as folder + name.
        Trusted = GetOPCUACertificatesTrustedPath() + "/";
        Untrusted = GetOPCUACertificatesUntrustedPath() + "/";
        // A separate folder for files to add, so that adding is a copy from outside the store.
        Source = test::MakeTempDir("source") + "/";
    }
    void TearDown() override {
        RemoveLogsConsumer(Capture);
        StopLogs();
    }

    // The rows of a list, sorted (the folder's own order is the file system's).
    static std::vector<std::string> Rows(TCeritificateForm& form, const char* view) {
        auto& list = FindChild<QTreeWidget>(form, view);
        std::vector<std::string> rows;
        for (int i = 0; i < list.topLevelItemCount(); ++i)
            rows.push_back(list.topLevelItem(i)->text(0).toStdString());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static void Select(TCeritificateForm& form, const char* view, const std::vector<std::string>& names) {
        auto& list = FindChild<QTreeWidget>(form, view);
        // Afterwards exactly the named rows are selected. A name that is not listed is passed over
        // silently, so a test has to know that its files are shown.
        list.clearSelection();
        for (int i = 0; i < list.topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = list.topLevelItem(i);
            if (std::find(names.begin(), names.end(), item->text(0).toStdString()) != names.end())
                item->setSelected(true);
        }
    }
    // Acts on the action itself, so toolbar and context menu entries are tested alike and no menu
    // has to be opened.
    static void Trigger(TCeritificateForm& form, const char* action) {
        FindChild<QAction>(form, action).trigger();
    }

    // New for each test along with the fixture, so a line logged by an earlier test can't satisfy
    // a wait in this one.
    std::shared_ptr<test::TLogCapture> Capture = std::make_shared<test::TLogCapture>();
    test::TScriptedMessages Messages;
    test::TScriptedFileDialogs Files;
    std::string Trusted, Untrusted, Source;
};
}  // namespace

TEST_F(CertificatesDialog, ListsEveryFileOfEachFolderItselfAndAMissingFolderAsEmpty) {
    test::WriteFile(Trusted + "a.der", "a");
    // The "*.der" and "*.pem" filter belongs to the file choice. The list itself shows whatever
    // files the folder holds.
    test::WriteFile(Trusted + "notes.txt", "any name and extension");
    fs::create_directories(Trusted + "sub");
    test::WriteFile(Trusted + "sub/deep.der", "not listed");
    test::WriteFile(Untrusted + "b.pem", "b");
    TCeritificateForm form;
    EXPECT_EQ(form.windowTitle().toStdString(), CertificateTexts::Caption);
    // Two rows from three files: the subfolder is no file, and its deep.der lies one level too far
    // down.
    EXPECT_EQ(Rows(form, "TrustedListView"), (std::vector<std::string>{"a.der", "notes.txt"}));
    EXPECT_EQ(Rows(form, "UntrustedListView"), std::vector<std::string>{"b.pem"});

    fs::remove_all(Untrusted);
    // The row b.pem was already shown, so this checks that reloading a missing folder empties its
    // list and leaves the other one alone.
    form.Reload();
    EXPECT_TRUE(Rows(form, "UntrustedListView").empty());
    EXPECT_EQ(Rows(form, "TrustedListView").size(), 2u);
}

TEST_F(CertificatesDialog, EachListHasItsButtonsAndTheirMenuItems) {
    struct Case {
        const char* view;
        const char* group;
        std::vector<std::string> hints, items;
    };
    TCeritificateForm form;
    // Only the trusted list can add files. The moving entry has a different wording in its hint
    // and in its menu, so the two are listed separately.
    for (const Case& c : {
             Case{"TrustedListView",
                  CertificateTexts::TrustedGroup,
                  {CertificateTexts::Add, CertificateTexts::ToUntrustedHint, CertificateTexts::Delete},
                  {CertificateTexts::Add, CertificateTexts::ToUntrustedItem, CertificateTexts::Delete}},
             Case{"UntrustedListView",
                  CertificateTexts::UntrustedGroup,
                  {CertificateTexts::ToTrustedHint, CertificateTexts::Delete},
                  {CertificateTexts::ToTrustedItem, CertificateTexts::Delete}},
         }) {
        SCOPED_TRACE(c.view);
        auto& view = FindChild<QTreeWidget>(form, c.view);
        EXPECT_EQ(view.headerItem()->text(0).toStdString(), CertificateTexts::Column);
        EXPECT_EQ(view.columnWidth(0), 250);
        EXPECT_EQ(view.selectionMode(), QAbstractItemView::ExtendedSelection);
        EXPECT_EQ(qobject_cast<QGroupBox*>(view.parentWidget())->title().toStdString(), c.group);
        std::vector<std::string> hints, items;
        // The toolbar is named after its list, for example "TrustedListViewToolBar".
        for (QAction* action : FindChild<QWidget>(form, QString(c.view) + "ToolBar").actions())
            hints.push_back(action->toolTip().toStdString());
        // Comparing whole vectors checks the order and the number of entries as well as their
        // texts.
        EXPECT_EQ(hints, c.hints);
        auto& menu = *view.findChild<QMenu*>();
        for (QAction* action : menu.actions()) items.push_back(action->text().toStdString());
        EXPECT_EQ(items, c.items);
    }
}

TEST_F(CertificatesDialog, AddingCopiesIntoTrustedAndAnExistingNameIsReplacedOnlyAfterYes) {
    test::WriteFile(Source + "c.der", "one");
    TCeritificateForm form;
    Files.Answers = {Source + "c.der"};
    Trigger(form, "AddButton");
    ASSERT_EQ(Files.Asked.size(), 1u);
    EXPECT_EQ(Files.Asked[0].Filter, CertificateTexts::Filter);
    EXPECT_EQ(test::ReadFile(Trusted + "c.der"), "one");
    EXPECT_EQ(Rows(form, "TrustedListView"), std::vector<std::string>{"c.der"});
    // The name was free, so the copy is made without a question.
    EXPECT_TRUE(Messages.Shown.empty());

    // The source now differs from the stored copy, so the content tells whether the file was
    // replaced.
    test::WriteFile(Source + "c.der", "two");
    const std::string question = fmt::sprintf(CertificateTexts::AddOverwrite, "c.der");
    // "No" has to come first: it must leave "one" in place, which "Yes" then turns into "two". The
    // other way round the file would already read "two" and a refusal could not be seen.
    for (const TAnswer answer : {TAnswer::No, TAnswer::Yes}) {
        Messages.Shown.clear();
        Messages.Answers = {answer};
        Files.Answers = {Source + "c.der"};
        Trigger(form, "AddButtonItem");  // the context menu's item does the same
        ASSERT_EQ(Messages.Shown.size(), 1u);
        EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::WarningQuestion);
        EXPECT_EQ(Messages.Shown[0].Text, question);
        EXPECT_EQ(Messages.Shown[0].Caption, CertificateTexts::Caption);
        EXPECT_EQ(test::ReadFile(Trusted + "c.der"), answer == TAnswer::Yes ? "two" : "one");
        // The source keeps its content after either answer: adding copies the file and does not
        // move it.
        EXPECT_EQ(test::ReadFile(Source + "c.der"), "two");
    }

    // A file that is not there, and a cancelled choice.
    Messages.Shown.clear();
    // The first answer is a path with no file behind it and the second is a cancelled choice. The
    // single message counted below therefore belongs to the first.
    Files.Answers = {Source + "gone.der", std::nullopt};
    Trigger(form, "AddButton");
    Trigger(form, "AddButton");
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Error);
    EXPECT_EQ(Messages.Shown[0].Text, "Файл \"" + Source + "gone.der\" не существует");
    EXPECT_EQ(Rows(form, "TrustedListView"), std::vector<std::string>{"c.der"});

    // A copy that fails is shown with its reason: here the target name is a folder.
    fs::create_directories(Trusted + "d.der");
    test::WriteFile(Source + "d.der", "d");
    Messages.Shown.clear();
    // A folder also counts as an existing target, so the overwrite question comes first and needs
    // its "Yes"; the copy then fails, which makes the error the second message.
    Messages.Answers = {TAnswer::Yes};
    Files.Answers = {Source + "d.der"};
    Trigger(form, "AddButton");
    ASSERT_EQ(Messages.Shown.size(), 2u);
    EXPECT_EQ(Messages.Shown[1].Kind, test::TMessageKind::Error);
    // The reason comes from the system and its wording varies, so the test asks only that there is
    // one.
    EXPECT_FALSE(Messages.Shown[1].Text.empty());
    EXPECT_TRUE(fs::is_directory(Trusted + "d.der"));
}

TEST_F(CertificatesDialog, MovingAsksForEachTakenNameAndNoSkipsOnlyThatFile) {
    test::WriteFile(Trusted + "c.der", "new c");
    test::WriteFile(Trusted + "d.der", "d");
    test::WriteFile(Untrusted + "c.der", "old c");
    TCeritificateForm form;
    Select(form, "TrustedListView", {"c.der", "d.der"});
    // One answer is enough for two files: d.der has no namesake on the other side and moves
    // without a question.
    Messages.Answers = {TAnswer::No};
    Trigger(form, "ToUntrustedButton");
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::WarningQuestion);
    EXPECT_EQ(Messages.Shown[0].Text, "Файл " + Untrusted + "c.der уже существует. Перезаписать?");
    // "No" skipped c.der alone: it is still here, and d.der, which came after it, has moved.
    EXPECT_EQ(Rows(form, "TrustedListView"), std::vector<std::string>{"c.der"});
    EXPECT_EQ(Rows(form, "UntrustedListView"), (std::vector<std::string>{"c.der", "d.der"}));
    EXPECT_EQ(test::ReadFile(Untrusted + "c.der"), "old c");

    // Back, with Yes: the trusted copy is replaced.
    Messages.Shown.clear();
    Messages.Answers = {TAnswer::Yes};
    Select(form, "UntrustedListView", {"c.der"});
    Trigger(form, "ToTrustedButton");
    ASSERT_EQ(Messages.Shown.size(), 1u);
    // The trusted file held "new c" until now, so this content proves that the file was replaced
    // and not merely left in place.
    EXPECT_EQ(test::ReadFile(Trusted + "c.der"), "old c");
    EXPECT_EQ(Rows(form, "UntrustedListView"), std::vector<std::string>{"d.der"});

    // Nothing selected: nothing asked, nothing moved.
    Messages.Shown.clear();
    // Makes the empty selection explicit, whatever the reloads before have left selected.
    FindChild<QTreeWidget>(form, "TrustedListView").clearSelection();
    Trigger(form, "ToUntrustedButton");
    EXPECT_TRUE(Messages.Shown.empty());
    EXPECT_EQ(Rows(form, "TrustedListView"), std::vector<std::string>{"c.der"});

    // A move that fails is logged, the file stays where it was listed and the next one moves.
    fs::create_directories(Untrusted + "c.der/inside");
    // The name c.der is taken on the other side by a folder that is not empty. After "Yes" it
    // can't be removed, so c.der is not moved, while e.der finds its name free.
    test::WriteFile(Trusted + "e.der", "e");
    // The form has not seen e.der yet, and Select could not find its row without this.
    form.Reload();
    Select(form, "TrustedListView", {"c.der", "e.der"});
    Messages.Answers = {TAnswer::Yes};
    Trigger(form, "ToUntrustedButtonItem");
    // Matched up to the colon, because the rest is the system's own wording.
    EXPECT_TRUE(Capture->WaitFor("Ошибка перемещения сертификата \"" + Trusted + "c.der\": "));
    EXPECT_EQ(Rows(form, "TrustedListView"), std::vector<std::string>{"c.der"});
    EXPECT_EQ(test::ReadFile(Untrusted + "e.der"), "e");
}

TEST_F(CertificatesDialog, DeletingAsksByNameForOneRowAndInGeneralForSeveral) {
    test::WriteFile(Untrusted + "x.der", "x");
    test::WriteFile(Untrusted + "y.der", "y");
    TCeritificateForm form;
    Select(form, "UntrustedListView", {"x.der"});
    // "No" has to leave the file on disk, which the check at the end of this step confirms.
    Messages.Answers = {TAnswer::No};
    Trigger(form, "DeleteUntrustedButton");
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::WarningQuestion);
    EXPECT_EQ(Messages.Shown[0].Text, "Вы действительно хотите удалить сертификат \"x.der\"?");
    EXPECT_TRUE(fs::exists(Untrusted + "x.der"));

    Messages.Shown.clear();
    Select(form, "UntrustedListView", {"x.der", "y.der"});
    // y.der goes behind the dialog's back: its failure is logged and x.der still goes.
    fs::remove(Untrusted + "y.der");
    // One "Yes" covers both rows: deleting asks once for the whole selection, where moving asks
    // for each taken name.
    Messages.Answers = {TAnswer::Yes};
    Trigger(form, "DeleteUntrustedButtonItem");
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::WarningQuestion);
    EXPECT_EQ(Messages.Shown[0].Text, CertificateTexts::DeleteMany);
    EXPECT_FALSE(fs::exists(Untrusted + "x.der"));
    EXPECT_TRUE(Capture->WaitFor("Ошибка удаления сертификата \"" + Untrusted + "y.der\": "));
    // The row of y.der goes too although its deletion was logged as failed, because the reload
    // lists what is on disk and the file is no longer there.
    EXPECT_TRUE(Rows(form, "UntrustedListView").empty());
}

}  // namespace orvik
