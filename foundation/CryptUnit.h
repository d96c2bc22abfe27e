#pragma once
// The configuration cipher: RC6 (32-bit words, 20 rounds, an all-zero 64-byte key) whose two key
// schedule constants are the key pair, in electronic-code-book mode behind an MD5 digest of the
// plain text, so that a wrong pair or a damaged file is recognised on reading. Enciphered
// configuration files and the password fields of configurations use it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/XmlUnit.h"

namespace orvik {

// The two constants that replace RC6's P32 and Q32.
struct TCipherKey {
    std::uint32_t First = 0;
    std::uint32_t Second = 0;
    bool operator==(const TCipherKey&) const = default;
};

// Key pairs are settings so an installation can choose its own (the settings code sets them at
// start); the defaults are the program's built-in pairs. Files and fields written with one pair
// read back only with that pair. Safe from any thread.
TCipherKey DefaultConfigCipherKey();    // enciphered configuration files
TCipherKey DefaultPasswordCipherKey();  // password fields
TCipherKey GetConfigCipherKey();
void SetConfigCipherKey(TCipherKey key);
TCipherKey GetPasswordCipherKey();
void SetPasswordCipherKey(TCipherKey key);

using TRC6SubKeys = std::array<std::uint32_t, 44>;

// The RC6 key schedule with its two constants given, for a key of any length (the cipher below
// always passes 64 zero bytes).
TRC6SubKeys RC6KeySchedule(std::uint32_t p, std::uint32_t q, std::span<const std::uint8_t> key);
// One 16-byte block in place, read as four little-endian words.
void RC6EncipherBlock(const TRC6SubKeys& s, std::uint8_t* block);
void RC6DecipherBlock(const TRC6SubKeys& s, std::uint8_t* block);

class TCrypter {
public:
    TCrypter(std::uint32_t first, std::uint32_t second);
    explicit TCrypter(TCipherKey key) : TCrypter(key.First, key.Second) {}

    // The enciphered form: MD5 digest of the data, then the data; every complete 16-byte block from
    // the start enciphered on its own, the last (16 + n) mod 16 bytes left as they are.
    std::vector<std::uint8_t> Encrypt(std::span<const std::uint8_t> data) const;
    // The plain data when the digest matches; nullopt for an empty or too short input or a
    // failed check.
    std::optional<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> data) const;

    // The enciphered form of a text (UTF-8) written to the stream from its start.
    void EncryptFile(std::string_view text, std::ostream& stream) const;
    // Null when the file does not exist, cannot be read or fails the check; otherwise the document
    // of the plain text up to its first zero byte (empty when it is not XML).
    std::unique_ptr<TXmlDocument> DecryptFile(const std::string& path) const;

    // The enciphered form of a text padded with zero bytes to at least 16 bytes.
    std::vector<std::uint8_t> EncryptString(std::string_view text) const;
    // The plain text up to its first zero byte; empty when the check fails. Plain text is UTF-8 as
    // written now, so no character outside the 8-bit code page is lost to a substitute;
    // Windows-1251 text of earlier versions (never valid UTF-8 once it holds a Cyrillic letter) is
    // converted. The file form reads the same way.
    std::string DecryptString(std::span<const std::uint8_t> buffer) const;

    void EncipherBlock(std::uint8_t* block) const { RC6EncipherBlock(S, block); }
    void DecipherBlock(std::uint8_t* block) const { RC6DecipherBlock(S, block); }

private:
    std::uint32_t FFirst;
    std::uint32_t FSecond;
    TRC6SubKeys S;  // depends on the pair only, so it is computed once
};

// Creates or replaces the file (mode 0640: it may hold secrets) with the enciphered form of the
// text. Raises when the file cannot be written.
void Encrypt(std::string_view text, const std::string& fileName, std::uint32_t first, std::uint32_t second);
// TCrypter::DecryptFile.
std::unique_ptr<TXmlDocument> Decrypt(const std::string& fileName, std::uint32_t first, std::uint32_t second);

// The enciphered form of the text as upper-case hex pairs separated by single blanks.
std::string EncryptToString(std::string_view text, std::uint32_t first, std::uint32_t second);
// Null for an empty text, a text that is not hex pairs (blanks skipped) or a failed check.
// Otherwise the plain text is tried as UTF-16LE XML first (the oldest form), then as 8-bit text
// (UTF-8, or Windows-1251 from earlier versions), which sets wasAnsi; a plain text that is not XML
// gives an empty document.
std::unique_ptr<TXmlDocument> DecryptFromString(std::string_view text, bool& wasAnsi, std::uint32_t first,
                                                std::uint32_t second);

// The stored form of a password: a "root" element with "guid1", "guid2", "passw", "guid3", "guid4"
// (fresh GUIDs each call, so equal passwords never give equal texts) enciphered with the password
// pair as hex text. Empty gives empty; a failure gives empty and a log line.
std::string EncryptPassword(std::string_view password);
// The password again; empty for an empty text, and empty with a log line for any failure.
std::string DecryptPassword(std::string_view text);

}  // namespace orvik
