// The OPC UA settings dialog on its own settings object and the command that copies them in and out:
// OK's refusals, the port rule, the accounts rule, and the creation of the server's certificate off
// the main thread, with a client that then connects over it.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/NameRules.h"
#include "foundation/OSUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/dialogs/OPCUASettingsForm.h"

namespace orvik::test {

namespace {
using namespace std::chrono_literals;

// Controls are looked up by object name, so these tests depend on the names in the settings table
// and not on captions or layout.
QLineEdit& OPCUASettingsDialogEdit(const QWidget& form, const char* name) {
    return FindChild<QLineEdit>(form, name);
}
QCheckBox& OPCUASettingsDialogBox(const QWidget& form, const char* name) {
    return FindChild<QCheckBox>(form, name);
}
// The click goes through synthesized mouse events instead of a direct call to the slot, so a
// disabled button does not react, just as for a user.
void OPCUASettingsDialogClick(const QWidget& form, const char* button) {
    QTest::mouseClick(&FindChild<QPushButton>(form, button), Qt::LeftButton);
}
// Replaces the edit's text in one change, as a paste would.
void OPCUASettingsDialogType(QLineEdit& edit, const std::string& text) {
    // setText emits textChanged but not textEdited, so a field that listened to textEdited alone
    // would miss these changes.
    edit.setText(QString::fromStdString(text));
}
// Uses click() so that the box emits clicked as it does for a user. A box already in the wanted
// state is left alone, because another click would turn it back.
void SetChecked(QCheckBox& box, bool checked) {
    if (box.isChecked() != checked) box.click();
}

// The refusal cases index this list and the next by position. A new login kind or policy has to be
// added to the list and to its case, or it could stay on and the expected refusal would not come.
const char* const LoginBoxes[] = {"OPCUAAnonimCheckBox", "OPCUAPasswordCheckBox", "OPCUACertificateCheckBox"};
const char* const PolicyBoxes[] = {"OPCUANoneSecurityCheckBox",
                                   "OPCBASIC128RSA15SecurityCheckBox",
                                   "OPCUABASIC256SecurityCheckBox",
                                   "OPCUABASIC256SHA256SecurityCheckBox",
                                   "OPCUAAES128SHA256RSAOAEPSecurityCheckBox",
                                   "Aes256Sha256RsaPssCheckBox"};

// Puts a certificate maker in place for the test's scope.
class TMakerScope {
public:
    explicit TMakerScope(TCertificateMaker maker) : FOld(SetCertificateMaker(std::move(maker))) {}
    // Runs even when an ASSERT leaves the test early. If no maker was set before, FOld is empty,
    // and an empty maker makes the dialog fall back to the library's certificate creation.
    ~TMakerScope() { SetCertificateMaker(FOld); }
    TMakerScope(const TMakerScope&) = delete;
    TMakerScope& operator=(const TMakerScope&) = delete;

private:
    TCertificateMaker FOld;
};

// googletest builds a new fixture object for each test, so the configuration in Run and the list
// in Messages are not carried from one test to the next.
class OPCUASettingsDialog : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaces whatever accounts the entry has with three known ones, such as login "one" with
        // password "one-pw". More than one is needed to show that the dialog edits the first and
        // leaves the rest alone.
        TOPCUAServer& entry = Entry();
        entry.FAccounts.clear();
        for (const char* login : {"one", "two", "three"}) entry.AddAccount(login, std::string(login) + "-pw");
    }
    // The running flag is reached through AppState() and not through the fixture, so it is put
    // back here. Left on, it would make a later certificate creation return without doing
    // anything.
    void TearDown() override { AppState().SetRunning(false); }
    TOPCUAServer& Entry() { return *Run.Config.GetOPCUAServers().GetItem(0); }
    // Follows the order of EditOPCUASettings: the settings are assigned before the form is shown,
    // because the fields are filled only on the first show. A failed ASSERT here leaves only this
    // helper, and the calling test goes on.
    void Show(TOPCUASettings& form) {
        form.Server().Assign(Entry());
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }
    // Runs "Создать собственный сертификат" and answers the key size dialog.
    static void CreateCertificate(TOPCUASettings& form, bool ok, bool key4096 = false) {
        // The driver has to be ready before the button is clicked, since that click does not
        // return until the key size dialog is closed.
        TModalDriver driver;
        driver.Then([ok, key4096](QWidget& keySize) {
            EXPECT_EQ(keySize.windowTitle().toStdString(), "Выбор размера ключа шифрования");
            EXPECT_TRUE(FindChild<QRadioButton>(keySize, "Key2048RadioButton").isChecked());
            // Clicking 4096 also clears 2048, because radio buttons with the same parent exclude
            // each other. The form reads only the 2048 button to learn the choice.
            if (key4096) FindChild<QRadioButton>(keySize, "Key4096RadioButton").click();
            OPCUASettingsDialogClick(keySize, ok ? "OkButton" : "CancelButton");
        });
        // Returns when the key size dialog has been answered, not when the certificate exists. A
        // test that needs the result waits for Creating() to turn false.
        OPCUASettingsDialogClick(form, "CreateSertificateButton");
    }

    TInProcessRun Run;
    TScriptedMessages Messages;
};
}  // namespace

TEST_F(OPCUASettingsDialog, OkRefusesWithoutALoginKindAPolicyOrALoginNameAndKeepsEveryEdit) {
    struct TCase {
        const char* Name;
        std::vector<const char*> Uncheck;
        const char* Login;  // typed into the login; nullptr: left as it is
        const char* Text;
    };
    // One byte over the bound the loader keeps for every name.
    const std::string overLogin(MaxNameBytes + 1, 'u');
    // Login keeps only a pointer, so overLogin has to outlive this array. It has 4096 + 1 letters
    // of one byte each, which gives the 4097 in the expected text.
    const TCase cases[] = {
        {"no login kind",
         {LoginBoxes[0], LoginBoxes[1], LoginBoxes[2]},
         nullptr,
         "Необходимо выбрать хотя бы один из вариантов подключения"},
        {"no policy",
         {PolicyBoxes[0], PolicyBoxes[1], PolicyBoxes[2], PolicyBoxes[3], PolicyBoxes[4], PolicyBoxes[5]},
         nullptr,
         "Необходимо выбрать хотя бы один из вариантов политики безопасности"},
        {"password login without a login", {}, "", "Необходимо указать логин пользователя"},
        {"a login over the bound", {}, overLogin.c_str(), "логин длиннее 4096 байт (4097 байт)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The fixture is shared by all the cases, so the list is emptied to let the size check
        // below count this case's message alone.
        Messages.Shown.clear();
        TOPCUASettings form;
        Show(form);
        // These edits are made before the refusal so that the checks after it can show that they
        // survived.
        OPCUASettingsDialogType(OPCUASettingsDialogEdit(form, "RootNameEdit"), "Завод");
        OPCUASettingsDialogType(OPCUASettingsDialogEdit(form, "OPCUATCPPortEdit"), "4850");
        for (const char* name : c.Uncheck) SetChecked(OPCUASettingsDialogBox(form, name), false);
        if (c.Login) OPCUASettingsDialogType(OPCUASettingsDialogEdit(form, "OPCUALoginEdit"), c.Login);
        OPCUASettingsDialogClick(form, "OkButton");
        ASSERT_EQ(Messages.Shown.size(), 1u);
        EXPECT_EQ(Messages.Shown[0].Kind, TMessageKind::Error);
        EXPECT_EQ(Messages.Shown[0].Caption, "Настройки OPC UA");
        EXPECT_EQ(Messages.Shown[0].Text, c.Text);
        EXPECT_TRUE(form.isVisible());
        // QDialog::Rejected is 0 as well, so this value only rules out acceptance. The visibility
        // check is what tells a dialog still open from one that was cancelled.
        EXPECT_EQ(form.result(), 0);
        EXPECT_EQ(OPCUASettingsDialogEdit(form, "RootNameEdit").text().toStdString(), "Завод");
        EXPECT_EQ(OPCUASettingsDialogEdit(form, "OPCUATCPPortEdit").text().toStdString(), "4850");
        for (const char* name : c.Uncheck)
            EXPECT_FALSE(OPCUASettingsDialogBox(form, name).isChecked()) << name;
        // The refusal holds only OK: Esc ends the dialog as Cancel, the entry untouched.
        QTest::keyClick(&form, Qt::Key_Escape);
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(form.result(), QDialog::Rejected);
        EXPECT_NE(Entry().FRootNodeName, "Завод");
    }
}

TEST_F(OPCUASettingsDialog, ThePortTakesOnlyNumbersFrom0To65535) {
    struct TCase {
        const char* Text;
        bool Refused;
        const char* ToolTip;
        std::uint16_t Port;
    };
    // The cases share one form, so their order matters. Refused text leaves the last accepted port
    // in place: 4840 stays through "-1" and "70000". The valid "4841" comes last and also shows
    // that the red background and the error tooltip go away again.
    const TCase cases[] = {
        {"-1", true, "Допустимо только положительное число", 4840},
        {"70000", true, "Значение должно быть в диапазоне от 0 до 65535", 4840},
        {"4841", false, "TCP порт для подключения к OPC UA серверу", 4841},
    };
    TOPCUASettings form;
    Show(form);
    QLineEdit& port = OPCUASettingsDialogEdit(form, "OPCUATCPPortEdit");
    EXPECT_EQ(port.text().toStdString(), "4840");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        OPCUASettingsDialogType(port, c.Text);
        EXPECT_EQ(port.palette().color(QPalette::Base) == QColor(Qt::red), c.Refused);
        EXPECT_EQ(port.toolTip().toStdString(), c.ToolTip);
        EXPECT_EQ(form.Server().FPort, c.Port);
    }
}

TEST_F(OPCUASettingsDialog, ThePasswordBoxDeletesEveryAccountAndBringsBackOneEmptyAccount) {
    TOPCUASettings form;
    Show(form);
    QLineEdit& login = OPCUASettingsDialogEdit(form, "OPCUALoginEdit");
    QLineEdit& password = OPCUASettingsDialogEdit(form, "OPCUAPasswordEdit");
    EXPECT_EQ(login.text().toStdString(), "one");
    EXPECT_EQ(password.echoMode(), QLineEdit::Password);
    // The edit reaches only the first account: "secret" becomes its password, shown as six
    // asterisks, while the second account keeps the login "two".
    OPCUASettingsDialogType(password, "secret");
    ASSERT_EQ(form.Server().FAccounts.size(), 3u);
    EXPECT_EQ(form.Server().FAccounts[0].Password, "secret");
    EXPECT_EQ(password.displayText().toStdString(), "******");
    EXPECT_EQ(form.Server().FAccounts[1].Login, "two");

    OPCUASettingsDialogBox(form, "OPCUAPasswordCheckBox").click();
    EXPECT_TRUE(form.Server().FAccounts.empty());
    EXPECT_FALSE(login.isEnabled());
    EXPECT_FALSE(password.isEnabled());
    // Ticking the box again does not bring the three accounts back. It makes one with an empty
    // login and password, and the edits are refilled to show it.
    OPCUASettingsDialogBox(form, "OPCUAPasswordCheckBox").click();
    ASSERT_EQ(form.Server().FAccounts.size(), 1u);
    EXPECT_TRUE(login.isEnabled());
    EXPECT_TRUE(login.text().isEmpty());
    EXPECT_TRUE(password.text().isEmpty());

    // The certificate folder's controls follow their box; the folder picker fills the path. The edit,
    // with no label, names itself by its hint while it is empty.
    EXPECT_EQ(OPCUASettingsDialogEdit(form, "OPCUACertificatePathEdit").placeholderText().toStdString(),
              "Полный путь к каталогу с сертификатами");
    OPCUASettingsDialogBox(form, "OPCUACertificateCheckBox").click();
    EXPECT_FALSE(OPCUASettingsDialogEdit(form, "OPCUACertificatePathEdit").isEnabled());
    EXPECT_FALSE(FindChild<QPushButton>(form, "OPCUACertificatePathButton").isEnabled());
    // The second click turns the box on again. Without it the folder button would stay disabled
    // and the click on it below would do nothing.
    OPCUASettingsDialogBox(form, "OPCUACertificateCheckBox").click();
    TScriptedFileDialogs files;
    files.Answers.push_back("/srv/pki");
    OPCUASettingsDialogClick(form, "OPCUACertificatePathButton");
    ASSERT_EQ(files.Asked.size(), 1u);
    EXPECT_EQ(files.Asked[0].Caption, "Выбор директории с сертификатами");
    // The picker's answer is put into the edit as text, and that change carries it into the form's
    // settings. Nothing else copies the path there.
    EXPECT_EQ(form.Server().FCeritificatesPath, "/srv/pki");
}

TEST_F(OPCUASettingsDialog, OkCopiesTheSettingsIntoTheConfigurationWhetherOrNotARunIsOn) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "run" : "no run");
        AppState().SetRunning(running);
        int changed = 0;
        // Each pass uses its own port, so the second cannot succeed on a value left by the first.
        const std::uint16_t port = running ? 4842 : 4841;
        TModalDriver driver;
        driver.Then([port](QWidget& form) {
            OPCUASettingsDialogType(OPCUASettingsDialogEdit(form, "OPCUATCPPortEdit"), std::to_string(port));
            OPCUASettingsDialogType(OPCUASettingsDialogEdit(form, "RootNameEdit"), "Завод");
            OPCUASettingsDialogBox(form, "Aes256Sha256RsaPssCheckBox").click();
            OPCUASettingsDialogClick(form, "OkButton");
        });
        // Returns only after the driver has answered the dialog, so the callback count and the
        // entry can be checked straight away.
        ASSERT_TRUE(EditOPCUASettings(nullptr, [&] { ++changed; }));
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(Entry().FPort, port);
        EXPECT_EQ(Entry().FRootNodeName, "Завод");
        EXPECT_TRUE(Entry().FPolicyAes256Sha256RsaPssEnable);
        // The dialog shows only the first account, but the whole list is copied in and out, so all
        // three are still there.
        EXPECT_EQ(Entry().FAccounts.size(), 3u);
        // The driver clicks this box instead of setting it. It must be off again before the second
        // pass, or that click would turn the policy off.
        Entry().FPolicyAes256Sha256RsaPssEnable = false;
    }
    AppState().SetRunning(false);
    const std::string path = MakeTempDir("opcua") + "/saved.cfx";
    ASSERT_TRUE(Run.Config.SaveConfig(path));
    // The saved port is the one from the last pass, the one with a run on.
    EXPECT_NE(ReadFile(path).find("port=\"4842\""), std::string::npos);

    TModalDriver driver;
    driver.Then([](QWidget& form) {
        OPCUASettingsDialogType(OPCUASettingsDialogEdit(form, "OPCUATCPPortEdit"), "5000");
        OPCUASettingsDialogClick(form, "CancelButton");
    });
    // The Cancel path returns before the callback is looked at, and the typed 5000 goes away with
    // the form's own copy, leaving 4842.
    EXPECT_FALSE(EditOPCUASettings(nullptr, nullptr));
    EXPECT_EQ(Entry().FPort, 4842);
}

TEST_F(OPCUASettingsDialog, CertificateCreationRunsOffTheMainThreadAndReportsAFailure) {
    // Set by the main thread and read by the maker on its worker thread, hence atomic. The same
    // holds for answer. The calls list is plain, because the main thread reads it only after the
    // creation has ended.
    std::atomic<bool> ticked{false};
    std::vector<std::pair<std::string, bool>> calls;
    std::atomic<bool> answer{true};
    // Returns only once the main thread's timer has ticked: a blocked main thread fails the test.
    TMakerScope scope([&](const std::string& folder, bool key2048, std::string& reason) {
        calls.emplace_back(folder, key2048);
        // This wait gives up after 10 seconds, less than the test's own 15. A blocked main thread
        // therefore shows as a maker that returned false, not as a creation that never ended.
        const bool came = WaitUntil([&] { return ticked.load(); }, 10s);
        if (!answer) reason = "Отказано в доступе";
        return came && answer.load();
    });
    TOPCUASettings form;
    Show(form);
    auto& button = FindChild<QPushButton>(form, "CreateSertificateButton");
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Ticks before the creation starts are ignored, so ticked means that the main thread
        // handled events while the maker was running.
        if (form.Creating()) {
            EXPECT_EQ(button.text().toStdString(), "Подождите...");
            EXPECT_FALSE(form.isEnabled());
            ticked = true;
        }
    });
    timer.start(5);

    CreateCertificate(form, true, true);
    // CertificateDone is what enables the form again, so waiting for isEnabled() too makes sure
    // that the handler has run before its effects are checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Creating() && form.isEnabled(); }, 15000));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, GetOPCUACertificatesRoot());
    // The flag passed to the maker is true for 2048 bits, so the choice of 4096 arrives as false.
    EXPECT_FALSE(calls[0].second);
    EXPECT_EQ(button.text().toStdString(), "Создать собственный сертификат");
    EXPECT_TRUE(Messages.Shown.empty());

    // Cancel, or a run on, makes nothing and shows nothing.
    CreateCertificate(form, false);
    AppState().SetRunning(true);
    // Here the key size dialog is accepted, but the running flag stops the creation afterwards, so
    // the maker's call count stays at one.
    CreateCertificate(form, true);
    AppState().SetRunning(false);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(Messages.Shown.empty());

    answer = false;
    // ticked is still true from the first creation, so the maker does not wait this time and fails
    // at once.
    CreateCertificate(form, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Creating() && !Messages.Shown.empty(); }, 15000));
    EXPECT_TRUE(calls.back().second);
    EXPECT_EQ(Messages.Shown[0].Kind, TMessageKind::Error);
    EXPECT_EQ(Messages.Shown[0].Caption, "Настройки OPC UA");
    // The box gives the maker's reason on its own line.
    EXPECT_EQ(Messages.Shown[0].Text, "Не удалось создать сертификат сервера OPC UA\nОтказано в доступе");
}

TEST_F(OPCUASettingsDialog, AServerWithTheCreatedCertificateTakesASignedAndEncryptedClient) {
    const std::uint16_t port = UnusedTcpPort();
    {
        TOPCUASettings form;
        Show(form);
        // No TMakerScope is in place in this test, so the real library makes the certificate. That
        // is why the wait below allows 120 seconds.
        CreateCertificate(form, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Creating() && form.isEnabled(); }, 120000));
        EXPECT_TRUE(Messages.Shown.empty());
        OPCUASettingsDialogType(OPCUASettingsDialogEdit(form, "OPCUATCPPortEdit"), std::to_string(port));
        OPCUASettingsDialogBox(form, "AcceptAllCeritificatesCheckBox").click();
        // Does by hand what OK does through EditOPCUASettings. The entry has to hold the new port
        // before the server is started below.
        Entry().Assign(form.Server());
    }
    const std::filesystem::path root = GetOPCUACertificatesRoot();
    EXPECT_EQ(root, std::filesystem::path(GetAppDataPath()) / "PKI" / "opcua");
    EXPECT_TRUE(std::filesystem::exists(root / "own" / "certs" / "certificate.pem"));
    EXPECT_TRUE(std::filesystem::exists(root / "own" / "private" / "private_key.pem"));

    AppState().StartSequence(false);
    // Asserted and not just expected, since without a started server the client's connection would
    // say nothing about the certificate.
    ASSERT_TRUE(Run.Capture->Has("Поток OPC UA успешно запущен"));
    TUaClient client;
    const nlohmann::json connected = client.Call({{"op", "connect"},
                                                  {"url", "opc.tcp://127.0.0.1:" + std::to_string(port)},
                                                  {"policy", "Basic256Sha256"},
                                                  {"mode", "SignAndEncrypt"},
                                                  {"pki", MakeTempDir("clientpki")}});
    EXPECT_TRUE(connected["ok"]) << connected.dump();
}

}  // namespace orvik::test
