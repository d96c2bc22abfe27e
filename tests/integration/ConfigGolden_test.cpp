// Golden copies of saved configurations: every configuration the repository holds is loaded and
// saved as XML and as JSON by today's code, and the bytes must equal its copies in tests/golden;
// the saved XML, loaded and saved once more, must equal the copy too. Whatever way the settings
// code is rewritten, these files show that no saved file changes.
//
// How the copies were made, and how to make them again after an intended change:
//   ORVIK_WRITE_GOLDEN=1 ctest -R ConfigGolden
// writes the copies into tests/golden instead of failing; a copy that matches already is left
// alone, so unchanged files do not churn.
//
// Three things differ on every save by design and are compared in the one form that does not:
// - an enciphered password field (brokers, OPC UA accounts and connections, SNMP, meters): its
//   cipher text wraps the password in four fresh GUIDs, so it is compared by what it deciphers to;
// - "passwordhash" of a file that held its password in the clear: the loader hashes it with a fresh
//   random salt, so salt and digest are left out and the case's password is checked against it;
// - a configuration with a password is saved enciphered as a whole: compared deciphered.
//
// tests/golden/every-kind.cfx holds a device of every registered kind with tags, groups and blocks,
// a channel of every kind, a broker, both remote OPC server kinds and the OPC UA server settings.
// It was made once from objects created with their defaults, every stored setting then moved to
// another value the loader keeps, loaded and saved by this code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/ConfigFiles.h"
#include "core/ConfigSpace.h"
#include "core/DevicesUnit.h"
#include "foundation/CryptUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

struct TGoldenCase {
    const char* Name;      // the copies are <Name>.saved.cfx and <Name>.saved.json
    std::string Source;    // the configuration as the repository holds it
    const char* Password;  // the password a file holds in the clear, else none
};

// Test names carry the case's name, not the structure's bytes.
void PrintTo(const TGoldenCase& c, std::ostream* os) {
    *os << c.Name;
}

const TGoldenCase Cases[] = {
    {"demo", EXAMPLES_DIR + "/demo.cfx", nullptr},
    {"corpus-demo", CORPUS_DIR + "/demo.cfx", nullptr},
    {"corpus-devices", CORPUS_DIR + "/devices.cfx", nullptr},
    {"corpus-password", CORPUS_DIR + "/password.cfx", "старый пароль"},
    {"corpus-unknown", CORPUS_DIR + "/unknown.cfx", nullptr},
    {"every-kind", GOLDEN_DIR + "/every-kind.cfx", nullptr},
};

constexpr const char* HashPrefix = "pbkdf2-sha256$";

bool IsHexDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
}

// The end of the run of upper-case hex pairs separated by single blanks that starts at `at`, the
// form cipher texts are stored in; `at` itself when the run is too short to hold a digest and data.
std::size_t CipherTextEnd(std::string_view text, std::size_t at) {
    constexpr std::size_t MinPairs = 17;  // the 16-byte digest and at least one byte
    std::size_t end = at, pairs = 0;
    while (end + 1 < text.size() && IsHexDigit(text[end]) && IsHexDigit(text[end + 1])) {
        end += 2;
        ++pairs;
        if (end + 1 < text.size() && text[end] == ' ') ++end;
    }
    if (end > at && text[end - 1] == ' ') return at;
    return pairs >= MinPairs ? end : at;
}

// The password a quoted cipher text holds, if it is one.
std::optional<std::string> DecipheredPassword(std::string_view cipher) {
    const TCipherKey key = GetPasswordCipherKey();
    bool wasAnsi = false;
    const std::unique_ptr<TXmlDocument> document = DecryptFromString(cipher, wasAnsi, key.First, key.Second);
    if (!document) return std::nullopt;
    const TXmlNode root = document->child("root");
    if (!root) return std::nullopt;
    return GetAttributeValue(root, "passw");
}

struct TNormalised {
    std::string Text;
    std::vector<std::string> Hashes;  // every "passwordhash" met, in full
};

// The saved bytes with only the fields that change on every save put into a stable form.
TNormalised Normalise(const std::string& bytes) {
    TNormalised result;
    std::string text = bytes;
    if (const auto plain =
            TCrypter(GetConfigCipherKey())
                .Decrypt(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
        text = "enciphered:\n" + std::string(plain->begin(), std::find(plain->begin(), plain->end(), 0));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '"' && i + 1 < text.size()) {
            const std::size_t end = CipherTextEnd(text, i + 1);
            if (end > i + 1 && end < text.size() && text[end] == '"')
                if (const auto password =
                        DecipheredPassword(std::string_view(text).substr(i + 1, end - i - 1))) {
                    out += "\"{enciphered password: " + *password + "}\"";
                    i = end + 1;
                    continue;
                }
            if (const std::size_t close = text.find('"', i + 1);
                close != std::string::npos &&
                text.compare(i + 1, std::string_view(HashPrefix).size(), HashPrefix) == 0) {
                const std::string hash = text.substr(i + 1, close - i - 1);
                result.Hashes.push_back(hash);
                // Scheme and iteration count stay; the salt and the digest made with it go.
                const std::size_t salt = hash.find('$', std::string_view(HashPrefix).size());
                out += "\"" + hash.substr(0, salt) + "${salt}${digest}\"";
                i = close + 1;
                continue;
            }
        }
        out += text[i++];
    }
    result.Text = std::move(out);
    return result;
}

// Where the two first differ: the line, and both texts around that place.
std::string FirstDifference(const std::string& actual, const std::string& golden) {
    const auto at = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.begin() + std::min(actual.size(), golden.size()), golden.begin())
            .first -
        actual.begin());
    const auto line = std::count(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    const std::size_t from = at > 120 ? at - 120 : 0;
    const auto around = [from](const std::string& text) { return text.substr(from, 240); };
    return "line " + std::to_string(line) + "\n  saved:  ..." + around(actual) + "\n  golden: ..." +
           around(golden);
}

bool WritingGolden() {
    const char* value = std::getenv("ORVIK_WRITE_GOLDEN");
    return value && std::string_view(value) == "1";
}

// Compares a saved file with its golden copy, or writes the copy when asked to.
void ExpectGolden(const std::string& saved, const std::string& golden) {
    const std::string bytes = test::ReadFile(saved);
    ASSERT_FALSE(bytes.empty()) << saved;
    const TNormalised actual = Normalise(bytes);
    if (WritingGolden() &&
        (!std::filesystem::exists(golden) || Normalise(test::ReadFile(golden)).Text != actual.Text)) {
        std::filesystem::copy_file(saved, golden, std::filesystem::copy_options::overwrite_existing);
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(golden)) << golden << " is missing (ORVIK_WRITE_GOLDEN=1 writes it)";
    const TNormalised expected = Normalise(test::ReadFile(golden));
    EXPECT_TRUE(actual.Text == expected.Text)
        << saved << " differs from " << golden << " at " << FirstDifference(actual.Text, expected.Text);
}

class ConfigGolden : public ::testing::TestWithParam<TGoldenCase> {};

TEST_P(ConfigGolden, SavedAsXmlAndJsonAndSavedAgainEqualTheGoldenCopies) {
    const TGoldenCase& c = GetParam();
    const std::string dir = test::MakeTempDir(std::string("golden-") + c.Name);
    const std::string golden = GOLDEN_DIR + "/" + c.Name;
    // Loaded from a copy: a load tidies the folder of the file it reads.
    const std::string source = dir + "/" + c.Name + ".cfx";
    test::WriteFile(source, test::ReadFile(c.Source));
    const std::string xml = dir + "/" + c.Name + ".saved.cfx";
    const std::string json = dir + "/" + c.Name + ".saved.json";
    const std::string again = dir + "/" + c.Name + ".again.cfx";
    {
        test::TInProcessRun run;
        ASSERT_TRUE(run.Config.LoadConfig(source)) << run.Config.GetErrorMessage();
        ASSERT_TRUE(run.Config.SaveConfig(xml)) << run.Config.GetErrorMessage();
        ASSERT_TRUE(run.Config.SaveConfig(json)) << run.Config.GetErrorMessage();
    }
    {
        test::TInProcessRun run;
        ASSERT_TRUE(run.Config.LoadConfig(xml)) << run.Config.GetErrorMessage();
        ASSERT_TRUE(run.Config.SaveConfig(again)) << run.Config.GetErrorMessage();
    }
    ExpectGolden(xml, golden + ".saved.cfx");
    ExpectGolden(json, golden + ".saved.json");
    ExpectGolden(again, golden + ".saved.cfx");

    // The one hash left out above: it must still check the password, and a stored hash is kept
    // as it is by the next load and save.
    const std::vector<std::string> first = Normalise(test::ReadFile(xml)).Hashes;
    const std::vector<std::string> inJson = Normalise(test::ReadFile(json)).Hashes;
    const std::vector<std::string> second = Normalise(test::ReadFile(again)).Hashes;
    EXPECT_EQ(first.size(), c.Password ? 1u : 0u);
    EXPECT_EQ(inJson, first);
    EXPECT_EQ(second, first);
    if (c.Password && first.size() == 1) {
        EXPECT_TRUE(CheckPasswordHash(c.Password, first[0]));
    }
}

// What a device saves, with the fields that change on every save in their stable form, and without
// the tags' OPC UA identifiers: a copied tag is a new node, which the server numbers anew.
std::string SavedDevice(TDevice& device) {
    IConfigPtr config = CreateXmlConfig();
    device.SaveSettings(*config->GetRootNode()->AppendNode("device"));
    std::ostringstream text;
    XmlConfigDocument(*config).save(text);
    std::string saved = Normalise(text.str()).Text;
    constexpr std::string_view Ident = " opcuaident=\"";
    for (std::size_t at = saved.find(Ident); at != std::string::npos; at = saved.find(Ident, at))
        saved.erase(at, saved.find('"', at + Ident.size()) + 1 - at);
    return saved;
}

// Editing a device goes through a working copy: the form's copy is assigned from the device, and
// the device from the accepted copy. The device must come back as it was, every tag, group and
// block kept. (The copy itself may lack what only the device holds, such as a USPD's model.)
TEST(ConfigGoldenDevices, EveryKindComesBackWholeFromTheFormsWorkingCopy) {
    const std::string dir = test::MakeTempDir("golden-edit");
    const std::string source = dir + "/every-kind.cfx";
    test::WriteFile(source, test::ReadFile(GOLDEN_DIR + "/every-kind.cfx"));
    test::TInProcessRun run;
    ASSERT_TRUE(run.Config.LoadConfig(source)) << run.Config.GetErrorMessage();
    ASSERT_GT(run.Config.GetDevices().GetCount(), 0u);
    for (TDevice* device : run.Config.GetDevices()) {
        SCOPED_TRACE(device->GetName());
        std::unique_ptr<TDevice> copy = CreateDevice(device->GetDeviceType());
        // The server's own system device is made by the configuration, never edited in a form.
        if (!copy) continue;
        // The Pulsar Modbus counter's tags take type and registers from its catalogue at every
        // binding: the file's deliberately odd register count does not survive it.
        if (device->GetDeviceType() == dtPulsarModbusCounter) continue;
        const std::string before = SavedDevice(*device);
        const std::size_t tags = device->GetTags().GetCount();
        copy->Assign(*device);
        device->Assign(*copy);
        EXPECT_EQ(device->GetTags().GetCount(), tags);
        const std::string after = SavedDevice(*device);
        EXPECT_TRUE(after == before) << "differs at " << FirstDifference(after, before);
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, ConfigGolden, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<TGoldenCase>& info) {
                             std::string name = info.param.Name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace orvik
