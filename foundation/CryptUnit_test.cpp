/*
 * Checks the cipher layer by layer: the bare RC6 block functions, then the digest-and-text layout,
 * the string, file and hex forms, and last the password fields built on them. Most tests write
 * with one function and read back with its partner, then damage the bytes or change the key pair
 * and expect nothing back. Old encodings are made by enciphering raw bytes directly, since the
 * text functions write UTF-8. The key pairs and the log consumers are shared by the whole process,
 * so a test that changes them puts them back before it ends.
 */
#include "foundation/CryptUnit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/md5.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two digits make one byte; the bound i + 1 < size drops an odd last digit, and std::stoi throws
// on a pair that does not start with a hex digit.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Built once from the default pair, not the current setting, so SetConfigCipherKey in another test
// cannot change what it produces.
const TCrypter& ConfigCrypter() {
    static const TCrypter crypter(DefaultConfigCipherKey());
    return crypter;
}

TEST(RC6, PublishedVectorsUnderStandardConstants) {
    // The published vectors use RC6's own P32 and Q32 and a 16-byte key.
    struct Case {
        std::string key, plain, cipher;
    };
    for (const auto& c : std::vector<Case>{
             {"00000000000000000000000000000000", "00000000000000000000000000000000",
              "8fc3a53656b1f778c129df4e9848a41e"},
             {"0123456789abcdef0112233445566778", "02132435465768798a9bacbdcedfe0f1",
              "524e192f4715c6231f51f6367ea43f18"},
         }) {
        // TCrypter cannot be used here because it fixes the key itself; the free functions take
        // any constants and key.
        const TRC6SubKeys s = RC6KeySchedule(0xB7E15163u, 0x9E3779B9u, FromHex(c.key));
        Bytes block = FromHex(c.plain);
        RC6EncipherBlock(s, block.data());
        EXPECT_EQ(block, FromHex(c.cipher)) << c.key;
        // The block was enciphered in place, so deciphering the same buffer must bring the plain
        // bytes back.
        RC6DecipherBlock(s, block.data());
        EXPECT_EQ(block, FromHex(c.plain)) << c.key;
    }
}

TEST(TCrypter, LayoutIsDigestThenTextWithPlainTail) {
    const TCrypter& crypter = ConfigCrypter();
    // The sizes cover each shape of the last block: 0 gives the digest alone, 5 gives 21 bytes
    // with 5 left plain, 16 ends exactly on a block, 27 leaves 11 and 100 leaves 4.
    for (const std::size_t n : {0u, 5u, 16u, 27u, 100u}) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>('a' + i % 26);
        const Bytes enciphered = crypter.Encrypt(plain);
        ASSERT_EQ(enciphered.size(), 16 + n) << n;
        // The incomplete last block stays as it is.
        const std::size_t tail = (16 + n) % 16;
        // The tail equals n % 16 and so never exceeds n, which keeps plain.end() - tail inside the
        // buffer even for n = 0.
        EXPECT_TRUE(std::equal(enciphered.end() - tail, enciphered.end(), plain.end() - tail)) << n;
        // The first block is the enciphered digest.
        const TMD5Digest digest = MD5Buffer(plain);
        Bytes first(enciphered.begin(), enciphered.begin() + 16);
        // Blocks do not depend on each other, so the first can be deciphered without the rest.
        crypter.DecipherBlock(first.data());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), digest.begin())) << n;

        const auto back = crypter.Decrypt(enciphered);
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, plain);
    }
}

TEST(TCrypter, AnyChangeOrOtherPairFailsTheCheck) {
    const TCrypter& crypter = ConfigCrypter();
    const Bytes plain = B("<root name=\"Насос\" value=\"12\"/>");
    const Bytes enciphered = crypter.Encrypt(plain);
    // The plain text is 36 bytes, so the 52 enciphered bytes hold a digest block, two text blocks
    // and a plain tail of 4. A flipped bit in any of them must break the digest match, the
    // unenciphered tail included.
    for (std::size_t i = 0; i < enciphered.size(); ++i) {
        Bytes damaged = enciphered;
        damaged[i] ^= 0x01;
        EXPECT_FALSE(crypter.Decrypt(damaged).has_value()) << "byte " << i;
    }
    EXPECT_FALSE(TCrypter(DefaultPasswordCipherKey()).Decrypt(enciphered).has_value());
    // Still long enough to hold a digest, so it is the check that refuses it; 15 bytes, below, are
    // one too few for the digest itself.
    const Bytes truncated(enciphered.begin(), enciphered.end() - 1);
    EXPECT_FALSE(crypter.Decrypt(truncated).has_value());
    EXPECT_FALSE(crypter.Decrypt(Bytes(15, 0)).has_value());
    EXPECT_FALSE(crypter.Decrypt(Bytes{}).has_value());
}

TEST(TCrypter, StringFormPadsAndReadsUtf8AndOldCodePage) {
    const TCrypter& crypter = ConfigCrypter();
    const Bytes shortText = crypter.EncryptString("ab");
    EXPECT_EQ(shortText.size(), 32u);  // padded to one block, behind the digest
    EXPECT_EQ(crypter.DecryptString(shortText), "ab");
    EXPECT_EQ(crypter.DecryptString(crypter.EncryptString("Давление, кПа")), "Давление, кПа");
    // Earlier versions wrote Windows-1251: "Насос".
    EXPECT_EQ(crypter.DecryptString(crypter.Encrypt(Bytes{0xCD, 0xE0, 0xF1, 0xEE, 0xF1})), "Насос");
    Bytes damaged = shortText;
    // Byte 3 lies in the enciphered digest block, so the text itself is intact and still must not
    // be returned.
    damaged[3] ^= 0x80;
    EXPECT_EQ(crypter.DecryptString(damaged), "");
}

TEST(CryptFiles, RoundTripAndFailures) {
    const std::string dir = test::MakeTempDir("crypt");
    const std::string file = dir + "/config.cfx";
    const TCipherKey key = DefaultConfigCipherKey();
    Encrypt("<root><device name=\"Насос №1\"/></root>", file, key.First, key.Second);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // may hold secrets

    auto document = Decrypt(file, key.First, key.Second);
    ASSERT_TRUE(document);
    EXPECT_STREQ(document->child("root").child("device").attribute("name").value(), "Насос №1");

    EXPECT_FALSE(Decrypt(file, key.First + 1, key.Second));
    EXPECT_FALSE(Decrypt(dir + "/missing.cfx", key.First, key.Second));
    std::string data = test::ReadFile(file);
    // The file is 61 bytes long, so this changes byte 30, inside the first block of text after the
    // digest.
    data[data.size() / 2] ^= 0x20;
    test::WriteFile(dir + "/damaged.cfx", data);
    EXPECT_FALSE(Decrypt(dir + "/damaged.cfx", key.First, key.Second));

    // A plain text that passes the check but is no XML gives an empty document, not none.
    Encrypt("<root><device name=\"x\"/>", file, key.First, key.Second);  // never closed
    document = Decrypt(file, key.First, key.Second);
    ASSERT_TRUE(document);
    EXPECT_FALSE(document->first_child());

    // Earlier versions wrote Windows-1251 text, cut at its first zero byte.
    const Bytes old = ConfigCrypter().Encrypt(Bytes{'<', 'r', 'o', 'o', 't', ' ', 'n', '=', '"', 0xCD, 0xE0,
                                                    0xF1, 0xEE, 0xF1, '"', '/', '>', 0, 'x'});
    // Written as raw bytes, already enciphered, because Encrypt would add a second layer.
    test::WriteFile(file, std::string(old.begin(), old.end()));
    document = Decrypt(file, key.First, key.Second);
    ASSERT_TRUE(document);
    EXPECT_STREQ(document->child("root").attribute("n").value(), "Насос");

    std::ostringstream stream;
    ConfigCrypter().EncryptFile("<a/>", stream);
    // 16 bytes of digest and 4 of text: the file form is not padded, unlike EncryptString.
    EXPECT_EQ(stream.str().size(), 20u);

    EXPECT_THROW(Encrypt("<a/>", dir + "/no/such/folder/x.cfx", key.First, key.Second), Exception);
}

TEST(CryptHexText, FormAndThePlainTextForms) {
    const TCipherKey key = DefaultConfigCipherKey();
    const std::string hex = EncryptToString("<root a=\"Б\"/>", key.First, key.Second);
    // Upper-case pairs, one blank between them, none at either end.
    ASSERT_EQ(hex.size() % 3, 2u);
    // n bytes give 3n - 1 characters, hence the remainder 2 above, and every third character is a
    // blank.
    for (std::size_t i = 0; i < hex.size(); ++i)
        EXPECT_TRUE(i % 3 == 2 ? hex[i] == ' '
                               : std::isxdigit(static_cast<unsigned char>(hex[i])) &&
                                     !std::islower(static_cast<unsigned char>(hex[i])))
            << hex;

    struct Case {
        std::string name;
        Bytes plain;
        bool wasAnsi;
    };
    // 0xC1 is Б in Windows-1251, and 0x11, 0x04 is the same letter, U+0411, in UTF-16LE. The
    // UTF-16 text also carries a zero unit and a stray z, which must not spoil the document.
    const std::vector<Case> cases{
        {"utf-8", B("<root a=\"Б\"/>"), true},
        {"windows-1251", Bytes{'<', 'r', 'o', 'o', 't', ' ', 'a', '=', '"', 0xC1, '"', '/', '>'}, true},
        {"utf-16", Bytes{'<', 0,   'r', 0,    'o',  0,   'o', 0,   't', 0,   ' ', 0, 'a', 0,   '=',
                         0,   '"', 0,   0x11, 0x04, '"', 0,   '/', 0,   '>', 0,   0, 0,   'z', 0},
         false},
    };
    for (const auto& c : cases) {
        const Bytes enciphered = ConfigCrypter().Encrypt(c.plain);
        std::string text;
        for (const auto b : enciphered) text += fmt::format("{:02x}  ", b);  // lower case, extra blanks
        // Starts as the opposite of the expected value, so the test fails if the call leaves the
        // flag alone.
        bool wasAnsi = !c.wasAnsi;
        const auto document = DecryptFromString(text, wasAnsi, key.First, key.Second);
        ASSERT_TRUE(document) << c.name;
        EXPECT_STREQ(document->child("root").attribute("a").value(), "Б") << c.name;
        EXPECT_EQ(wasAnsi, c.wasAnsi) << c.name;
    }

    bool wasAnsi = false;
    // In order: empty, not hex, an odd digit, a stray letter, and valid hex without its first
    // byte, which shifts every block and fails the digest.
    for (const std::string& bad : {std::string(), std::string("zz"), hex + " 0", hex + " x", hex.substr(3)})
        EXPECT_FALSE(DecryptFromString(bad, wasAnsi, key.First, key.Second)) << bad;
}

TEST(Passwords, EachTextIsNewAndReadsBack) {
    const std::string a = EncryptPassword("x");
    const std::string b = EncryptPassword("x");
    EXPECT_NE(a, b);
    EXPECT_EQ(DecryptPassword(a), "x");
    EXPECT_EQ(DecryptPassword(b), "x");
    EXPECT_NE(a.front(), ' ');
    EXPECT_NE(a.back(), ' ');
    EXPECT_NE(a.find(' '), std::string::npos);

    // Quotes, angle brackets and the ampersand must survive being stored in an XML attribute, and
    // 300 letters run over many blocks.
    for (const std::string& password :
         std::vector<std::string>{"35817294", "Пароль №1", "a\"b'c<d>&e", std::string(300, 'p')})
        EXPECT_EQ(DecryptPassword(EncryptPassword(password)), password) << password;
    EXPECT_EQ(EncryptPassword(""), "");
}

TEST(Passwords, FailuresGiveEmptyAndALogLine) {
    StartLogs();
    auto capture = std::make_shared<test::TLogCapture>();
    AddLogsConsumer(capture);

    const std::string good = EncryptPassword("secret");
    std::string damaged = good;
    // The first digit is swapped for another valid one, so the text still parses as hex and fails
    // only at the digest.
    damaged[0] = damaged[0] == 'A' ? 'B' : 'A';
    const TCipherKey config = DefaultConfigCipherKey();
    const TCipherKey key = GetPasswordCipherKey();
    struct Case {
        std::string name, text, reason;
    };
    // The cases follow the stages of reading: hex parsing, the digest, then the root element. Each
    // text passes the stages before the one named in its reason.
    for (const auto& c : std::vector<Case>{
             {"not hex", "not hex", "текст не является шестнадцатеричной записью"},
             {"odd digits", "A", "текст не является шестнадцатеричной записью"},
             {"stray letter", good + "G", "текст не является шестнадцатеричной записью"},
             {"damaged", damaged, "не совпадает контрольная сумма"},
             {"other pair", EncryptToString("<root passw=\"p\"/>", config.First, config.Second),
              "не совпадает контрольная сумма"},
             {"no root", EncryptToString("<other passw=\"p\"/>", key.First, key.Second), "нет элемента root"},
         }) {
        EXPECT_EQ(DecryptPassword(c.text), "") << c.name;
        // Comparing with a one-element list catches a missing line as well as a second one.
        EXPECT_EQ(capture->Take(), std::vector<std::string>{"Ошибка расшифровки пароля: " + c.reason})
            << c.name;
    }
    // Neither an empty text nor a root without the attribute is a failure: empty, and no line.
    EXPECT_EQ(DecryptPassword(""), "");
    EXPECT_EQ(DecryptPassword(EncryptToString("<root/>", key.First, key.Second)), "");
    EXPECT_TRUE(capture->Take().empty());

    // The checks above are EXPECT, which does not leave the test on failure, so the consumer is
    // still removed.
    RemoveLogsConsumer(capture);
    StopLogs();
}

TEST(Passwords, KeyPairIsASetting) {
    // Holds only while every test that sets a pair restores it.
    EXPECT_EQ(GetPasswordCipherKey(), DefaultPasswordCipherKey());
    EXPECT_EQ(GetConfigCipherKey(), DefaultConfigCipherKey());
    // The tests that read with the other pair and expect a failure rest on this difference.
    EXPECT_NE(DefaultPasswordCipherKey(), DefaultConfigCipherKey());
    const std::string withDefault = EncryptPassword("pump");

    SetPasswordCipherKey({0x12345678u, 0x9ABCDEF1u});
    const std::string withOwn = EncryptPassword("pump");
    EXPECT_EQ(DecryptPassword(withOwn), "pump");
    EXPECT_EQ(DecryptPassword(withDefault), "");
    // Text written under the default pair reads again once the pair is back, so nothing is lost by
    // a change of setting.
    SetPasswordCipherKey(DefaultPasswordCipherKey());
    EXPECT_EQ(DecryptPassword(withDefault), "pump");
    EXPECT_EQ(DecryptPassword(withOwn), "");

    SetConfigCipherKey({1, 2});
    EXPECT_EQ(GetConfigCipherKey(), (TCipherKey{1, 2}));
    SetConfigCipherKey(DefaultConfigCipherKey());
}

}  // namespace
}  // namespace orvik
