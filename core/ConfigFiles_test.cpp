/*
 * Saves, loads, exports and imports configurations through real files in a temporary folder and
 * checks the results in the files, the log, the message boxes and the objects loaded. Most tests
 * fill the fixture's Config with BuildSample or write XML by hand, run SaveConfig or LoadConfig,
 * and then read the file again on their own. TFileTestDevice is registered as the creator for
 * dtModbus, so "modbus" elements in the hand-written files load as that class, while "spt961" has
 * no creator here and stands for an unknown type. The fixture replaces process-wide state
 * (settings, dispatcher, message box hook, current configuration, default account) in SetUp and
 * puts it back or empties it in TearDown. The last tests start child processes, and one runs this
 * same executable as a saver that gets killed.
 */
#include "core/ConfigFiles.h"

#include <fmt/printf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "channels/ComPort.h"
#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/DeviceImportCSVUnit.h"
#include "core/NameRules.h"
#include "core/SettingsUnit.h"
#include "core/SimplePollDevice.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"
#include "foundation/OSUnit.h"
#include "foundation/ScopeGuard.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {

// A polled device that saves and loads its groups and tags (as drivers do), standing in as "modbus".
class TFileTestDevice : public TSimplePollDevice {
public:
    // Number of SaveSettings calls under way now. The counters are static because they must cover
    // the devices of two saves running in different threads.
    static inline std::atomic<int> Saving{0};
    // Highest value Saving has reached since a test last set this to 0.
    static inline std::atomic<int> MostSaving{0};
    // Set, each save of a device takes at least 20 ms, which gives a second save time to overlap
    // it if nothing keeps them apart.
    static inline std::atomic<bool> SlowSave{false};
    // Set, each load logs where it starts and ends, as drivers log while they read.
    static inline std::atomic<bool> LogLoads{false};

    // The copy goes through Init before Assign, as the devices made by hand in these tests go
    // through Init before their names and tags are set.
    std::unique_ptr<TDevice> CloneSelf() const override {
        auto copy = std::make_unique<TFileTestDevice>();
        copy->Init();
        copy->Assign(*this);
        return copy;
    }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSimpleTag>(); }
    std::unique_ptr<TBlock> CreateBlock() override { return std::make_unique<TBlock>(); }
    void GetDeviceID(TVariant& value) override { value = TVariant(1); }
    void SaveSettings(INode& writer) override {
        // Records how many saves run at once.
        const int now = ++Saving;
        // Raises the maximum without a lock. When another thread gets in first,
        // compare_exchange_weak reloads most and the condition is tried again: with now 2 and a
        // stored 1 the 2 is written, but if a 3 arrived meanwhile, 2 > 3 is false and the loop
        // ends with the 3 kept.
        int most = MostSaving.load();
        while (now > most && !MostSaving.compare_exchange_weak(most, now)) {
        }
        // The pause lies between the increment and the decrement, so it lengthens the very span in
        // which an overlap is counted.
        if (SlowSave) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        TSimplePollDevice::SaveSettings(writer);
        --Saving;
    }

    // The start line takes the name from the element because the device has not read its own yet.
    // When the base load throws, the end line is not reached, so a device that fails leaves only
    // its "начало" line; the many-devices test counts on this.
    void LoadSettings(const TXmlNode& node) override {
        if (LogLoads) SaveAppLog(std::string("начало ") + node.attribute("name").value());
        TSimplePollDevice::LoadSettings(node);
        if (LogLoads) SaveAppLog("конец " + GetName());
    }

    // Adds a tag, creating its group on first use, and returns it for further setting; the device
    // keeps both objects, so the caller must not delete the tag. An empty groupName gives a group
    // with an empty name, which the nameless-group test needs.
    TTag* MakeTag(const std::string& name, const std::string& groupName, std::uint16_t type) {
        TGroup* group = FGroups->FindGroup(groupName);
        if (!group) {
            group = new TGroup(true);
            group->SetName(groupName);
            FGroups->Add(group);
        }
        auto* tag = new TSimpleTag();
        tag->SetName(name);
        tag->SetGroup(group);
        tag->SetVarType(type);
        // A name put together from the device's name as it is now. Renaming the device, group or
        // tag later leaves it stale until UpdateTagsNames is called, as the test of names at the
        // bound does after its renames.
        tag->SetFullName(GetFullName() + "." + groupName + "." + name);
        AddTag(tag);
        return tag;
    }

protected:
    // The type is set after the base's own initialisation, so this value is the one that stands.
    void SpecificInit() override {
        TSimplePollDevice::SpecificInit();
        FDeviceType = dtModbus;
    }
    // The exchange with a real device is stubbed: no request is prepared, and a block's data
    // counts as good whatever the bytes are.
    bool ProcessCheckSecondChannelData(int) override { return true; }
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}
    void PrepareWriteTask(TChannelTask*, TBlock*, int) override {}
    std::uint16_t ProcessBlockData(TBlock*, std::span<const std::uint8_t>) override {
        return OPC_QUALITY_GOOD;
    }
};

// One serial channel, one device folder and one device on the channel with three tags.
TFileTestDevice* BuildSample(TConfiguration& config, int devices = 1, int tagsPerDevice = 3) {
    // Returns the first device, or null when devices is 0. The configuration owns it, so the
    // pointer ends with the next Clear or LoadConfig. Names run "Котёл", "Котёл 1", "Котёл 2", and
    // the tags of each device are T1, T2 and so on, in the group "Вход".
    auto channel = std::make_unique<TSerialChannel>();
    channel->SetName("Линия 1");
    channel->SetPortName("/dev/ttyS3");
    // The plain pointer is taken before the move, since the unique_ptr is empty afterwards and
    // each device still has to be bound to this channel. The folder below is handled in the same
    // way.
    TChannel* line = channel.get();
    config.GetChannels().Add(std::move(channel));
    auto folder = std::make_unique<TDeviceGroup>();
    folder->SetName("Цех");
    TDeviceGroup* owner = folder.get();
    config.GetGroupsList().Add(std::move(folder));
    TFileTestDevice* first = nullptr;
    for (int d = 0; d < devices; ++d) {
        auto device = std::make_unique<TFileTestDevice>();
        device->Init();
        device->SetName(d == 0 ? "Котёл" : "Котёл " + std::to_string(d));
        device->SetOwner(owner);
        device->SetChannel(0, line);
        for (int t = 0; t < tagsPerDevice; ++t) {
            // Every third tag, beginning with T2, is a varDouble and the others are varWord: with
            // the default three tags that is word, double, word. The file so holds more than one
            // type.
            TTag* tag =
                device->MakeTag("T" + std::to_string(t + 1), "Вход", t % 3 == 1 ? varDouble : varWord);
            // Quotes and angle brackets have to be escaped in an attribute, so this text shows
            // whether escaping survives the round trip.
            if (t == 0) tag->SetDescription("Давление \"P1\" <подача>");
        }
        if (!first) first = device.get();
        config.GetDevices().Add(std::move(device));
    }
    // Run after owners, groups and tags are all in place, since a full name is built from the
    // whole path, for example "Цех.Котёл.Вход.T1".
    config.GetDevices().UpdateTagsNames();
    return first;
}

// Names of the child elements in document order, repeats included. Text nodes are left out, so the
// result can be compared with a plain list of sections.
std::vector<std::string> ChildNames(const TXmlNode& node) {
    std::vector<std::string> names;
    for (const TXmlNode child : node.children())
        if (child.type() == pugi::node_element) names.emplace_back(child.name());
    return names;
}

// Permission bits only, without the file type. A file that cannot be examined gives 0, so a
// missing file fails a comparison with 0600 instead of passing unnoticed.
unsigned FileMode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Gives each test its own configuration, folder, log capture and list of boxes. The device counts
// in the tests are one higher than the file's own devices, because the system information device
// stands at index 0 of the list, and it remains there after a failed load.
class ConfigFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        SetIsService(false);
        // Enciphered password fields differ on every save (fresh GUIDs inside); the sample has none.
        FDefaultAccount = OPCUADefaultAccount();
        // Changed only after the copy above was taken, so TearDown can restore the original login.
        OPCUADefaultAccount().Login.clear();
        // The creator registered before is kept, because the registry outlives the test and
        // TearDown has to hand it back.
        FPreviousCreator =
            RegisterDeviceCreator(dtModbus, [] { return std::make_unique<TFileTestDevice>(); });
        SetMainDispatcher(&Dispatcher);
        // The boxes are collected under Lock because a load does its work on threads of its own,
        // and a message may come from one of them.
        SetMessageBoxHook([this](const std::string& text, const std::string&, TMessageBoxIcon) {
            std::lock_guard g(Lock);
            Boxes.push_back(text);
        });
        SetConfiguration(&Config);
        Config.Clear();
        Dir = test::MakeTempDir("cfg");
    }
    // Everything set here is process-wide. The box hook holds this fixture's address and the
    // progress hooks of the tests refer to local variables that are already gone, so both must be
    // removed before anything else can call them. A stop request left standing would end the loads
    // of the next test, and so it is cleared too.
    void TearDown() override {
        TFileTestDevice::LogLoads = false;
        ClearStopRequest();
        SetConfiguration(nullptr);
        SetMessageBoxHook(nullptr);
        SetMainDispatcher(nullptr);
        ProgressHooks() = TProgressHooks{};
        RegisterDeviceCreator(dtModbus, std::move(FPreviousCreator));
        SetIsService(false);
        OPCUADefaultAccount() = FDefaultAccount;
    }
    std::string Path(const std::string& name) const { return Dir + "/" + name; }
    // Positions of the lines holding each part, in the order given; -1 for a missing one.
    std::vector<long> Positions(const std::vector<std::string>& parts) const {
        // One snapshot of the log serves all parts, and each search starts from its top, so the
        // result is the first line holding the part: a match in the third line gives 2. Comparing
        // the numbers shows the order in which the lines were written.
        const auto lines = Log.Records();
        std::vector<long> out;
        for (const std::string& part : parts) {
            auto it = std::find_if(lines.begin(), lines.end(),
                                   [&](const auto& l) { return l.Text.find(part) != std::string::npos; });
            out.push_back(it == lines.end() ? -1 : static_cast<long>(it - lines.begin()));
        }
        return out;
    }
    // Hands over the boxes gathered so far and leaves the list empty, so each call tells only of
    // what was shown since the one before.
    std::vector<std::string> TakeBoxes() {
        std::lock_guard g(Lock);
        return std::exchange(Boxes, {});
    }

    // Must stay ahead of Log, which is bound to this object's capture while the members are built
    // in the order they are declared.
    test::TLogCaptureScope LogScope;
    test::TLogCapture& Log = LogScope.Capture();
    // Declared ahead of Config, and therefore destroyed after it.
    TPlainDispatcher Dispatcher;
    TConfiguration Config;
    std::string Dir;
    // Guards Boxes.
    std::mutex Lock;
    std::vector<std::string> Boxes;

private:
    TDeviceCreator FPreviousCreator;
    TOPCUADefaultAccount FDefaultAccount;
};

// The basic round trip: save, load, save again and compare the bytes, then look at the structure
// of the file itself.
TEST_F(ConfigFilesTest, SaveLoadSaveGivesTheSameFileWithSectionsInOrder) {
    BuildSample(Config);
    const std::string first = Path("a.cfx"), second = Path("b.cfx");
    ASSERT_TRUE(Config.SaveConfig(first));
    EXPECT_EQ(Config.GetConfigPath(), first);

    // A default id belongs to no thread, so it also serves as the mark that the hook has not run.
    std::thread::id hookThread;
    bool loadedLineFirst = false;
    Config.SetOnLoaded([&] {
        hookThread = std::this_thread::get_id();
        // Looked up inside the hook, because only there can it be seen that the "loaded" line was
        // already in the log when the hook was called.
        loadedLineFirst = Log.Count(ConfigFilesTexts::Loaded) == 1;
    });
    ASSERT_TRUE(Config.LoadConfig(first));
    EXPECT_TRUE(Config.GetLoaded());
    EXPECT_EQ(Config.GetConfigPath(), first);
    EXPECT_TRUE(loadedLineFirst);
    EXPECT_NE(hookThread, std::thread::id());
    EXPECT_NE(hookThread, std::this_thread::get_id());  // the loader's own thread

    ASSERT_EQ(Config.GetDevices().GetCount(), 2u);
    EXPECT_EQ(Config.GetDevices().GetDevice(0), Config.GetSysInfoDevice());
    TDevice* device = Config.GetDevices().GetDevice(1);
    EXPECT_EQ(device->GetName(), "Котёл");
    EXPECT_EQ(device->GetTags().GetCount(), 3u);
    // Compares pointers: the loaded device must refer to the channel object in the configuration's
    // list, not to one of the same name elsewhere.
    EXPECT_EQ(device->GetChannel(0), Config.GetChannels().GetChannel(0));
    ASSERT_NE(device->GetOwner(), nullptr);
    EXPECT_EQ(device->GetOwner()->GetFullName(), "Цех");
    EXPECT_EQ(device->GetTags().GetItem(0)->GetDescription(), "Давление \"P1\" <подача>");

    ASSERT_TRUE(Config.SaveConfig(second));
    // Byte for byte. This holds only while nothing in the configuration is enciphered afresh on
    // each save, which is why SetUp clears the default account's login.
    EXPECT_EQ(test::ReadFile(first), test::ReadFile(second));

    TXmlDocument doc;
    LoadXmlDocument(doc, second);
    const TXmlNode root = doc.document_element();
    EXPECT_STREQ(root.name(), "root");
    // Sections appear in this order even when they have nothing in them; the sample has no brokers
    // and no remote servers.
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"channels", "mqttbrokers", "opcua", "opcdaservers",
                                                          "opcuaservers", "groups", "devices"}));
    EXPECT_TRUE(root.child("opcua").attribute("idents"));
    EXPECT_FALSE(root.attribute("password") || root.attribute("passwordhash"));
}

// Covers the whole life of a protected file: the password is held in another form, the file shows
// neither the password nor readable XML, a load leaves the configuration locked, and damage is
// refused.
TEST_F(ConfigFilesTest, PasswordFileIsEncipheredHashedAndLoadsLocked) {
    const std::string password = "Пароль-заводской-7";
    BuildSample(Config);
    Config.SetPassword(password);
    Config.SetCrypted(true);
    Config.SetConfigProtected(true);
    // Even in memory the getter does not give back the text that was set.
    EXPECT_NE(Config.GetPassword(), password);
    const std::string path = Path("secret.cfx");
    ASSERT_TRUE(Config.SaveConfig(path));

    const std::string data = test::ReadFile(path);
    EXPECT_EQ(data.find(password), std::string::npos);
    EXPECT_EQ(data.find("<root"), std::string::npos);
    EXPECT_EQ(FileMode(path), 0600u);

    ASSERT_TRUE(Config.LoadConfig(path));
    // The loader first reads the file as plain XML, then logs that it may be enciphered, and only
    // then deciphers it. The four positions must rise in that order.
    const auto at = Positions({"Загрузка конфигурации из файла: " + path, ConfigFilesTexts::MaybeEncrypted,
                               "Расшифровка файла: " + path, ConfigFilesTexts::Loaded});
    // A missing line gives -1. Requiring the first position to be at least 0 and each later one to
    // be greater rules that out for all four.
    EXPECT_TRUE(at[0] >= 0 && at[0] < at[1] && at[1] < at[2] && at[2] < at[3])
        << ::testing::PrintToString(at);
    EXPECT_TRUE(Config.GetLocked());
    EXPECT_TRUE(Config.GetCrypted());
    EXPECT_TRUE(Config.GetConfigProtected());
    EXPECT_TRUE(Config.CheckPassword(password));
    // Differs from the password only in the case of its first letter.
    EXPECT_FALSE(Config.CheckPassword("пароль-заводской-7"));
    EXPECT_EQ(Config.GetDevices().GetCount(), 2u);
    // The "may be enciphered" text is a log line only; a load that succeeds in the end shows no
    // box.
    EXPECT_TRUE(TakeBoxes().empty());

    // One flipped byte: the digest no longer matches and nothing of the file is kept.
    std::string damaged = data;
    // Turns one bit in the middle of the file, keeping its length.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
    test::WriteFile(path, damaged);
    EXPECT_FALSE(Config.LoadConfig(path));
    EXPECT_EQ(Log.Count("Не удалось открыть конфигурацию. Ошибка: "), 1u);
    EXPECT_FALSE(Config.GetLoaded());
    EXPECT_EQ(Config.GetConfigPath(), "");
    // The devices and channels of the earlier successful load must be gone as well, with only the
    // system device left.
    EXPECT_EQ(Config.GetDevices().GetCount(), 1u);
    EXPECT_EQ(Config.GetChannels().GetCount(), 0u);
    EXPECT_FALSE(Config.HasPassword());
    const auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The box, the kept error message and the log line carry the same failure, and it is shown
    // once.
    EXPECT_EQ(boxes[0], Config.GetErrorMessage());
    EXPECT_EQ(boxes[0].rfind("Не удалось открыть конфигурацию. Ошибка: ", 0), 0u);
}

// Starts from a file holding the password in the clear. Loading it must give a locked, protected
// configuration, and saving it must replace the clear text with a hash inside an enciphered file.
TEST_F(ConfigFilesTest, ClearPasswordOfAnOldFileIsReadAndNeverWrittenAgain) {
    const std::string path = Path("old.cfx");
    test::WriteFile(path,
                    "<root password=\"старый пароль\" blocked=\"true\"><channels>"
                    "<channel type=\"serial\" name=\"Линия\"/></channels></root>");
    ASSERT_TRUE(Config.LoadConfig(path));
    EXPECT_TRUE(Config.GetLocked());
    EXPECT_TRUE(Config.GetCrypted());
    // Comes from the "blocked" attribute of the root, while the lock and the encipherment come
    // with the password.
    EXPECT_TRUE(Config.GetConfigProtected());
    EXPECT_TRUE(Config.CheckPassword("старый пароль"));
    EXPECT_EQ(Config.GetChannels().GetCount(), 1u);

    ASSERT_TRUE(Config.SaveConfig(path));
    EXPECT_EQ(test::ReadFile(path).find("старый"), std::string::npos);
    // The saved file is deciphered here directly, with the pair the configuration used, so the
    // attributes are seen as written and not as the loader interprets them.
    const TCipherKey key = GetConfigCipherKey();
    const auto doc = Decrypt(path, key.First, key.Second);
    ASSERT_TRUE(doc);
    const TXmlNode root = doc->child("root");
    EXPECT_FALSE(root.attribute("password"));
    EXPECT_EQ(std::string(root.attribute("passwordhash").value()).rfind("pbkdf2-sha256$", 0), 0u);
    // The hash was made from the clear text that was read, so the user's old password still opens
    // the file.
    EXPECT_TRUE(CheckPasswordHash("старый пароль", root.attribute("passwordhash").value()));
}

TEST_F(ConfigFilesTest, TheCipherKeyPairOfTheSettingsFileReadsAndWritesEncipheredFiles) {
    // An installation's own pair, taken from settings.xml at start.
    test::WriteFile(GetSettingsFilePath(),
                    "<root><configcipherkey>1234ABCD 0BADF00D</configcipherkey></root>");
    LoadAppSettings({});
    // The setting is two hexadecimal numbers parted by a blank, read in that order into First and
    // Second.
    EXPECT_EQ(GetConfigCipherKey(), (TCipherKey{0x1234ABCD, 0x0BADF00D}));
    BuildSample(Config);
    Config.SetPassword("p");
    Config.SetCrypted(true);
    const std::string path = Path("own-pair.cfx");
    ASSERT_TRUE(Config.SaveConfig(path));
    ASSERT_TRUE(Config.LoadConfig(path));
    EXPECT_EQ(Config.GetDevices().GetCount(), 2u);

    // The built-in pair cannot read it; a bad key text keeps the pair held.
    AppSettings().Reset();
    // Reset drops the pair that was read, so the file written under it can no longer be
    // deciphered.
    EXPECT_EQ(GetConfigCipherKey(), DefaultConfigCipherKey());
    EXPECT_FALSE(Config.LoadConfig(path));
    // One number instead of two is not a pair, so the one in use stays as it is.
    test::WriteFile(GetSettingsFilePath(), "<root><configcipherkey>1234ABCD</configcipherkey></root>");
    LoadAppSettings({});
    EXPECT_EQ(GetConfigCipherKey(), DefaultConfigCipherKey());
    // Drops the box of the refused load above, which is expected here.
    TakeBoxes();
    // The settings belong to the process and would otherwise reach later tests.
    AppSettings().Reset();
}

TEST(ConfigPasswordHash, SaltedAndCheckedOnlyAgainstItsOwnForm) {
    const std::string a = MakePasswordHash("p"), b = MakePasswordHash("p");
    EXPECT_NE(a, b);  // fresh salt each time
    EXPECT_TRUE(CheckPasswordHash("p", a));
    EXPECT_EQ(MakePasswordHash(""), "");
    // Each stored form is wrong in its own way: empty, the bare password, a hash one byte short,
    // another scheme, an iteration count too large for 32 bits, and an iteration count that is not
    // a number. All must give false rather than throw.
    for (const std::string& stored :
         {std::string(), std::string("p"), a.substr(0, a.size() - 2), std::string("md5$1$00$00"),
          std::string("pbkdf2-sha256$99999999999$00$") + std::string(64, '0'),
          std::string("pbkdf2-sha256$x$00$00")})
        EXPECT_FALSE(CheckPasswordHash("p", stored)) << stored;
}

// A step is taken for every tag, on the loader's threads: every step reaches the main thread, in a
// few calls rather than one blocking call each.
TEST_F(ConfigFilesTest, ProgressStepsOfALargeFileReachTheMainThreadTogether) {
    // Counts the calls that cross to the main thread. The counter is atomic because Send is called
    // from the loader's threads.
    struct TCountingDispatcher : TPlainDispatcher {
        bool Send(std::function<void()> call) override {
            ++Sends;
            return TPlainDispatcher::Send(std::move(call));
        }
        std::atomic<int> Sends{0};
    } dispatcher;
    BuildSample(Config, 40, 50);
    const std::string path = Path("large.cfx");
    ASSERT_TRUE(Config.SaveConfig(path));
    // Installed after the save, so only the calls of the load are counted.
    SetMainDispatcher(&dispatcher);
    int steps = 0, stepsOffMain = 0;  // touched on the main thread only
    ProgressHooks().ProgressNextStep = [&] {
        ++steps;
        if (!dispatcher.IsMainThread()) ++stepsOffMain;
    };
    ASSERT_TRUE(Config.LoadConfig(path));
    // System tags take steps too, so the expected number is summed from the loaded devices instead
    // of being taken as 40 × 50 = 2000.
    std::size_t tags = 0;
    for (TDevice* device : Config.GetDevices())
        tags += device->GetTags().GetCount() + device->GetSystemTags().GetCount();
    EXPECT_EQ(steps, static_cast<int>(tags));
    EXPECT_EQ(stepsOffMain, 0);
    // With at least 2000 steps the bound is 200 or more calls. One call for each step would exceed
    // it ten times over.
    EXPECT_LT(dispatcher.Sends.load(), steps / 10);
    // The counting dispatcher is a local variable, so the fixture's own is put back before it goes
    // out of scope.
    SetMainDispatcher(&Dispatcher);
}

// The ending of the name selects the form: ".json" gives the export and ".xml" a plain XML copy.
// Neither becomes the configuration's own file, so the path stays with the ".cfx".
TEST_F(ConfigFilesTest, JsonExportKeepsEmptyStringsAndIntegersAndLeavesThePath) {
    BuildSample(Config);
    const std::string file = Path("a.cfx");
    ASSERT_TRUE(Config.SaveConfig(file));
    const std::string json = Path("export.json"), other = Path("export.xml");
    ASSERT_TRUE(Config.SaveConfig(json));
    EXPECT_EQ(Config.GetConfigPath(), file);
    // Starts at a value that cannot pass for success. With -e, jq exits with 0 only when its last
    // result is neither false nor null, so the status carries the answer.
    int status = -1;
    test::RunCommand("jq -e '.channels and .devices' '" + json + "' >/dev/null", &status);
    EXPECT_EQ(status, 0);
    // Index 1 is the sample device, as the system device comes first. An empty description must be
    // present as "" and not left out.
    test::RunCommand(
        "jq -e '(.opcua | type) == \"array\" and .devices[1].description == \"\" and "
        ".devices[1].name == \"Котёл\" and (.devices[1].tags | length) == 3' '" +
            json + "' >/dev/null",
        &status);
    EXPECT_EQ(status, 0);
    const std::string text = test::ReadFile(json);
    // Integers must be written without a fraction; the next check would find a 3 that had turned
    // into 3.0.
    EXPECT_NE(text.find("\"trycount\": 3,"), std::string::npos);
    EXPECT_EQ(text.find("3.0,"), std::string::npos);
    EXPECT_NE(text.find("Котёл"), std::string::npos);  // UTF-8 as it is, not escaped

    ASSERT_TRUE(Config.SaveConfig(other));
    EXPECT_EQ(Config.GetConfigPath(), file);
    TXmlDocument doc;
    EXPECT_NO_THROW(LoadXmlDocument(doc, other));
    EXPECT_TRUE(doc.child("root").child("devices"));
}

// Elements whose type has no creator must not be lost: they are logged, kept as they were read and
// written back between their old neighbours.
TEST_F(ConfigFilesTest, UnknownDeviceTypesAreLoggedKeptAndWrittenBackInPlace) {
    const std::string path = Path("mixed.cfx");
    // "Modbus" with a capital letter is not the key "modbus", so that device counts as unknown.
    // The second device names a folder that does not exist.
    test::WriteFile(path,
                    "<root><channels/><groups><group name=\"Цех\"/></groups><devices>"
                    "<device type=\"Modbus\" name=\"Заглавная\"><tags><tag name=\"x\"/></tags></device>"
                    "<device type=\"modbus\" name=\"A\" owner=\"Нет такой\"/>"
                    "<device type=\"spt961\" name=\"Тепловычислитель\" id=\"7\"><groups/></device>"
                    "<device type=\"modbus\" name=\"B\" owner=\"Цех\"/>"
                    "</devices></root>");
    ASSERT_TRUE(Config.LoadConfig(path));
    EXPECT_EQ(Log.Count(std::string(ConfigFilesTexts::UnknownDeviceType) + "Modbus"), 1u);
    EXPECT_EQ(Log.Count(std::string(ConfigFilesTexts::UnknownDeviceType) + "spt961"), 1u);
    // The system device, "A" and "B"; the two unknown elements are not devices.
    ASSERT_EQ(Config.GetDevices().GetCount(), 3u);
    EXPECT_EQ(Config.GetDevices().GetDevice(1)->GetName(), "A");
    // An owner that cannot be found leaves the device without a folder, but the device itself
    // still loads.
    EXPECT_EQ(Config.GetDevices().GetDevice(1)->GetOwner(), nullptr);
    EXPECT_EQ(Config.GetDevices().GetDevice(2)->GetName(), "B");
    EXPECT_NE(Config.GetDevices().GetDevice(2)->GetOwner(), nullptr);
    // No "opcua" section: identifiers not kept, one default server entry.
    EXPECT_FALSE(Config.GetOPCUAIdentsSaved());
    EXPECT_EQ(Config.GetOPCUAServers().GetCount(), 1u);

    const std::string saved = Path("saved.cfx");
    ASSERT_TRUE(Config.SaveConfig(saved));
    TXmlDocument doc;
    LoadXmlDocument(doc, saved);
    std::vector<std::string> names;
    // The system device is written without a name, so its type is taken to keep it visible in the
    // order.
    for (const TXmlNode device : doc.child("root").child("devices").children("device"))
        names.emplace_back(device.attribute(device.attribute("name") ? "name" : "type").value());
    EXPECT_EQ(names, (std::vector<std::string>{TSystemInfoDevice::TypeKey, "Заглавная", "A",
                                               "Тепловычислитель", "B"}));
    const TXmlNode kept = doc.child("root").child("devices").find_child_by_attribute("type", "spt961");
    EXPECT_STREQ(kept.attribute("id").value(), "7");
    EXPECT_TRUE(kept.child("groups"));
}

// The log line is written in both modes, but a box only where there is a desktop, since nobody
// would close it in a service.
TEST_F(ConfigFilesTest, MissingFileIsLoggedAndShownOnlyOnTheDesktop) {
    struct Case {
        bool service;
        std::size_t boxes;
    };
    for (const Case c : {Case{false, 1}, Case{true, 0}}) {
        SetIsService(c.service);
        // Each mode has its own path, so the line count of 1 cannot include the line of the other
        // case.
        const std::string path = Path(c.service ? "none-s.cfx" : "none-d.cfx");
        EXPECT_FALSE(Config.LoadConfig(path));
        const std::string text = "Файл \"" + path + "\" не существует";
        EXPECT_EQ(Log.Count(text), 1u);
        const auto boxes = TakeBoxes();
        EXPECT_EQ(boxes.size(), c.boxes);
        if (!boxes.empty()) {
            EXPECT_EQ(boxes[0], text);
        }
        EXPECT_FALSE(Config.GetLoaded());
        EXPECT_EQ(Config.GetDevices().GetCount(), 1u);
    }
}

TEST_F(ConfigFilesTest, ProgressStepsRunOnTheMainThread) {
    struct TCall {
        std::string What;
        std::string Text;
        std::int32_t Max;
        bool OnMain;
    };
    std::vector<TCall> calls;  // touched on the main thread only
    auto record = [&](std::string what, std::string text = {}, std::int32_t max = 0) {
        calls.push_back({std::move(what), std::move(text), max, Dispatcher.IsMainThread()});
    };
    // The order follows the fields of TProgressHooks: show, update, next step, close.
    ProgressHooks() = TProgressHooks{
        [&](const std::string& t, std::int32_t m) { record("show", t, m); },
        [&](const std::string& t, std::int32_t m) { record("update", t, m); },
        [&] { record("step"); },
        [&] { record("close"); },
    };
    BuildSample(Config);
    const std::string path = Path("p.cfx");
    ASSERT_TRUE(Config.SaveConfig(path));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().What, "show");
    EXPECT_EQ(calls.front().Text, ConfigFilesTexts::Saving);
    // The window's range is the number of tags of all devices, which the steps then run through.
    EXPECT_EQ(calls.front().Max, static_cast<std::int32_t>(Config.GetDevices().GetAllTagsCount()));
    EXPECT_EQ(calls.back().What, "close");
    // At least one step for each of the sample's three tags.
    EXPECT_GE(std::count_if(calls.begin(), calls.end(), [](const TCall& c) { return c.What == "step"; }), 3);
    EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const TCall& c) { return c.OnMain; }));

    calls.clear();
    ASSERT_TRUE(Config.LoadConfig(path));
    TXmlDocument doc;
    LoadXmlDocument(doc, path);
    // Counted in the file itself at any depth, so the maximum given to the window is checked
    // against an independent figure.
    const auto tagElements = static_cast<std::int32_t>(doc.select_nodes("//tag").size());
    // Stops the test before the indexed reads below could pass the end of the list.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].What, "show");
    EXPECT_EQ(calls[0].Text, ConfigFilesTexts::ReadingInit);
    EXPECT_EQ(calls[1].What, "update");
    EXPECT_EQ(calls[1].Text, ConfigFilesTexts::Reading);
    EXPECT_EQ(calls[1].Max, tagElements);
    EXPECT_EQ(calls.back().What, "close");
    EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const TCall& c) { return c.OnMain; }));

    // Without a dispatcher the steps are dropped and the load still works.
    calls.clear();
    // The calls are delivered through the dispatcher only; with none set they are dropped, and the
    // load must not wait for them.
    SetMainDispatcher(nullptr);
    EXPECT_TRUE(Config.LoadConfig(path));
    EXPECT_TRUE(calls.empty());
}

// A file without secrets follows the umask, while one holding a broker's or an account's password
// is readable by its owner alone, whatever mode the replaced file had.
TEST_F(ConfigFilesTest, FilesWithSecretsAreForTheOwnerOnly) {
    BuildSample(Config);
    const std::string plain = Path("plain.cfx");
    ASSERT_TRUE(Config.SaveConfig(plain));
    // The umask can only be read by setting it, so it is set to 0 and put back in the next call.
    // With a mask of 022 the expected mode below is 0660 & ~022 = 0640.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(FileMode(plain), 0660u & ~mask);

    struct Case {
        const char* name;
        std::function<void()> addSecret;
    };
    const std::vector<Case> cases = {
        {"broker.cfx",
         [&] {
             auto broker = std::make_unique<TMQTTBroker>();
             broker->FPassword = "mqtt-secret";
             Config.GetMQTTBrokers().AddBroker(std::move(broker));
         }},
        {"account.json", [&] { Config.GetOPCUAServers().GetItem(0)->AddAccount("operator", "ua-secret"); }},
    };
    for (const Case& c : cases) {
        // Each case starts empty, so a secret of an earlier one cannot be what brings on the
        // tighter mode.
        Config.Clear();
        BuildSample(Config);
        c.addSecret();
        const std::string path = Path(c.name);
        test::WriteFile(path, "old");  // the new file replaces it with its own mode
        ::chmod(path.c_str(), 0644);
        ASSERT_TRUE(Config.SaveConfig(path)) << c.name;
        EXPECT_EQ(FileMode(path), 0600u) << c.name;
        // Both passwords end in "-secret", so one search serves both: neither may stand readable
        // in its file, the JSON export included.
        EXPECT_EQ(test::ReadFile(path).find("-secret"), std::string::npos) << c.name;
    }
}

// A save that fails must leave three things as they were: the earlier file, the configuration's
// path and its readiness for another save.
TEST_F(ConfigFilesTest, FailedSaveKeepsThePreviousFileAndShowsItsErrorOnce) {
    BuildSample(Config);
    const std::string good = Path("good.cfx");
    ASSERT_TRUE(Config.SaveConfig(good));
    const std::string before = test::ReadFile(good);

    // A missing folder, and a folder that is a file (refused to root as well).
    test::WriteFile(Path("plain"), "x");
    std::size_t failures = 0;
    for (const std::string& failing : {Path("no-such-folder/x.cfx"), Path("plain/x.cfx")}) {
        EXPECT_FALSE(Config.SaveConfig(failing)) << failing;
        // The log is not emptied between the cases, so the expected count rises by one with each
        // failure.
        EXPECT_EQ(Log.Count("Не удалось сохранить конфигурацию! Ошибка: "), ++failures) << failing;
        EXPECT_EQ(TakeBoxes().size(), 1u) << failing;
        // The mark of a running operation has to be taken back on failure too.
        EXPECT_FALSE(Config.GetProcessingConfiguration());
        // The configuration's file is still the one saved last.
        EXPECT_EQ(Config.GetConfigPath(), good) << failing;
    }
    // Without a box the failure is still one line of the log.
    SetMessageBoxHook(nullptr);
    EXPECT_FALSE(Config.SaveConfig(Path("no-such-folder/x.cfx")));
    EXPECT_EQ(Log.Count("Не удалось сохранить конфигурацию! Ошибка: "), failures + 1);

    ASSERT_TRUE(Config.SaveConfig(good));
    EXPECT_TRUE(TakeBoxes().empty());
    // A successful save also clears the message of the failure before it.
    EXPECT_EQ(Config.GetErrorMessage(), "");
    EXPECT_EQ(test::ReadFile(good), before);
}

TEST_F(ConfigFilesTest, CsvWorkersRunTheDeviceExportAndImport) {
    TFileTestDevice* device = BuildSample(Config);
    int steps = 0;
    ProgressHooks().ProgressNextStep = [&] { ++steps; };
    // Without a device the export does nothing, and no empty file is left behind.
    Config.ExportToCSV(nullptr, Path("none.csv"));
    EXPECT_FALSE(std::filesystem::exists(Path("none.csv")));

    const std::string csv = Path("device.csv");
    Config.ExportToCSV(device, csv);
    // The work is done by a worker, but the call returns only when it has ended, so the mark is
    // already down here.
    EXPECT_FALSE(Config.GetProcessingConfiguration());
    EXPECT_GT(steps, 0);
    EXPECT_NE(test::ReadFile(csv).find("T3"), std::string::npos);

    // This device is outside the configuration and belongs to the test. The import is given only a
    // plain pointer, so the device must live until the call returns.
    auto fresh = std::make_unique<TFileTestDevice>();
    fresh->Init();
    Config.ImportFromCSV(fresh.get(), csv);
    EXPECT_FALSE(Config.GetProcessingConfiguration());
    // It began without tags or groups, so all three came from the CSV file.
    EXPECT_EQ(fresh->GetTags().GetCount(), 3u);
    Config.ImportFromCSV(nullptr, csv);  // nothing to import into
}

// Two threads save the same configuration at once. SaveSettings counts how many devices are being
// written at the same moment.
TEST_F(ConfigFilesTest, SavesFromTwoThreadsNeverOverlap) {
    BuildSample(Config, 3, 1);
    SetMainDispatcher(nullptr);  // neither thread is a main thread here
    TFileTestDevice::MostSaving = 0;
    // Each save has three devices at 20 ms or more, about 60 ms in all, so the two threads would
    // be sure to meet if the saves were not kept apart.
    TFileTestDevice::SlowSave = true;
    auto saver = [this](const std::string& name) {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(Config.SaveConfig(Path(name)));
    };
    // Separate files, so only the shared configuration can bring the threads together. Each thread
    // saves three times.
    std::thread a(saver, "a.json"), b(saver, "b.json");
    a.join();
    b.join();
    TFileTestDevice::SlowSave = false;
    // Exactly 1: a 0 would mean that no device had been counted, a 2 that two were written
    // together. It also shows that the devices of a single save are written one after another.
    EXPECT_EQ(TFileTestDevice::MostSaving.load(), 1);
}

TEST_F(ConfigFilesTest, RunnerLoadsThroughTheRegisteredHook) {
    BuildSample(Config);
    const std::string path = Path("run.cfx");
    ASSERT_TRUE(Config.SaveConfig(path));
    // The hook is process-wide, so the value found here is put back at the end.
    const auto previous = RunnerHooks().LoadConfig;
    RegisterConfigFiles();
    // Emptied, so the devices found afterwards must come from the load through the hook.
    Config.Clear();
    EXPECT_TRUE(RunnerHooks().LoadConfig(path));
    EXPECT_EQ(Config.GetDevices().GetCount(), 2u);
    // A failed load comes back through the hook as false, not as an exception.
    EXPECT_FALSE(RunnerHooks().LoadConfig(Path("missing.cfx")));
    RunnerHooks().LoadConfig = previous;
}

// With no loader registered, going on would mean running with an empty configuration unnoticed.
// The call must throw and log the same text.
TEST_F(ConfigFilesTest, LoadWithoutTheRegisteredHookFailsLoudly) {
    const auto previous = RunnerHooks().LoadConfig;
    RunnerHooks().LoadConfig = nullptr;
    try {
        LoadConfigThroughHook(Path("any.cfx"));
        // Reached only when nothing was thrown.
        ADD_FAILURE() << "the load went on without its hook";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), RunnerTexts::NoConfigLoader);
    }
    RunnerHooks().LoadConfig = previous;
    EXPECT_TRUE(Log.WaitFor(RunnerTexts::NoConfigLoader));
}

// ---- nothing lost, hostile files ----

std::string XmlOf(const TXmlNode& node) {
    // Copies the element into a document of its own, so its text does not depend on where it
    // stood. Two elements give the same text only when their attributes, the order of these and
    // the contents agree.
    TXmlDocument doc;
    doc.append_copy(node);
    return XmlDocumentText(doc);
}

// The full text of a refused load, the same in the log and in GetErrorMessage.
std::string OpenFailedLine(const std::string& reason) {
    return fmt::sprintf(ConfigFilesTexts::OpenFailed, reason);
}

// A device of the stand-in driver with one group and one tag whose attributes are given.
std::string TestDevice(const std::string& name, const std::string& tagAttributes = "") {
    // The attributes are put in as they are, so the caller must pass valid XML, such as
    // period="5".
    return "<device type=\"modbus\" name=\"" + name +
           "\"><groups><group name=\"G\"/></groups><tags>"
           "<tag name=\"T\" group=\"G\" " +
           tagAttributes + "/></tags></device>";
}

// The folder section is empty, so the devices of these files have no owner.
std::string DevicesFile(const std::string& devices) {
    return "<root><groups/><devices>" + devices + "</devices></root>";
}

// The system device is in the list too and gives "_System" as the first name.
std::vector<std::string> DeviceNames(const TConfiguration& config) {
    std::vector<std::string> names;
    for (const TDevice* device : config.GetDevices()) names.push_back(device->GetName());
    return names;
}

TEST_F(ConfigFilesTest, UnknownSectionsEmptyAttributesAndTextSurviveLoadAndSave) {
    const std::string extra =
        "<extra keep=\"me\" empty=\"\" last=\"z\">text<inner b=\"\" a=\"1\">deep text</inner></extra>";
    // Of a type without a creator, with an empty attribute and text beside a child element: the
    // parts most easily lost when an element is rebuilt instead of kept.
    const std::string device =
        "<device type=\"spt961\" name=\"Тепло\" note=\"\" id=\"7\">показания<groups/></device>";
    const std::string tail = "<tail c=\"3\" a=\"\"/>";
    const std::string path = Path("keep.cfx");
    test::WriteFile(path, "<root>" + extra + "<channels/><groups/><devices>" + TestDevice("A") + device +
                              TestDevice("B") + "</devices>" + tail + "</root>");
    ASSERT_TRUE(Config.LoadConfig(path));
    EXPECT_EQ(DeviceNames(Config), (std::vector<std::string>{"_System", "A", "B"}));

    const std::string saved = Path("kept.cfx");
    ASSERT_TRUE(Config.SaveConfig(saved));
    TXmlDocument source, doc;
    // The wrapper gives the three fragments the single root element that XML demands.
    LoadXmlText(source, "<x>" + extra + device + tail + "</x>");
    LoadXmlDocument(doc, saved);
    const TXmlNode root = doc.child("root");
    // In place, and each exactly as read: attributes in their order, empty ones and text included.
    EXPECT_EQ(ChildNames(root),
              (std::vector<std::string>{"extra", "channels", "mqttbrokers", "opcua", "opcdaservers",
                                        "opcuaservers", "groups", "devices", "tail"}));
    EXPECT_EQ(XmlOf(root.child("extra")), XmlOf(source.child("x").child("extra")));
    EXPECT_EQ(XmlOf(root.child("tail")), XmlOf(source.child("x").child("tail")));
    const TXmlNode devices = root.child("devices");
    EXPECT_EQ(XmlOf(devices.find_child_by_attribute("type", "spt961")),
              XmlOf(source.child("x").child("device")));
    std::vector<std::string> order;
    for (const TXmlNode d : devices.children("device")) order.emplace_back(d.attribute("name").value());
    // The system device is written first even though the source file had no element for it.
    EXPECT_EQ(order, (std::vector<std::string>{"", "A", "Тепло", "B"}));  // the hidden device has no name key

    // Loading and saving again changes nothing.
    ASSERT_TRUE(Config.LoadConfig(saved));
    // The first save may add sections the source lacked, so the fixed point is tested from the
    // second round on.
    const std::string again = Path("again.cfx");
    ASSERT_TRUE(Config.SaveConfig(again));
    EXPECT_EQ(test::ReadFile(again), test::ReadFile(saved));

    // The export carries the attributes and the text too.
    const std::string json = Path("keep.json");
    ASSERT_TRUE(Config.SaveConfig(json));
    int status = -1;
    // In the export, child elements become arrays, and text goes under "#text". Index 2 of the
    // devices is the kept element, after the system device and "A".
    test::RunCommand(
        "jq -e '.extra[0].keep == \"me\" and .extra[0].empty == \"\" and .extra[0][\"#text\"] == \"text\""
        " and .extra[0].inner[0][\"#text\"] == \"deep text\" and .devices[2].note == \"\"' '" +
            json + "' >/dev/null",
        &status);
    EXPECT_EQ(status, 0) << test::ReadFile(json);
}

TEST_F(ConfigFilesTest, ADeviceThatFailsToLoadIsNamedFromTheFileKeptAndTheOthersLoad) {
    // The failing device is freed before its line is written: the name comes from the file.
    const std::string bad = TestDevice("Сломанный", "period=\"1O\"");
    const std::string path = Path("bad.cfx");
    test::WriteFile(path, DevicesFile(TestDevice("A") + bad + TestDevice("B")));
    ASSERT_TRUE(Config.LoadConfig(path));
    // The line is made of the fixed text, the name and type from the file, and the reason given by
    // the conversion that failed.
    EXPECT_EQ(Log.CountLine(std::string(ConfigFilesTexts::DeviceReadError) +
                            " Сломанный (modbus): '1O' is not a valid integer value"),
              1u);
    EXPECT_EQ(DeviceNames(Config), (std::vector<std::string>{"_System", "A", "B"}));

    const std::string saved = Path("saved.cfx");
    ASSERT_TRUE(Config.SaveConfig(saved));
    TXmlDocument doc, source;
    LoadXmlDocument(doc, saved);
    LoadXmlText(source, bad);
    std::vector<std::string> order;
    for (const TXmlNode d : doc.child("root").child("devices").children("device"))
        order.emplace_back(d.attribute("name").value());
    EXPECT_EQ(order, (std::vector<std::string>{"", "A", "Сломанный", "B"}));
    // The refused element goes back with its bad value, so a user can correct it instead of losing
    // the device.
    EXPECT_EQ(XmlOf(doc.child("root").child("devices").find_child_by_attribute("name", "Сломанный")),
              XmlOf(source.document_element()));
}

// A file of many devices is read by several threads: the devices, the lines their loads write, the
// failures and the elements kept come out in the file's order all the same, load after load.
TEST_F(ConfigFilesTest, ManyDevicesLoadInFileOrderWithTheirLinesInFileOrder) {
    TFileTestDevice::LogLoads = true;
    std::string devices;
    // What is expected is built along with the file: the names that load, the lines logged and the
    // names written back. The last list starts with "" for the system device, which is saved
    // without a name.
    std::vector<std::string> loaded{"_System"}, lines, saved{""};
    for (int i = 1; i <= 40; ++i) {
        const std::string name = "D" + std::to_string(i);
        saved.push_back(name);
        // Hits 13, 26 and 39. No start line is expected for them, since no device is made for an
        // unknown type.
        if (i % 13 == 0) {  // a kind this build does not have
            devices += "<device type=\"spt961\" name=\"" + name + "\"/>";
            lines.push_back(std::string(ConfigFilesTexts::UnknownDeviceType) + "spt961");
            continue;
        }
        lines.push_back("начало " + name);
        // Hits 7, 14, 21, 28 and 35, none of which is also a multiple of 13. Of the 40 devices 32
        // load, and all 40 must be in the saved file.
        if (i % 7 == 0) {  // one that fails half-way
            devices += TestDevice(name, "period=\"1O\"");
            lines.push_back(std::string(ConfigFilesTexts::DeviceReadError) + " " + name +
                            " (modbus): '1O' is not a valid integer value");
            continue;
        }
        devices += TestDevice(name);
        lines.push_back("конец " + name);
        loaded.push_back(name);
    }
    const std::string path = Path("many.cfx");
    test::WriteFile(path, DevicesFile(devices));
    // Keeps only the lines a device's load gives rise to, leaving out those about the file as a
    // whole.
    const auto ours = [](const std::vector<std::string>& all) {
        std::vector<std::string> out;
        for (const std::string& line : all)
            if (line.starts_with("начало ") || line.starts_with("конец ") ||
                line.starts_with(ConfigFilesTexts::UnknownDeviceType) ||
                line.starts_with(ConfigFilesTexts::DeviceReadError))
                out.push_back(line);
        return out;
    };
    // The threads finish in a different order from run to run, so a wrong order might not show in
    // a single load.
    for (int round = 0; round < 5; ++round) {
        // Empties the capture, so that the lines taken after the load are of this round only.
        Log.Take();
        ASSERT_TRUE(Config.LoadConfig(path));
        EXPECT_EQ(DeviceNames(Config), loaded);
        EXPECT_EQ(ours(Log.Take()), lines) << "round " << round;
        const std::string out = Path("many.saved.cfx");
        ASSERT_TRUE(Config.SaveConfig(out));
        TXmlDocument doc;
        LoadXmlDocument(doc, out);
        std::vector<std::string> order;
        for (const TXmlNode d : doc.child("root").child("devices").children("device"))
            order.emplace_back(d.attribute("name").value());
        EXPECT_EQ(order, saved) << "round " << round;
    }
}

// A device name is copied into every tag's full name: up to the bound it loads; one byte over, the
// device is refused with a line that names it by its start and type, and the devices around it load.
TEST_F(ConfigFilesTest, ADeviceNameOverTheBoundIsRefusedAndNamedShortly) {
    // Two-byte letters after one ASCII one: the cut for the log must step back to a character's start.
    std::string longest;
    while (longest.size() < MaxDeviceNameBytes) longest += "Я";
    const std::string over = "z" + longest;
    const std::string path = Path("names.cfx");
    test::WriteFile(path,
                    DevicesFile(TestDevice("A") + TestDevice(longest) + TestDevice(over) + TestDevice("B")));
    ASSERT_TRUE(Config.LoadConfig(path));
    EXPECT_EQ(DeviceNames(Config), (std::vector<std::string>{"_System", "A", longest, "B"}));
    const std::string shown = NameForLog(over);
    // The shortened name must still begin with enough of the real one to be recognised.
    EXPECT_EQ(shown.rfind(over.substr(0, 32), 0), 0u) << shown;
    EXPECT_TRUE(IsValidUtf8(shown)) << shown;
    EXPECT_LT(shown.size(), 100u);
    EXPECT_EQ(Log.CountLine(std::string(ConfigFilesTexts::DeviceReadError) + " " + shown + " (modbus): " +
                            fmt::sprintf(DeviceTexts::NameTooLong, MaxDeviceNameBytes, over.size())),
              1u);
    // Not even a long part of the name may reach the log by way of another line.
    EXPECT_EQ(Log.Count(over.substr(0, 200)), 0u);
}

// Names at the bound, in two-byte letters as a user types them: a device, its group, its tag and its
// channel keep them through a save and a load, and the tag is found by its full name again.
TEST_F(ConfigFilesTest, NamesAtTheBoundAreSavedAndLoadedBack) {
    const auto atBound = [](const char* letter) {
        std::string name;
        while (name.size() < MaxNameBytes) name += letter;
        return name;
    };
    const std::string device = atBound("Ж"), group = atBound("Г"), tag = atBound("Т"), line = atBound("Л");
    // Each letter takes two bytes in UTF-8, so the loop meets the bound exactly only when it is
    // even.
    ASSERT_EQ(device.size(), MaxNameBytes);
    TFileTestDevice* sample = BuildSample(Config);
    sample->SetName(device);
    sample->GetGroups().FindGroup("Вход")->SetName(group);
    sample->GetTags().GetItem(0)->SetName(tag);
    Config.GetChannels().GetChannel(0)->SetName(line);
    // Needed after the renames: the lookup by full name goes by names built earlier from "Котёл",
    // "Вход" and "T1".
    Config.GetDevices().UpdateTagsNames();
    // The names every form and paste would take.
    EXPECT_EQ(NameRefusal(TNameKind::nkDevice, device), "");
    EXPECT_EQ(NameRefusal(TNameKind::nkGroup, group), "");
    EXPECT_EQ(NameRefusal(TNameKind::nkTag, tag), "");
    EXPECT_EQ(NameRefusal(TNameKind::nkChannel, line), "");
    const std::string full = "Цех." + device + "." + group + "." + tag;
    ASSERT_NE(sample->GetTags().FindTagByFullName(full), nullptr);
    const std::string path = Path("bound.cfx");
    ASSERT_TRUE(Config.SaveConfig(path));

    // Drops the originals, so the names compared below can only come from the file.
    Config.Clear();
    ASSERT_TRUE(Config.LoadConfig(path));
    EXPECT_EQ(DeviceNames(Config), (std::vector<std::string>{"_System", device}));
    TDevice* loaded = Config.GetDevices().GetDevice(1);
    ASSERT_NE(loaded->GetGroups().FindGroup(group), nullptr);
    EXPECT_NE(loaded->GetTags().FindTagByFullName(full), nullptr);
    EXPECT_EQ(loaded->GetTags().GetCount(), 3u);
    ASSERT_NE(loaded->GetChannel(0), nullptr);
    EXPECT_EQ(loaded->GetChannel(0)->GetName(), line);
    // A name at the bound must not be taken for one over it.
    EXPECT_EQ(Log.Count(ConfigFilesTexts::DeviceReadError), 0u);
}

// Empty and non-numeric texts in every numeric and Boolean key of a tag: the device is refused with
// the reason, the devices around it load.
TEST_F(ConfigFilesTest, BadNumbersInTagKeysFailOnlyTheirDevice) {
    struct Case {
        std::string Key;
        std::string Context;  // keys the key is read under
        bool Fails;           // the scale numbers read as 0 when they do not convert
    };
    const std::vector<Case> cases = {
        {"type", "", true},
        {"period", "", true},
        {"rperiod", "", true},
        {"access", "", true},
        {"unixtime", "", true},
        {"updchanges", "", true},
        {"pollonce", "", true},
        {"scale", "", true},
        {"bounds", "", true},
        {"inverse", "", true},
        {"publish", "", true},
        {"subscribe", "", true},
        {"mqtt_type", "", true},
        {"mqtt_string_type", "", true},
        {"mqtt_format", "", true},
        {"mqtt_subqos", "", true},
        {"mqtt_pubqos", "", true},
        {"mqtt_retain", "", true},
        {"mqtt_points", "", true},
        {"mqttautoconf", "", true},
        {"mqttnaming", "", true},
        {"opcuaident", "", true},
        {"limtype", "bounds=\"True\"", true},
        {"limsource", "bounds=\"True\"", true},
        {"boundstime", "bounds=\"True\"", true},
        {"minraw", "scale=\"True\"", false},
        {"maxeu", "scale=\"True\"", false},
        {"resmin", "bounds=\"True\" limsource=\"1\"", false},
    };
    int n = 0;
    // Tries 28 keys with two bad values each, 56 files in all, each holding one bad device between
    // two good ones.
    for (const Case& c : cases)
        for (const std::string value : {"", "x1"}) {
            // A new name for each file, so a line found in the growing log can only belong to this
            // one.
            const std::string name = "Bad" + std::to_string(++n);
            const std::string path = Path(name + ".cfx");
            test::WriteFile(path,
                            DevicesFile(TestDevice("A") +
                                        TestDevice(name, c.Context + " " + c.Key + "=\"" + value + "\"") +
                                        TestDevice("B")));
            // The load as a whole succeeds, whether or not the device in the middle is refused.
            ASSERT_TRUE(Config.LoadConfig(path)) << c.Key;
            // The Boolean keys fail with the same wording as the numeric ones.
            const std::string line = std::string(ConfigFilesTexts::DeviceReadError) + " " + name +
                                     " (modbus): '" + value + "' is not a valid integer value";
            EXPECT_EQ(Log.CountLine(line), c.Fails ? 1u : 0u) << c.Key << "=\"" << value << "\"";
            // The system device, "A" and "B" make 3; where the value is read as 0, the middle
            // device loads too and makes 4.
            EXPECT_EQ(Config.GetDevices().GetCount(), c.Fails ? 3u : 4u) << c.Key;
        }
}

// Each file is unreadable for a different reason, and each must be refused with exactly that
// reason, leaving the configuration empty and the good file unchanged.
TEST_F(ConfigFilesTest, HostileFilesAreRefusedWithTheirReasonAndTheGoodFileIsUntouched) {
    BuildSample(Config);
    const std::string good = Path("good.cfx");
    ASSERT_TRUE(Config.SaveConfig(good));
    const std::string goodBytes = test::ReadFile(good);

    const std::string deep = Path("deep.cfx");
    {
        // A hundred times the permitted nesting, deep enough to exhaust the stack of a reader that
        // recursed into each level.
        constexpr int levels = 100000;
        std::string text = "<root><devices>";
        for (int i = 0; i < levels; ++i) text += "<a>";
        for (int i = 0; i < levels; ++i) text += "</a>";
        test::WriteFile(deep, text + "</devices></root>");
    }
    const std::string fifo = Path("fifo.cfx");
    // Opening a FIFO for reading normally blocks until somebody writes to it, so the loader has to
    // notice the kind of file instead of waiting here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = Path("folder.cfx");
    std::filesystem::create_directory(folder);
    const std::string large = Path("large.cfx");
    // One byte over 1 MB. The tags take 6 + 7 = 13 bytes, so the padding brings the file to
    // exactly 1048577.
    const std::size_t largeSize = (1u << 20) + 1;
    test::WriteFile(large, "<root>" + std::string(largeSize - 13, ' ') + "</root>");
    const std::string loop = Path("loop.cfx");
    // Two links that point to each other, so following them never reaches a file.
    std::filesystem::create_symlink(Path("loop2.cfx"), loop);
    std::filesystem::create_symlink(loop, Path("loop2.cfx"));
    const std::string locked = Path("locked.cfx");
    // The contents are those of the good file, so only the mode stands in the way of reading it.
    test::WriteFile(locked, goodBytes);
    ::chmod(locked.c_str(), 0);
    const std::string empty = Path("empty.cfx");
    test::WriteFile(empty, "");
    const std::string broken = Path("broken.cfx");
    test::WriteFile(broken, "<root>\r\n<channels></root>");
    const std::string noRoot = Path("noroot.cfx");
    test::WriteFile(noRoot, "<config/>");
    const std::string binary = Path("binary.cfx");
    // The length is passed because the data holds a zero byte, at which a constructor taking only
    // the pointer would stop.
    test::WriteFile(binary, std::string("\x01\x9c\xff\x00garbage of no cipher\x02\x03", 25));

    // The limit comes from the application settings.
    test::WriteFile(GetSettingsFilePath(), "<root><maxconfigsize>1</maxconfigsize></root>");
    LoadAppSettings({});
    // The limit has been read by now, so the settings file is no longer needed.
    std::filesystem::remove(GetSettingsFilePath());
    ASSERT_EQ(AppSettings().MaxConfigSize.load(), 1);

    struct Case {
        std::string Path;
        std::string Reason;  // the text after "Ошибка: ", or its start for parser texts
        bool Skip = false;
    };
    const std::vector<Case> cases = {
        {deep, fmt::sprintf(ConfigFilesTexts::TooDeep, MaxConfigNesting)},
        {fifo, ConfigFilesTexts::IsFifo},
        {folder, ConfigFilesTexts::IsFolder},
        {"/dev/null", ConfigFilesTexts::IsDevice},
        {large, fmt::sprintf(ConfigFilesTexts::TooLarge, std::to_string(largeSize), 1)},
        {loop, std::string(ConfigFilesTexts::SymlinkLoop) + " (too many levels of symbolic links)"},
        // Root reads every file.
        {locked, std::string(ConfigFilesTexts::NoAccess) + " (permission denied)", ::geteuid() == 0},
        {empty, ConfigFilesTexts::EmptyFile},
        {broken, "ошибка XML в строке 2 (смещение 20): Start-end tags mismatch"},
        {noRoot, ConfigFilesTexts::NoRoot},
        {binary, ConfigFilesTexts::NotDecrypted},
    };
    // Gives the first refusal a loaded configuration to clear.
    ASSERT_TRUE(Config.LoadConfig(good));
    for (const Case& c : cases) {
        if (c.Skip) continue;
        EXPECT_FALSE(Config.LoadConfig(c.Path)) << c.Path;
        // The reasons all differ, so each line must stand in the log exactly once.
        EXPECT_EQ(Log.CountLine(OpenFailedLine(c.Reason)), 1u) << c.Path << "\n"
                                                               << ::testing::PrintToString(Log.Lines());
        EXPECT_EQ(Config.GetErrorMessage(), OpenFailedLine(c.Reason));
        // These paths do exist in one form or another, and must not be reported as missing.
        EXPECT_EQ(Log.Count("Файл \"" + c.Path + "\" не существует"), 0u) << c.Path;
        EXPECT_FALSE(Config.GetLoaded());
        EXPECT_EQ(Config.GetConfigPath(), "");
        EXPECT_EQ(Config.GetDevices().GetCount(), 1u);
        EXPECT_EQ(Config.GetChannels().GetCount(), 0u);
    }
    // Only the file that failed the digest is called damaged or of another key.
    EXPECT_EQ(Log.Count(ConfigFilesTexts::NotDecrypted), 1u);
    EXPECT_EQ(test::ReadFile(good), goodBytes);
    ::chmod(locked.c_str(), 0600);
}

// The parser writes into the text it parses (name ends, line breaks inside values): the line of a
// failure is still the one of the file as written, plain or enciphered.
TEST_F(ConfigFilesTest, AParseFailureNamesTheLineAndOffsetOfTheTextAsWritten) {
    const std::string broken = "<root\n a=\"x\ny\"\n>\r\n<channels\n b=\"1\"></root>";
    const std::string reason = "ошибка XML в строке 6 (смещение 37): Start-end tags mismatch";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(broken.data());
    // Enciphered under the pair in use, so it deciphers without error and fails only when its text
    // is parsed.
    const std::vector<std::uint8_t> enciphered =
        TCrypter(GetConfigCipherKey()).Encrypt(std::span(bytes, broken.size()));
    const struct {
        const char* Name;
        std::string Bytes;
    } forms[] = {
        {"plain.cfx", broken},
        {"enciphered.cfx", std::string(enciphered.begin(), enciphered.end())},
    };
    for (const auto& form : forms) {
        const std::string path = Path(form.Name);
        test::WriteFile(path, form.Bytes);
        EXPECT_FALSE(Config.LoadConfig(path)) << form.Name;
        EXPECT_EQ(Config.GetErrorMessage(), OpenFailedLine(reason)) << form.Name;
    }
}

TEST_F(ConfigFilesTest, TheSystemsWordsForARefusedFileFollowTheUsersLanguage) {
    // As in the windows, whose application object takes the locale from LANG=ru_RU.UTF-8 (LC_CTYPE
    // too: the C library gives its words in the character set of LC_CTYPE).
    struct TKept {
        int Category;
        std::string Name;
    };
    std::vector<TKept> kept;
    // Runs on every way out of the test, a failed assertion included, as the locale holds for the
    // whole process.
    const TScopeGuard back([&] {
        for (const TKept& k : kept) std::setlocale(k.Category, k.Name.c_str());
    });
    for (const int category : {LC_CTYPE, LC_MESSAGES}) {
        // Called with null, setlocale only reports the current name. It is copied into a string
        // because a later call may overwrite the C library's buffer, and stored before the change
        // so the guard can undo it.
        kept.push_back({category, std::setlocale(category, nullptr)});
        ASSERT_NE(std::setlocale(category, "ru_RU.UTF-8"), nullptr)
            << "the ru_RU.UTF-8 locale is not installed";
    }
    const std::string loop = Path("words-loop.cfx");
    std::filesystem::create_symlink(Path("words-loop2.cfx"), loop);
    std::filesystem::create_symlink(loop, Path("words-loop2.cfx"));
    const std::string locked = Path("words-locked.cfx");
    test::WriteFile(locked, "<root/>");
    ::chmod(locked.c_str(), 0);
    struct Case {
        std::string Path;
        std::string Reason;
        bool Skip = false;
    };
    for (const Case& c : std::vector<Case>{
             {loop,
              std::string(ConfigFilesTexts::SymlinkLoop) + " (слишком много уровней символьных ссылок)"},
             // Root reads every file.
             {locked, std::string(ConfigFilesTexts::NoAccess) + " (отказано в доступе)", ::geteuid() == 0},
         }) {
        if (c.Skip) continue;
        EXPECT_FALSE(Config.LoadConfig(c.Path)) << c.Path;
        EXPECT_EQ(Config.GetErrorMessage(), OpenFailedLine(c.Reason));
    }
}

TEST_F(ConfigFilesTest, NestingUpToTheLimitLoadsAndSavesInBothForms) {
    // One level inside the limit: "extra" and the 998 elements in it make 999 levels below the
    // root.
    const int levels = MaxConfigNesting - 1;
    std::string extra = "<extra>";
    for (int i = 0; i < levels - 1; ++i) extra += "<n a=\"\">";
    for (int i = 0; i < levels - 1; ++i) extra += "</n>";
    extra += "</extra>";
    const std::string path = Path("nested.cfx");
    test::WriteFile(path, "<root>" + extra + "</root>");
    ASSERT_TRUE(Config.LoadConfig(path));
    const std::string saved = Path("nested2.cfx");
    ASSERT_TRUE(Config.SaveConfig(saved));
    TXmlDocument doc, source;
    LoadXmlDocument(doc, saved);
    LoadXmlText(source, extra);
    EXPECT_EQ(XmlOf(doc.child("root").child("extra")), XmlOf(source.document_element()));
    EXPECT_TRUE(Config.SaveConfig(Path("nested.json")));

    // Far deeper documents are written and copied without recursion.
    TXmlDocument deep;
    TXmlNode node = deep.append_child("root");
    // Built directly in memory, so the loader's limit on nesting does not apply; what is tried
    // here is the copying and writing alone.
    for (int i = 0; i < 100000; ++i) node = node.append_child("a");
    node.text().set("end");
    TKeptElements kept;
    // Keeps a whole document whose top element is itself "root", and then writes it inside the
    // root of a new one.
    kept.Keep("root", deep.document_element(), 0);
    IConfigPtr xml = CreateXmlConfig();
    kept.SaveAt("root", 0, true, *xml->GetRootNode(), false);
    const std::string text = xml->GetAsText();
    EXPECT_NE(text.find("<a>end</a>"), std::string::npos);
    // Longer by exactly the one wrapping root element. Indentation would have added to each of the
    // 100000 levels now standing one deeper, so the sizes would not agree.
    EXPECT_EQ(text.size(), XmlDocumentText(deep).size() + std::string("<root>\r\n</root>\r\n").size());
}

TEST_F(ConfigFilesTest, DuplicateDeviceAndChannelNamesAreLoggedAndStillLoaded) {
    const std::string path = Path("dup.cfx");
    // The first two channel names differ only in the case of a letter and count as the same name.
    // Device "A" occurs three times.
    test::WriteFile(
        path,
        "<root><channels><channel type=\"serial\" name=\"Линия\"/><channel type=\"serial\" name=\"линия\"/>"
        "<channel type=\"serial\" name=\"Другая\"/></channels><groups/><devices>" +
            TestDevice("A") + TestDevice("B") + TestDevice("A") + TestDevice("A") + "</devices></root>");
    ASSERT_TRUE(Config.LoadConfig(path));
    EXPECT_EQ(Config.GetChannels().GetCount(), 3u);
    EXPECT_EQ(Config.GetDevices().GetCount(), 5u);
    // The line carries the later channel's name as it is written in the file.
    EXPECT_EQ(Log.CountLine(fmt::sprintf(ConfigFilesTexts::DuplicateChannel, "линия")), 1u);
    EXPECT_EQ(Log.Count(fmt::sprintf(ConfigFilesTexts::DuplicateChannel, "Другая")), 0u);
    // One line for each repetition after the first: three devices named "A" give two.
    EXPECT_EQ(Log.CountLine(fmt::sprintf(ConfigFilesTexts::DuplicateDevice, "A")), 2u);
    EXPECT_EQ(Log.Count(fmt::sprintf(ConfigFilesTexts::DuplicateDevice, "B")), 0u);
}

// A group whose name was cleared, holding a tag, is saved as "<group/>" with the tag naming no group. Loaded
// again, the configuration counts as many tags as before the save: the tag sits in the group the nameless one
// loaded as, and the log names it; the next save names both.
TEST_F(ConfigFilesTest, ANamelessGroupKeepsItsTagThroughASaveAndALoad) {
    // Sums over all devices, the system device included, so a tag that was lost anywhere changes
    // the total.
    const auto countTags = [this] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < Config.GetDevices().GetCount(); ++i)
            n += Config.GetDevices().GetDevice(static_cast<long>(i))->GetTags().GetCount();
        return n;
    };
    TFileTestDevice* device = BuildSample(Config);
    // The empty group name makes MakeTag add a nameless group. The tag comes after T1 to T3 and so
    // has index 3.
    device->MakeTag("N", "", varWord);
    Config.GetDevices().UpdateTagsNames();
    ASSERT_EQ(device->GetTags().GetItem(3)->GetGroup()->GetFullName(), "");
    const std::size_t before = countTags();
    const std::string path = Path("nameless.cfx"), again = Path("again.cfx");
    ASSERT_TRUE(Config.SaveConfig(path));
    EXPECT_NE(test::ReadFile(path).find("<group/>"), std::string::npos);

    ASSERT_TRUE(Config.LoadConfig(path));
    EXPECT_EQ(countTags(), before);
    TDevice* loaded = Config.GetDevices().GetDevice(1);
    // The nameless group was given the default name on loading, and the tag was put into it.
    EXPECT_NE(loaded->GetTags().FindTagByFullName("Цех.Котёл.Группа.N"), nullptr);
    EXPECT_EQ(Log.Count(fmt::sprintf(DeviceTexts::TagWithoutGroup, "N", GroupDefaultName)), 1u);

    ASSERT_TRUE(Config.SaveConfig(again));
    const std::string text = test::ReadFile(again);
    EXPECT_NE(text.find("<group name=\"Группа\"/>"), std::string::npos);
    // Type 18 is how the varWord given to MakeTag is written; the group now stands in both the
    // group list and the tag.
    EXPECT_NE(text.find("<tag name=\"N\" type=\"18\" group=\"Группа\""), std::string::npos);
}

TEST_F(ConfigFilesTest, AStopDuringALoadEndsItAtTheNextDeviceAndClearsTheConfiguration) {
    // 20 devices of 5 tags make at least 100 steps for a full load, so the 20 allowed below show
    // that it ended early.
    BuildSample(Config, 20, 5);
    const std::string path = Path("long.cfx");
    ASSERT_TRUE(Config.SaveConfig(path));
    const std::string bytes = test::ReadFile(path);
    int steps = 0;
    ProgressHooks().ProgressNextStep = [&] {
        // The stop is asked for at the first step, while devices are still being read.
        if (++steps == 1) RequestStop();
    };
    EXPECT_FALSE(Config.LoadConfig(path));
    // The device being read when the stop came is finished; none after it is started.
    EXPECT_LT(steps, 20);
    EXPECT_EQ(Log.CountLine(OpenFailedLine(StopRequestedText)), 1u);
    // A stop is not a parse failure, so the loader must not go on to try the file as an enciphered
    // one.
    EXPECT_EQ(Log.Count(ConfigFilesTexts::MaybeEncrypted), 0u);
    EXPECT_FALSE(Config.GetLoaded());
    EXPECT_EQ(Config.GetDevices().GetCount(), 1u);
    EXPECT_EQ(Config.GetChannels().GetCount(), 0u);
    EXPECT_EQ(test::ReadFile(path), bytes);

    // The request stands until it is cleared, and the same file then loads in full.
    ClearStopRequest();
    EXPECT_TRUE(Config.LoadConfig(path));
    EXPECT_EQ(Config.GetDevices().GetCount(), 21u);
}

TEST_F(ConfigFilesTest, SaveRemovesTemporariesLeftByDeadProcessesOnly) {
    test::TChildProcess gone, saving;
    gone.Start("/bin/true", {}, {}, Path("gone.txt"));
    // Taken while the child is still known; the number is needed after it has ended.
    const pid_t gonePid = gone.Pid();
    // Once waited for, the process no longer exists, so its number stands for a save that died.
    ASSERT_EQ(gone.Wait(std::chrono::seconds(10)), 0);
    // Stays alive through the test and stands for a save still going on in another process.
    saving.Start("/bin/sleep", {"30"}, {}, Path("saving.txt"));
    const std::string path = Path("t.cfx");
    const std::string dead = path + ".tmp" + std::to_string(gonePid);
    const std::string alive = path + ".tmp" + std::to_string(saving.Pid());
    // Carries the dead process's number but belongs to another configuration file, so this save
    // must leave it alone.
    const std::string other = Path("u.cfx.tmp") + std::to_string(gonePid);
    // The ending is not a number, so it cannot be told whose file it is, and it stays.
    const std::string notPid = path + ".tmp12x";
    for (const std::string& f : {dead, alive, other, notPid}) test::WriteFile(f, "half");
    BuildSample(Config);
    ASSERT_TRUE(Config.SaveConfig(path));
    EXPECT_FALSE(std::filesystem::exists(dead));
    for (const std::string& f : {alive, other, notPid}) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    // Ends the sleeping child and waits for it, so that no process outlives the test.
    saving.Signal(SIGKILL);
    saving.Wait(std::chrono::seconds(10));
}

// The next start after a killed save: its temporary goes with the load, said in one line; a live
// process's stays, and so do other files' and names that hold no process number.
TEST_F(ConfigFilesTest, LoadRemovesTheConfigurationsTemporariesLeftByDeadProcessesOnly) {
    test::TChildProcess gone, saving;
    gone.Start("/bin/true", {}, {}, Path("gone.txt"));
    const pid_t gonePid = gone.Pid();
    ASSERT_EQ(gone.Wait(std::chrono::seconds(10)), 0);
    saving.Start("/bin/sleep", {"30"}, {}, Path("saving.txt"));
    const std::string path = Path("t.cfx");
    BuildSample(Config);
    // Saved before the temporaries are written, since a save would remove the dead process's file
    // itself and leave the load nothing to do.
    ASSERT_TRUE(Config.SaveConfig(path));
    const std::string dead = path + ".tmp" + std::to_string(gonePid);
    const std::string alive = path + ".tmp" + std::to_string(saving.Pid());
    const std::string other = Path("u.cfx.tmp") + std::to_string(gonePid);
    const std::string notPid = path + ".tmp12x";
    for (const std::string& f : {dead, alive, other, notPid}) test::WriteFile(f, "half");
    ASSERT_TRUE(Config.LoadConfig(path));
    EXPECT_FALSE(std::filesystem::exists(dead));
    for (const std::string& f : {alive, other, notPid}) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_EQ(Log.CountLine(fmt::sprintf(ConfigFilesTexts::StaleTemporariesRemoved, dead)), 1u);
    // Nothing left to remove: nothing said.
    ASSERT_TRUE(Config.LoadConfig(path));
    // With an empty name the text matches any such line, so a total of 1 means the second load
    // added none.
    EXPECT_EQ(Log.Count(fmt::sprintf(ConfigFilesTexts::StaleTemporariesRemoved, "")), 1u);
    saving.Signal(SIGKILL);
    saving.Wait(std::chrono::seconds(10));
}

// ---- a save killed half-way ----

constexpr const char* SaveLoopVariable = "ORVIK_TEST_SAVE_LOOP";
// Shared by the child, which saves this many devices, and the parent, which accepts this count
// plus the system device.
constexpr int BigDevices = 40;

// Run only as the child of the test below: saves a big configuration over the file until killed.
TEST_F(ConfigFilesTest, ChildSaveLoop) {
    // The variable is set only by the parent test, so in an ordinary run this test is skipped.
    const char* path = std::getenv(SaveLoopVariable);
    if (!path) GTEST_SKIP() << "runs as the child of KillDuringSaveLeavesALoadableFile";
    // The parent removes this process's temporary folder, which a killed process cannot.
    std::printf("root=%s\n", test::TempRoot().c_str());
    // Output to a file is held in a buffer, and SIGKILL would lose it, so each message is flushed
    // at once.
    std::fflush(stdout);
    BuildSample(Config, BigDevices, 60);
    // Ends the child by itself should the parent never get to kill it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool first = true; std::chrono::steady_clock::now() < end; first = false) {
        ASSERT_TRUE(Config.SaveConfig(path));
        if (first) {
            // Tells the parent that one full save is over and that later ones now replace a big
            // file.
            std::printf("saved\n");
            std::fflush(stdout);
        }
    }
}

// Kills a saving process at random moments. After each kill the file must load as either the small
// or the big configuration, complete, with no temporary left beside it.
TEST_F(ConfigFilesTest, KillDuringSaveLeavesALoadableFile) {
    BuildSample(Config);
    const std::string path = Path("killed.cfx");
    ASSERT_TRUE(Config.SaveConfig(path));
    // The child is this same test program, found through its own process entry and limited by the
    // filter to the one test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 4; ++round) {
        test::TChildProcess child;
        const std::string output = Path("child" + std::to_string(round) + ".txt");
        child.Start(self, {"--gtest_filter=ConfigFilesTest.ChildSaveLoop"}, {{SaveLoopVariable, path}},
                    output);
        // Odd rounds kill during the first save over the small file, even ones during later saves.
        if (round % 2 == 0) {
            ASSERT_TRUE(test::WaitForText(output, "saved", std::chrono::seconds(60)));
        }
        // A random delay of up to 400 ms makes the kill fall at a different point of the save each
        // time.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
        child.Signal(SIGKILL);
        child.Wait(std::chrono::seconds(10));
        const std::string said = test::ReadFile(output);
        // A child killed very early may have printed nothing. The prefix is checked as part of the
        // search, so only a folder of this test program is ever removed.
        if (const auto at = said.find("root=/tmp/orvik-test-"); at != std::string::npos) {
            // The 5 is the length of "root=": the folder's name runs from there to the end of the
            // line.
            const std::string root = said.substr(at + 5, said.find('\n', at) - at - 5);
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }

        // This load is the check itself: a half-written file would fail to parse or decipher.
        ASSERT_TRUE(Config.LoadConfig(path)) << "round " << round;
        // The load took away whatever the killed save left beside the file.
        for (const auto& entry : std::filesystem::directory_iterator(Dir))
            EXPECT_EQ(entry.path().filename().string().rfind("killed.cfx.tmp", 0), std::string::npos)
                << entry.path();
        const std::size_t devices = Config.GetDevices().GetCount();
        // 2 devices are the small sample, 41 the child's 40 with the system device. Any other
        // number would be a configuration cut short.
        EXPECT_TRUE(devices == 2u || devices == BigDevices + 1u) << devices;
        ASSERT_TRUE(Config.SaveConfig(path));  // the next child starts over this state
    }
    // Each save removed what the killed children left beside the file.
    for (const auto& entry : std::filesystem::directory_iterator(Dir))
        EXPECT_EQ(entry.path().filename().string().rfind("killed.cfx.tmp", 0), std::string::npos)
            << entry.path();
}

}  // namespace
}  // namespace orvik
