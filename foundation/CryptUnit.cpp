/*
 * Enciphers configuration text and passwords with the RC6 block cipher and recognises a wrong key
 * or damaged data by an MD5 digest stored in front. TCrypter does the work on bytes: it puts the
 * digest before the data and enciphers whole blocks in place, and deciphering returns a result
 * only if the digest matches. The free functions wrap this for files, for hex text and for
 * passwords, which travel as an attribute of a small XML document. The configured keys are shared
 * by the whole process in two atomics, and the password functions read theirs at each call.
 */
#include "foundation/CryptUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <sstream>

#include <fmt/printf.h>

#include "foundation/AuxilClasses.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/md5.h"
#include "platform/CharSets.h"
#include "platform/Files.h"

namespace orvik {
namespace {

constexpr TCipherKey kConfigCipherKey{0x6C3A19F5u, 0xA4D27E3Bu};
constexpr TCipherKey kPasswordCipherKey{0x2B8E5D71u, 0xC9164FA3u};

// The placeholder takes one of the reasons below or the text of a caught exception.
constexpr const char* kDecryptPasswordError = "Ошибка расшифровки пароля: %s";
constexpr const char* kEncryptPasswordError = "Ошибка шифрования пароля: %s";
constexpr const char* kReasonNotHex = "текст не является шестнадцатеричной записью";
constexpr const char* kReasonDigest = "не совпадает контрольная сумма";
constexpr const char* kReasonNoRoot = "нет элемента root";

// Both the cipher block and the MD5 digest are 16 bytes long. Decrypt relies on this when it takes
// the first block as the digest.
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kZeroKeySize = 64;

// Both halves go into one 64-bit value, so a single atomic load or store moves the whole key and a
// reader cannot see half of an old key with half of a new one. {1, 2} becomes 0x0000000100000002.
std::uint64_t PackKey(TCipherKey key) {
    return std::uint64_t(key.First) << 32 | key.Second;
}
TCipherKey UnpackKey(std::uint64_t v) {
    return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v & 0xFFFFFFFFu)};
}

// The function-local static is set up on first use, so the setting is ready even for code that
// runs during static initialisation.
std::atomic<std::uint64_t>& ConfigKeySetting() {
    static std::atomic<std::uint64_t> value{PackKey(kConfigCipherKey)};
    return value;
}
std::atomic<std::uint64_t>& PasswordKeySetting() {
    static std::atomic<std::uint64_t> value{PackKey(kPasswordCipherKey)};
    return value;
}

// Masking keeps both shifts within 0 to 31. For n = 0 the right shift becomes (32 - 0) & 31 = 0
// instead of 32, which would be undefined, and x comes back unchanged.
constexpr std::uint32_t CryptRol(std::uint32_t x, std::uint32_t n) {
    n &= 31;
    return (x << n) | (x >> ((32 - n) & 31));
}
constexpr std::uint32_t Ror(std::uint32_t x, std::uint32_t n) {
    n &= 31;
    return (x >> n) | (x << ((32 - n) & 31));
}

// Built from single bytes, low byte first, so the stored format does not depend on the machine's
// byte order: 78 56 34 12 gives 0x12345678.
std::uint32_t LoadWord(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
void StoreWord(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Walks the text one character at a time: the first byte gives the length, then the following
// bytes must have the form 10xxxxxx. An empty text is valid.
bool IsValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len;
        // 0xC0 and 0xC1 could only begin overlong forms, and bytes from 0xF5 up lie beyond
        // Unicode, so neither group is accepted as a first byte.
        if (b0 < 0x80)
            len = 1;
        else if (b0 >= 0xC2 && b0 < 0xE0)
            len = 2;
        else if (b0 >= 0xE0 && b0 < 0xF0)
            len = 3;
        else if (b0 >= 0xF0 && b0 < 0xF5)
            len = 4;
        else
            return false;
        // Checked before the following bytes are read, so a character cut off at the end is
        // refused without reading past the text.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        const auto b1 = static_cast<unsigned char>(len > 1 ? s[i + 1] : 0);
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0) || (b0 == 0xF0 && b1 < 0x90) ||
            (b0 == 0xF4 && b1 >= 0x90))
            return false;  // overlong forms, surrogates, beyond U+10FFFF
        i += len;
    }
    return true;
}

// The 8-bit plain text up to its first zero byte, as UTF-8.
std::string PlainBytesToText(std::span<const std::uint8_t> plain) {
    // Stopping at the first zero byte also drops the padding that EncryptString adds to short
    // texts.
    const auto end = std::find(plain.begin(), plain.end(), std::uint8_t{0});
    std::string text(plain.begin(), end);
    // Valid UTF-8 is taken as it is and anything else is converted from the 8-bit code page. Pure
    // ASCII is the same in both.
    if (IsValidUtf8(text)) return text;
    return AnsiToUtf8(text);
}

// The result is never null: text that does not parse gives a document without a root element, so
// callers have to test for the element.
std::unique_ptr<TXmlDocument> ParseXml(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto document = CreateXmlDomDocument();
    if (!document->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8))
        document->reset();  // not XML: an empty document, not a half-built one
    return document;
}

// The oldest form: UTF-16LE up to its first zero character. Null when that is no XML document.
std::unique_ptr<TXmlDocument> TryUtf16Document(std::span<const std::uint8_t> plain) {
    // Advances by whole 16-bit units, so size stays even and an odd last byte is ignored.
    std::size_t size = 0;
    while (size + 1 < plain.size() && (plain[size] != 0 || plain[size + 1] != 0)) size += 2;
    if (size == 0) return nullptr;
    std::string text;
    if (!platform::Utf16LeToUtf8(std::string_view(reinterpret_cast<const char*>(plain.data()), size), text))
        return nullptr;
    auto document = ParseXml(text);
    // Conversion alone proves little, since 8-bit text can pass as UTF-16: the bytes of "<r" read
    // as the one character U+723C. Only a root element settles that this was the right form.
    if (!document->document_element()) return nullptr;
    return document;
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class TDecryptStatus { Ok, Empty, NotHex, Digest };

// Takes hex text through to a parsed document and says at which step it failed; document stays
// null unless the status is Ok. Ok means that the digest matched, not that the content was XML, so
// the root element is still to be checked.
TDecryptStatus DecryptHexDocument(std::string_view text, bool& wasAnsi, TCipherKey key,
                                  std::unique_ptr<TXmlDocument>& document) {
    wasAnsi = false;
    document.reset();
    if (text.empty()) return TDecryptStatus::Empty;
    const std::vector<std::uint8_t> bytes = GetHexFromString(text);
    if (bytes.empty()) return TDecryptStatus::NotHex;
    const auto plain = TCrypter(key).Decrypt(bytes);
    if (!plain) return TDecryptStatus::Digest;
    document = TryUtf16Document(*plain);
    if (!document) {
        document = ParseXml(PlainBytesToText(*plain));
        // Set whenever the UTF-16 reading failed, thus also for UTF-8 text.
        wasAnsi = true;
    }
    return TDecryptStatus::Ok;
}

}  // namespace

TCipherKey DefaultConfigCipherKey() {
    return kConfigCipherKey;
}
TCipherKey DefaultPasswordCipherKey() {
    return kPasswordCipherKey;
}
TCipherKey GetConfigCipherKey() {
    return UnpackKey(ConfigKeySetting().load());
}
// Affects later reads of the key only. A TCrypter that already exists keeps the subkeys it was
// built with.
void SetConfigCipherKey(TCipherKey key) {
    ConfigKeySetting().store(PackKey(key));
}
TCipherKey GetPasswordCipherKey() {
    return UnpackKey(PasswordKeySetting().load());
}
void SetPasswordCipherKey(TCipherKey key) {
    PasswordKeySetting().store(PackKey(key));
}

// The table starts at p and grows by q, then the key words are mixed into it. Key bytes are packed
// low byte first into c words, rounded up: 5 bytes give (5 + 3) / 4 = 2 words. At least one word
// is kept, so the modulo by c also works for an empty key.
TRC6SubKeys RC6KeySchedule(std::uint32_t p, std::uint32_t q, std::span<const std::uint8_t> key) {
    const std::size_t c = std::max<std::size_t>(1, (key.size() + 3) / 4);
    std::vector<std::uint32_t> l(c, 0);
    for (std::size_t k = 0; k < key.size(); ++k) l[k / 4] |= std::uint32_t(key[k]) << (8 * (k % 4));
    TRC6SubKeys s;
    s[0] = p;
    for (std::size_t i = 1; i < s.size(); ++i) s[i] = s[i - 1] + q;
    std::uint32_t a = 0, b = 0;
    std::size_t i = 0, j = 0;
    // Three passes over the longer of the two arrays, while the shorter one wraps round and is
    // visited more often.
    for (std::size_t n = 3 * std::max(s.size(), c); n > 0; --n) {
        a = s[i] = CryptRol(s[i] + a + b, 3);
        // Uses the a computed just above, and the sum a + b is also the rotation count, so these
        // two lines cannot change places. CryptRol reduces the count to 0 to 31.
        b = l[j] = CryptRol(l[j] + a + b, a + b);
        i = (i + 1) % s.size();
        j = (j + 1) % c;
    }
    return s;
}

// Changes 16 bytes in place. Subkeys 0 and 1 are added before the rounds, 2 to 41 are used in
// pairs by the 20 rounds, and 42 and 43 are added at the end.
void RC6EncipherBlock(const TRC6SubKeys& s, std::uint8_t* block) {
    std::uint32_t a = LoadWord(block), b = LoadWord(block + 4), c = LoadWord(block + 8),
                  d = LoadWord(block + 12);
    b += s[0];
    d += s[1];
    for (int i = 1; i <= 20; ++i) {
        // The product wraps modulo 2 to the power 32, which the cipher counts on. For b = 3 it is
        // 3 * 7 = 21, and rotated left by 5 that gives 672.
        const std::uint32_t t = CryptRol(b * (2 * b + 1), 5);
        const std::uint32_t u = CryptRol(d * (2 * d + 1), 5);
        a = CryptRol(a ^ t, u) + s[2 * i];
        c = CryptRol(c ^ u, t) + s[2 * i + 1];
        // The four words move round by one place, so the next round alters the two that were left
        // alone in this one.
        const std::uint32_t oldA = a;
        a = b;
        b = c;
        c = d;
        d = oldA;
    }
    a += s[42];
    c += s[43];
    StoreWord(block, a);
    StoreWord(block + 4, b);
    StoreWord(block + 8, c);
    StoreWord(block + 12, d);
}

// Undoes RC6EncipherBlock step by step in reverse order, so any change to one has to be mirrored
// in the other.
void RC6DecipherBlock(const TRC6SubKeys& s, std::uint8_t* block) {
    std::uint32_t a = LoadWord(block), b = LoadWord(block + 4), c = LoadWord(block + 8),
                  d = LoadWord(block + 12);
    c -= s[43];
    a -= s[42];
    for (int i = 20; i >= 1; --i) {
        // The words are moved back first. After that b and d hold what they held in the
        // enciphering round, so u and t come out the same and can be removed from c and a.
        const std::uint32_t oldD = d;
        d = c;
        c = b;
        b = a;
        a = oldD;
        const std::uint32_t u = CryptRol(d * (2 * d + 1), 5);
        const std::uint32_t t = CryptRol(b * (2 * b + 1), 5);
        c = Ror(c - s[2 * i + 1], t) ^ u;
        a = Ror(a - s[2 * i], u) ^ t;
    }
    d -= s[1];
    b -= s[0];
    StoreWord(block, a);
    StoreWord(block + 4, b);
    StoreWord(block + 8, c);
    StoreWord(block + 12, d);
}

// The two numbers act as start and step of the subkey table. The table is built once here and then
// only read, so one object can serve many messages.
TCrypter::TCrypter(std::uint32_t first, std::uint32_t second) : FFirst(first), FSecond(second) {
    const std::array<std::uint8_t, kZeroKeySize> zeroKey{};
    S = RC6KeySchedule(FFirst, FSecond, zeroKey);
}

// The result is 16 bytes longer than the data: 20 bytes give 36, of which the blocks at 0 and 16
// are enciphered and the last 4 bytes are carried over as they are. Decrypt steps through the
// blocks in the same way.
std::vector<std::uint8_t> TCrypter::Encrypt(std::span<const std::uint8_t> data) const {
    const TMD5Digest digest = MD5Buffer(data);
    // Sized once and filled: growing a 16-byte vector by insert trips a false bounds warning of the
    // optimiser.
    std::vector<std::uint8_t> buffer(digest.size() + data.size());
    std::copy(digest.begin(), digest.end(), buffer.begin());
    std::copy(data.begin(), data.end(), buffer.begin() + static_cast<std::ptrdiff_t>(digest.size()));
    for (std::size_t off = 0; off + kBlockSize <= buffer.size(); off += kBlockSize)
        EncipherBlock(buffer.data() + off);
    return buffer;
}

// Gives nullopt for fewer than 16 bytes or a digest that does not match, which keeps a failure
// apart from a valid empty text. The digest is computed over the deciphered data without the first
// block.
std::optional<std::vector<std::uint8_t>> TCrypter::Decrypt(std::span<const std::uint8_t> data) const {
    if (data.size() < kBlockSize) return std::nullopt;
    std::vector<std::uint8_t> buffer(data.begin(), data.end());
    for (std::size_t off = 0; off + kBlockSize <= buffer.size(); off += kBlockSize)
        DecipherBlock(buffer.data() + off);
    std::vector<std::uint8_t> plain(buffer.begin() + kBlockSize, buffer.end());
    TMD5Digest stored;
    std::copy_n(buffer.begin(), kBlockSize, stored.begin());
    if (!MD5DigestCompare(MD5Buffer(plain), stored)) return std::nullopt;
    return plain;
}

void TCrypter::EncryptFile(std::string_view text, std::ostream& stream) const {
    const std::vector<std::uint8_t> data = Encrypt(Bytes(text));
    stream.seekp(0);
    stream.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Null means that the file could not be read or its digest did not match. Content that is not XML
// still gives a document, one without a root element.
std::unique_ptr<TXmlDocument> TCrypter::DecryptFile(const std::string& path) const {
    std::string bytes;
    if (platform::ReadWholeFile(path, bytes) != 0) return nullptr;
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    const auto plain = Decrypt(data);
    if (!plain) return nullptr;
    return ParseXml(PlainBytesToText(*plain));
}

// Short texts are filled with zeros to one block, so "abc" becomes 16 bytes and the result 32.
// DecryptString cuts at the first zero, so a text with a zero byte inside comes back shortened.
std::vector<std::uint8_t> TCrypter::EncryptString(std::string_view text) const {
    std::vector<std::uint8_t> plain(text.begin(), text.end());
    if (plain.size() < kBlockSize) plain.resize(kBlockSize, 0);
    return Encrypt(plain);
}

std::string TCrypter::DecryptString(std::span<const std::uint8_t> buffer) const {
    const auto plain = Decrypt(buffer);
    return plain ? PlainBytesToText(*plain) : std::string();
}

void Encrypt(std::string_view text, const std::string& fileName, std::uint32_t first, std::uint32_t second) {
    const std::vector<std::uint8_t> data = TCrypter(first, second).Encrypt(Bytes(text));
    // Mode 0640: the owner may read and write, the group may read, others have no access.
    WriteFileAtomic(fileName, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                    0640);
}

std::unique_ptr<TXmlDocument> Decrypt(const std::string& fileName, std::uint32_t first,
                                      std::uint32_t second) {
    return TCrypter(first, second).DecryptFile(fileName);
}

std::string EncryptToString(std::string_view text, std::uint32_t first, std::uint32_t second) {
    return GetStringFromHex(TCrypter(first, second).Encrypt(Bytes(text)), true);
}

std::unique_ptr<TXmlDocument> DecryptFromString(std::string_view text, bool& wasAnsi, std::uint32_t first,
                                                std::uint32_t second) {
    std::unique_ptr<TXmlDocument> document;
    // The status is dropped, so empty text, bad hex and a wrong digest all come back as null.
    DecryptHexDocument(text, wasAnsi, {first, second}, document);
    return document;
}

std::string EncryptPassword(std::string_view password) {
    // Stored as empty, so a reader tells an empty password from one that fails to decipher (the
    // application settings keep the held password only in the second case).
    if (password.empty()) return {};
    try {
        auto document = CreateXmlDomDocument();
        // Fresh GUIDs in every call make the stored text differ even when the same password is
        // saved twice.
        TXmlNode root = document->append_child("root");
        SetAttributeValue(root, "guid1", TGuid::Create().ToString());
        SetAttributeValue(root, "guid2", TGuid::Create().ToString());
        SetAttributeValue(root, "passw", password);
        // Two GUIDs after the password keep its bytes out of the plain tail.
        SetAttributeValue(root, "guid3", TGuid::Create().ToString());
        SetAttributeValue(root, "guid4", TGuid::Create().ToString());
        // Read once, so both halves passed on belong to the same key even if another thread
        // changes the setting.
        const TCipherKey key = GetPasswordCipherKey();
        return EncryptToString(XmlDocumentText(*document), key.First, key.Second);
    } catch (...) {
        // A failure is logged and gives the same empty result as an empty password.
        SaveAppLog(fmt::sprintf(kEncryptPasswordError, ExceptionMessage(std::current_exception())));
        return {};
    }
}

std::string DecryptPassword(std::string_view text) {
    try {
        bool wasAnsi = false;
        std::unique_ptr<TXmlDocument> document;
        const char* reason = nullptr;
        switch (DecryptHexDocument(text, wasAnsi, GetPasswordCipherKey(), document)) {
            // Empty text stands for an empty password, as EncryptPassword stores it, so it is
            // returned without a log entry.
            case TDecryptStatus::Empty:
                return {};
            case TDecryptStatus::NotHex:
                reason = kReasonNotHex;
                break;
            case TDecryptStatus::Digest:
                reason = kReasonDigest;
                break;
            case TDecryptStatus::Ok: {
                // A matching digest does not promise the expected layout, so a missing root gets a
                // reason of its own.
                const TXmlNode root = document->child("root");
                if (root) return GetAttributeValue(root, "passw");
                reason = kReasonNoRoot;
                break;
            }
        }
        // Said, since an empty password that should not be would otherwise fail a login unexplained.
        SaveAppLog(fmt::sprintf(kDecryptPasswordError, reason));
    } catch (...) {
        SaveAppLog(fmt::sprintf(kDecryptPasswordError, ExceptionMessage(std::current_exception())));
    }
    return {};
}

}  // namespace orvik
