/*
 * Turns SNMP v1, v2c and v3 messages into bytes and back, and drives one client query through v3
 * engine discovery and time resynchronisation. BER helpers sit at the bottom, the v3 key, digest
 * and cipher functions above them, then the message encoder and decoder, and the session on top. A
 * session does no network work: Begin builds FRequest, the caller sends it, and TakeReply judges
 * the answer and may ask for another send. Failures come back as false, an empty vector, nullopt
 * or a result code. Readers hand out views into the buffer they were given, so that buffer must
 * outlive them.
 */
#include "channels/SNMPCodec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace orvik {

// ---- the record ----

void TSNMPRec::MIBAdd(const std::string& oid, std::uint8_t valueType, std::span<const std::uint8_t> value) {
    // The OID text is stored unchecked. A malformed one only shows up later, when EncodePDU cannot
    // encode it and the whole message fails.
    FVarBinds.push_back({oid, valueType, std::vector<std::uint8_t>(value.begin(), value.end())});
}

void TSNMPRec::MIBAdd(const std::string& oid, const std::string& text) {
    // The explicit size keeps zero bytes inside the text and adds no terminator to the value.
    MIBAdd(oid, SNMPType::OctetString,
           std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Compares the OID as exact text and returns the first match if there are duplicates. Decoded OIDs
// carry no leading dot, so a search for ".1.3.6" does not find "1.3.6". The pointer refers to an
// element of FVarBinds and becomes invalid when that vector grows or is cleared.
const TSNMPVarBind* TSNMPRec::MIBGet(std::string_view oid) const {
    for (const TSNMPVarBind& v : FVarBinds)
        if (v.OID == oid) return &v;
    return nullptr;
}

// ---- BER ----

bool TBerReader::Read(std::uint8_t& tag, std::span<const std::uint8_t>& content) {
    const std::size_t size = FData.size();
    // Works on a local position and stores it in FPos only at the very end, so a failed read
    // leaves the reader where it was. Expect depends on this.
    std::size_t pos = FPos;
    if (pos + 2 > size) return false;
    tag = FData[pos++];
    if ((tag & 0x1F) == 0x1F) return false;  // multi-byte tags are not SNMP's
    std::size_t length = FData[pos++];
    // With the top bit set, the low seven bits count the length bytes that follow: 82 01 2C gives
    // count 2 and a length of 0x012C, 300.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        // 0x80 is the indefinite form; more than four length bytes is more than any datagram.
        if (count == 0 || count > 4 || pos + count > size) return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | FData[pos++];
    }
    // Compared by subtraction because pos is at most size here, while pos + length could wrap
    // where size_t has 32 bits.
    if (length > size - pos) return false;
    content = FData.subspan(pos, length);
    FPos = pos + length;
    return true;
}

bool TBerReader::Expect(std::uint8_t tag, std::span<const std::uint8_t>& content) {
    // A wrong tag puts the position back, so the caller may try another type on the same element.
    // The content view has already been overwritten by then and must not be used after a false
    // result.
    const std::size_t saved = FPos;
    std::uint8_t got = 0;
    if (!Read(got, content)) return false;
    if (got == tag) return true;
    FPos = saved;
    return false;
}

bool TBerReader::Enter(std::uint8_t tag, TBerReader& inner) {
    // Bounds how deeply input can nest. The check comes before the read, so a refusal does not
    // consume the element.
    if (FDepth + 1 > BerMaxDepth) return false;
    std::span<const std::uint8_t> content;
    if (!Expect(tag, content)) return false;
    // Replaces whatever reader the caller passed in, which is why callers start with an empty
    // placeholder at depth 0. The parent already stands after the whole element, so both can be
    // read independently.
    inner = TBerReader(content, FDepth + 1);
    return true;
}

bool TBerReader::ReadInteger(std::int64_t& value) {
    std::span<const std::uint8_t> content;
    return Expect(SNMPType::Integer, content) && BerDecodeInteger(content, value);
}

bool TBerReader::ReadInt32(std::int32_t& value) {
    std::int64_t v = 0;
    // The element is consumed even if its value is out of range; value is left untouched in that
    // case.
    if (!ReadInteger(v) || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

bool TBerReader::ReadOctets(std::span<const std::uint8_t>& value) {
    return Expect(SNMPType::OctetString, value);
}

bool TBerReader::ReadOID(std::string& oid) {
    std::span<const std::uint8_t> content;
    return Expect(SNMPType::ObjectId, content) && BerDecodeOID(content, oid);
}

// Produces the shortest two's complement form, high byte first. 128 becomes 00 80, as a lone 80
// would read back as -128, and -129 becomes FF 7F.
std::vector<std::uint8_t> BerEncodeInteger(std::int64_t value) {
    std::vector<std::uint8_t> out;
    for (int shift = 56; shift > 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(value >> shift);
        const auto next = static_cast<std::uint8_t>(value >> (shift - 8));
        // A leading byte is redundant when it only repeats the sign of the next one.
        if (out.empty() && ((byte == 0x00 && !(next & 0x80)) || (byte == 0xFF && (next & 0x80)))) continue;
        out.push_back(byte);
    }
    // The lowest byte is written outside the loop so that 0 and -1, whose higher bytes are all
    // redundant, still yield one byte.
    out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

std::vector<std::uint8_t> BerEncodeUnsigned(std::uint64_t value) {
    std::vector<std::uint8_t> out;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(value >> shift);
        // Skips leading zero bytes except the last one, so 0 is encoded as a single 00.
        if (out.empty() && byte == 0 && shift > 0) continue;
        // A first byte with its top bit set would look negative in BER, so a zero goes before it:
        // 128 becomes 00 80, and values from 2^63 up take nine bytes.
        if (out.empty() && (byte & 0x80)) out.push_back(0);
        out.push_back(byte);
    }
    return out;
}

bool BerDecodeInteger(std::span<const std::uint8_t> content, std::int64_t& value) {
    if (content.empty() || content.size() > 8) return false;
    // Starting from all ones for a negative first byte extends the sign: FF 7F shifts in to give
    // -129. With eight bytes the starting value is shifted out entirely.
    std::uint64_t v = (content[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (const std::uint8_t b : content) v = (v << 8) | b;
    value = static_cast<std::int64_t>(v);
    return true;
}

bool BerDecodeUnsigned(std::span<const std::uint8_t> content, std::uint64_t& value) {
    // Nine bytes are accepted only when the first is the zero that BerEncodeUnsigned puts before a
    // value of 2^63 or more. Without such a zero the top bit still counts as magnitude, so 80
    // reads as 128.
    if (content.empty() || content.size() > 9 || (content.size() == 9 && content[0] != 0)) return false;
    std::uint64_t v = 0;
    for (const std::uint8_t b : content) v = (v << 8) | b;
    value = v;
    return true;
}

namespace {
void AppendBase128(std::vector<std::uint8_t>& out, std::uint64_t v) {
    // Ten groups of seven bits are enough for 64 bits. The groups come out lowest first and are
    // then written in reverse, with the top bit set on all but the last: 311 is 2 * 128 + 55 and
    // becomes 82 37.
    std::uint8_t tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n > 1) out.push_back(static_cast<std::uint8_t>(tmp[--n] | 0x80));
    out.push_back(tmp[0]);
}
}  // namespace

std::optional<std::vector<std::uint8_t>> BerEncodeOID(std::string_view oid) {
    std::vector<std::uint32_t> parts;
    std::size_t pos = 0;
    if (!oid.empty() && oid[0] == '.') pos = 1;  // a leading dot is common in MIB texts
    // The bound is <= so that an empty text or a trailing dot gets one more pass, finds an empty
    // part and is rejected.
    while (pos <= oid.size()) {
        const std::size_t end = std::min(oid.find('.', pos), oid.size());
        std::uint32_t v = 0;
        const auto [ptr, ec] = std::from_chars(oid.data() + pos, oid.data() + end, v);
        // The pointer check rejects parts with trailing characters such as "12a"; the error code
        // covers empty parts, signs and numbers above 32 bits.
        if (ec != std::errc() || ptr != oid.data() + end || end == pos) return std::nullopt;
        parts.push_back(v);
        pos = end + 1;
    }
    if (parts.size() < 2 || parts[0] > 2 || (parts[0] < 2 && parts[1] >= 40)) return std::nullopt;
    std::vector<std::uint8_t> out;
    AppendBase128(out, std::uint64_t{parts[0]} * 40 + parts[1]);
    for (std::size_t i = 2; i < parts.size(); ++i) AppendBase128(out, parts[i]);
    return out;
}

bool BerDecodeOID(std::span<const std::uint8_t> content, std::string& oid) {
    if (content.empty()) return false;
    oid.clear();
    std::uint64_t v = 0;
    bool first = true;
    bool inside = false;
    for (const std::uint8_t b : content) {
        // Tested before the shift, so v stays below 2^57 and cannot overflow however many
        // continuation bytes the input holds.
        if (v >> 50) return false;  // far beyond any 32-bit sub-identifier
        v = (v << 7) | (b & 0x7F);
        inside = (b & 0x80) != 0;
        if (inside) continue;
        if (first) {
            // Undoes the packing of the first two parts. Roots 0 and 1 have only 40 children each,
            // so anything from 80 up belongs to root 2: 88 37 is 1079, which gives 2.999.
            const std::uint64_t a = v < 40 ? 0 : (v < 80 ? 1 : 2);
            if (v - a * 40 > 0xFFFFFFFF) return false;
            oid = std::to_string(a) + "." + std::to_string(v - a * 40);
            first = false;
        } else {
            if (v > 0xFFFFFFFF) return false;
            oid += "." + std::to_string(v);
        }
        v = 0;
    }
    // Input that stops on a byte with the continuation bit is cut short and refused. The text may
    // hold the parts read so far when the result is false.
    return !inside;
}

// Writes tag, length and content. The content must not be a view into out, since the first
// push_back may move that buffer.
void BerAppend(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
    out.push_back(tag);
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        // The long form gives the number of length bytes, then the length itself, high byte first:
        // 300 is written as 82 01 2C. HeaderSize has to agree with the size chosen here.
        int bytes = n > 0xFFFFFF ? 4 : n > 0xFFFF ? 3 : n > 0xFF ? 2 : 1;
        out.push_back(static_cast<std::uint8_t>(0x80 | bytes));
        while (bytes--) out.push_back(static_cast<std::uint8_t>(n >> (8 * bytes)));
    }
    out.insert(out.end(), content.begin(), content.end());
}

// ---- keys and ciphers ----

namespace {

using TBytes = std::vector<std::uint8_t>;
using TSpan = std::span<const std::uint8_t>;

const EVP_MD* AuthDigest(TV3Auth auth) {
    return auth == AuthSHA1 ? EVP_sha1() : EVP_md5();
}

// OpenSSL 3 keeps single DES in its "legacy" provider; loading any provider by hand stops the
// automatic load of "default", so both are loaded once for the process.
// The ciphers come from a library context of their own, with the "legacy" provider (single DES
// lives there in OpenSSL 3) and "default" loaded explicitly; the process's default context is left
// as it is.
OSSL_LIB_CTX* gCipherContext = nullptr;
OSSL_PROVIDER* gLegacyProvider = nullptr;
OSSL_PROVIDER* gDefaultProvider = nullptr;

// Runs at process exit. The providers were loaded into the context, so they are unloaded before it
// is freed.
void FreeCipherContext() {
    if (gLegacyProvider) OSSL_PROVIDER_unload(gLegacyProvider);
    if (gDefaultProvider) OSSL_PROVIDER_unload(gDefaultProvider);
    if (gCipherContext) OSSL_LIB_CTX_free(gCipherContext);
    gLegacyProvider = gDefaultProvider = nullptr;
    gCipherContext = nullptr;
}

OSSL_LIB_CTX* CipherContext() {
    static std::once_flag once;
    // Thread-safe and done once, so a context that could not be created stays null for the rest of
    // the process. A provider that fails to load is noticed later, when RunCipher cannot fetch the
    // cipher.
    std::call_once(once, [] {
        gCipherContext = OSSL_LIB_CTX_new();
        if (!gCipherContext) return;
        gLegacyProvider = OSSL_PROVIDER_load(gCipherContext, "legacy");
        gDefaultProvider = OSSL_PROVIDER_load(gCipherContext, "default");
        std::atexit(FreeCipherContext);
    });
    return gCipherContext;
}

struct TCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct TCipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

std::optional<TBytes> RunCipher(const char* name, TSpan key, TSpan iv, TSpan input, bool encrypt) {
    OSSL_LIB_CTX* context = CipherContext();
    if (!context) return std::nullopt;
    std::unique_ptr<EVP_CIPHER, TCipherFree> cipher(EVP_CIPHER_fetch(context, name, nullptr));
    if (!cipher) return std::nullopt;
    // OpenSSL reads the key and IV through bare pointers with lengths fixed by the cipher, so
    // short ones must be stopped here. Extra bytes are ignored.
    if (key.size() < static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher.get())) ||
        iv.size() < static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher.get())))
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1)
        return std::nullopt;
    // With padding off, CBC output has the size of its input, and input that is not a whole number
    // of blocks makes the final call fail. CFB takes any length.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    TBytes out(input.size() + 32);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

void PutUint32(TBytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// DES and 3DES: the pre-IV (the last 8 key bytes) XOR the salt.
bool CbcParams(TV3Priv priv, TSpan privKey, TSpan salt, TBytes& key, TBytes& iv) {
    // The cipher key and pre-IV lie one after the other: DES needs 8 + 8 = 16 bytes of privKey,
    // 3DES 24 + 8 = 32, which is the length SNMPPrivacyKey produces for it.
    const std::size_t keyLength = priv == Priv3DES ? 24 : 8;
    const std::size_t preIv = priv == Priv3DES ? 24 : 8;
    if (privKey.size() < preIv + 8 || salt.size() != 8) return false;
    key.assign(privKey.begin(), privKey.begin() + static_cast<long>(keyLength));
    iv.resize(8);
    for (std::size_t i = 0; i < 8; ++i) iv[i] = privKey[preIv + i] ^ salt[i];
    return true;
}

const char* CipherName(TV3Priv priv) {
    switch (priv) {
        case PrivDES:
            return "DES-CBC";
        case Priv3DES:
            return "DES-EDE3-CBC";
        case PrivAES:
            return "AES-128-CFB";
    }
    return "";
}

}  // namespace

// Hashes the password repeated to 1048576 bytes, as USM prescribes, in 16384 chunks of 64. The
// result does not depend on an engine yet; SNMPLocalizeKey adds that. Returns an empty key for an
// empty password, which would otherwise lead to a division by zero below.
std::vector<std::uint8_t> SNMPPasswordToKey(TV3Auth auth, std::string_view password) {
    if (password.empty()) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), AuthDigest(auth), nullptr) != 1) return {};
    std::uint8_t chunk[64];
    std::size_t index = 0;
    for (std::size_t count = 0; count < 1048576; count += sizeof(chunk)) {
        // The index runs on from chunk to chunk so the repetition is unbroken: with "abc" the
        // first chunk ends on 'a' and the second starts on 'b'.
        for (std::uint8_t& b : chunk) b = static_cast<std::uint8_t>(password[index++ % password.size()]);
        EVP_DigestUpdate(ctx.get(), chunk, sizeof(chunk));
    }
    TBytes key(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), key.data(), &length) != 1) return {};
    key.resize(length);
    OPENSSL_cleanse(chunk, sizeof(chunk));
    return key;
}

std::vector<std::uint8_t> SNMPLocalizeKey(TV3Auth auth, std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> engineID) {
    // An empty key means that the step before failed; passing it on lets callers chain the calls
    // and test only the end result.
    if (key.empty()) return {};
    // Hashes key, engine id and key again, so the same password yields a different key on each
    // engine.
    TBytes input(key.begin(), key.end());
    input.insert(input.end(), engineID.begin(), engineID.end());
    input.insert(input.end(), key.begin(), key.end());
    TBytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_Digest(input.data(), input.size(), out.data(), &length, AuthDigest(auth), nullptr) != 1)
        return {};
    OPENSSL_cleanse(input.data(), input.size());
    out.resize(length);
    return out;
}

std::vector<std::uint8_t> SNMPPrivacyKey(TV3Auth auth, TV3Priv priv, std::string_view password,
                                         std::span<const std::uint8_t> engineID) {
    TBytes key = SNMPLocalizeKey(auth, SNMPPasswordToKey(auth, password), engineID);
    // DES and AES need only 16 bytes, which one MD5 (16) or SHA-1 (20) result covers. 3DES needs
    // 32 and goes on to the loop.
    if (key.empty() || priv != Priv3DES) return key;
    TBytes last = key;
    while (key.size() < 32) {
        const std::string_view previous(reinterpret_cast<const char*>(last.data()), last.size());
        // Each further piece treats the previous localized key as a password and runs the full
        // derivation again. MD5 gives 16 + 16 = 32 bytes, SHA-1 gives 20 + 20 = 40, cut to 32
        // afterwards.
        last = SNMPLocalizeKey(auth, SNMPPasswordToKey(auth, previous), engineID);
        if (last.empty()) return {};
        key.insert(key.end(), last.begin(), last.end());
    }
    key.resize(32);
    return key;
}

std::vector<std::uint8_t> SNMPAuthDigest(TV3Auth auth, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message) {
    TBytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (!HMAC(AuthDigest(auth), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
              out.data(), &length) ||
        length < 12)
        return {};
    // USM sends only the first 12 bytes of the HMAC. This must stay equal to AuthParamsSize, which
    // EncodeV3 and DecodeV3 compare against.
    out.resize(12);
    return out;
}

// Encrypts the scoped PDU and fills privParams with the 8-byte salt, which travels in the message
// so that the receiver can rebuild the IV. The caller must change saltCounter for every message
// under the same key, or IVs repeat.
std::optional<std::vector<std::uint8_t>> SNMPEncrypt(TV3Priv priv, std::span<const std::uint8_t> privKey,
                                                     std::int32_t boots, std::int32_t engineTime,
                                                     std::uint64_t saltCounter,
                                                     std::span<const std::uint8_t> plain,
                                                     std::vector<std::uint8_t>& privParams) {
    privParams.clear();
    TBytes key, iv;
    if (priv == PrivAES) {
        if (privKey.size() < 16) return std::nullopt;
        PutUint32(privParams, static_cast<std::uint32_t>(saltCounter >> 32));
        PutUint32(privParams, static_cast<std::uint32_t>(saltCounter));
        key.assign(privKey.begin(), privKey.begin() + 16);
        PutUint32(iv, static_cast<std::uint32_t>(boots));
        PutUint32(iv, static_cast<std::uint32_t>(engineTime));
        // The AES IV is boots (4), time (4) and salt (8), 16 bytes together. Boots and time must
        // therefore be the same values that the message header carries.
        iv.insert(iv.end(), privParams.begin(), privParams.end());
        return RunCipher(CipherName(priv), key, iv, plain, true);
    }
    PutUint32(privParams, static_cast<std::uint32_t>(boots));
    // For DES and 3DES the salt is the boots value followed by the low 32 bits of the counter; the
    // high half is not used.
    PutUint32(privParams, static_cast<std::uint32_t>(saltCounter));
    if (!CbcParams(priv, privKey, privParams, key, iv)) return std::nullopt;
    // CBC works on whole blocks; the receiver ignores what follows the scoped PDU's own length.
    TBytes padded(plain.begin(), plain.end());
    // Rounds up to a multiple of 8 with zeros: 21 bytes become 24, and 24 stay 24.
    padded.resize((padded.size() + 7) / 8 * 8, 0);
    return RunCipher(CipherName(priv), key, iv, padded, true);
}

// Rebuilds the IV from the received salt; boots and engineTime matter only for AES. No padding is
// checked, so a wrong key still returns bytes, and DecodeV3 has to notice that they do not parse.
std::optional<std::vector<std::uint8_t>> SNMPDecrypt(TV3Priv priv, std::span<const std::uint8_t> privKey,
                                                     std::int32_t boots, std::int32_t engineTime,
                                                     std::span<const std::uint8_t> privParams,
                                                     std::span<const std::uint8_t> cipher) {
    if (privParams.size() != 8) return std::nullopt;
    TBytes key, iv;
    if (priv == PrivAES) {
        if (privKey.size() < 16) return std::nullopt;
        key.assign(privKey.begin(), privKey.begin() + 16);
        PutUint32(iv, static_cast<std::uint32_t>(boots));
        PutUint32(iv, static_cast<std::uint32_t>(engineTime));
        iv.insert(iv.end(), privParams.begin(), privParams.end());
        return RunCipher(CipherName(priv), key, iv, cipher, false);
    }
    if (cipher.size() % 8 != 0 || !CbcParams(priv, privKey, privParams, key, iv)) return std::nullopt;
    return RunCipher(CipherName(priv), key, iv, cipher, false);
}

// ---- messages ----

namespace {

// Bits of the one-byte msgFlags field. FlagPriv without FlagAuth is not a valid level, and
// DecodeV3 refuses it.
inline constexpr std::uint8_t FlagAuth = 0x01;
inline constexpr std::uint8_t FlagPriv = 0x02;
inline constexpr std::uint8_t FlagReportable = 0x04;
inline constexpr std::int64_t SecurityModelUSM = 3;
inline constexpr std::size_t AuthParamsSize = 12;

void AppendInteger(TBytes& out, std::int64_t v) {
    BerAppend(out, SNMPType::Integer, BerEncodeInteger(v));
}
void AppendOctets(TBytes& out, TSpan v) {
    BerAppend(out, SNMPType::OctetString, v);
}
void AppendText(TBytes& out, std::string_view v) {
    AppendOctets(out, TSpan(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
}
// The size of a tag and length for content of n bytes.
std::size_t HeaderSize(std::size_t n) {
    // Must match the lengths BerAppend writes, because EncodeV3 uses it to find the digest's
    // place: content of 300 bytes has a header of 4.
    return n < 0x80 ? 2 : n <= 0xFF ? 3 : n <= 0xFFFF ? 4 : n <= 0xFFFFFF ? 5 : 6;
}

// Builds from the inside out, since BER puts each length before its content. One OID that cannot
// be encoded fails the whole PDU. Values are written as raw content bytes, so they must already
// suit their type.
std::optional<TBytes> EncodePDU(const TSNMPRec& rec) {
    TBytes list;
    for (const TSNMPVarBind& v : rec.FVarBinds) {
        const auto oid = BerEncodeOID(v.OID);
        if (!oid) return std::nullopt;
        TBytes bind;
        BerAppend(bind, SNMPType::ObjectId, *oid);
        BerAppend(bind, v.ValueType, v.Value);
        BerAppend(list, SNMPType::Sequence, bind);
    }
    TBytes body;
    AppendInteger(body, rec.FID);
    AppendInteger(body, rec.FErrorStatus);
    AppendInteger(body, rec.FErrorIndex);
    BerAppend(body, SNMPType::Sequence, list);
    TBytes pdu;
    BerAppend(pdu, rec.FPDUType, body);
    return pdu;
}

// Fills rec as it reads, so after a false result rec may be partly changed. Bytes left in the
// reader after the PDU are for the caller to check.
bool DecodePDU(TBerReader& reader, TSNMPRec& rec) {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> content;
    if (!reader.Read(tag, content)) return false;
    // Accepts the context-specific constructed tags up to Report, except the v1 Trap, whose body
    // has other fields than the id, status and index read below.
    if ((tag & 0xE0) != 0xA0 || tag > SNMPPDU::Report || tag == SNMPPDU::Trap) return false;
    if (reader.GetDepth() + 1 > BerMaxDepth) return false;
    TBerReader pdu(content, reader.GetDepth() + 1);
    rec.FPDUType = tag;
    if (!pdu.ReadInt32(rec.FID) || !pdu.ReadInt32(rec.FErrorStatus) || !pdu.ReadInt32(rec.FErrorIndex))
        return false;
    TBerReader list(std::span<const std::uint8_t>{}, 0);
    if (!pdu.Enter(SNMPType::Sequence, list)) return false;
    rec.FVarBinds.clear();
    while (!list.AtEnd()) {
        TBerReader bind(std::span<const std::uint8_t>{}, 0);
        if (!list.Enter(SNMPType::Sequence, bind)) return false;
        TSNMPVarBind v;
        std::span<const std::uint8_t> value;
        // A binding is exactly one OID and one value; anything after them makes the message
        // undecodable.
        if (!bind.ReadOID(v.OID) || !bind.Read(v.ValueType, value) || !bind.AtEnd()) return false;
        v.Value.assign(value.begin(), value.end());
        rec.FVarBinds.push_back(std::move(v));
    }
    return true;
}

std::optional<TBytes> EncodeV3(const TSNMPRec& rec, const TSNMPKeys* keys) {
    const bool auth = rec.FFlags != NoAuthNoPriv;
    const bool priv = rec.FFlags == AuthPriv;
    // Checked first because the lines below dereference keys. AuthPriv also sets auth, so keys is
    // known to be non-null by the time Priv is tested.
    if (auth && (!keys || keys->Auth.empty())) return std::nullopt;
    if (priv && keys->Priv.empty()) return std::nullopt;

    const auto pdu = EncodePDU(rec);
    if (!pdu) return std::nullopt;
    TBytes scopedBody;
    AppendOctets(scopedBody, rec.FContextEngineID);
    AppendText(scopedBody, rec.FContextName);
    scopedBody.insert(scopedBody.end(), pdu->begin(), pdu->end());
    TBytes scoped;
    BerAppend(scoped, SNMPType::Sequence, scopedBody);

    TBytes privParams;
    TBytes msgData;
    if (priv) {
        const auto cipher = SNMPEncrypt(rec.FPrivMode, keys->Priv, rec.FAuthEngineBoots, rec.FAuthEngineTime,
                                        keys->SaltCounter, scoped, privParams);
        if (!cipher) return std::nullopt;
        AppendOctets(msgData, *cipher);
    } else {
        msgData = std::move(scoped);
    }

    TBytes header;
    AppendInteger(header, rec.FMsgID);
    AppendInteger(header, rec.FMaxSize);
    const std::uint8_t flags = static_cast<std::uint8_t>((auth ? FlagAuth : 0) | (priv ? FlagPriv : 0) |
                                                         (rec.FFlagReportable ? FlagReportable : 0));
    AppendOctets(header, TSpan(&flags, 1));
    AppendInteger(header, SecurityModelUSM);

    // USM parameters; the digest goes into 12 zero bytes whose place is worked out on the way.
    TBytes usm;
    AppendOctets(usm, rec.FAuthEngineID);
    AppendInteger(usm, rec.FAuthEngineBoots);
    AppendInteger(usm, rec.FAuthEngineTime);
    AppendText(usm, rec.FUserName);
    // Taken before the digest field is appended; the 2 skips that field's own tag and length. Each
    // enclosing layer then adds what comes before it. With an engine id of 5 bytes, one-byte boots
    // and time and user "bob", usm holds 7 + 3 + 3 + 5 = 18 bytes here, so authAt is 20.
    std::size_t authAt = usm.size() + 2;  // inside usm's content
    const TBytes zeros(auth ? AuthParamsSize : 0, 0);
    AppendOctets(usm, zeros);
    AppendOctets(usm, privParams);
    TBytes usmSeq;
    BerAppend(usmSeq, SNMPType::Sequence, usm);
    authAt += HeaderSize(usm.size());

    TBytes body;
    AppendInteger(body, SNMP_V3);
    BerAppend(body, SNMPType::Sequence, header);
    // Must run before usmSeq is appended, while body holds only what precedes it. Continuing the
    // example: 22 after the sequence header, then 18 bytes of version and header and 2 for the
    // octet string give 42, and a 2-byte outer header makes it 44.
    authAt += body.size() + HeaderSize(usmSeq.size());
    BerAppend(body, SNMPType::OctetString, usmSeq);
    body.insert(body.end(), msgData.begin(), msgData.end());
    TBytes message;
    BerAppend(message, SNMPType::Sequence, body);
    authAt += HeaderSize(body.size());

    if (auth) {
        // The digest covers the complete message with the field still zero, so it has to be the
        // last thing written. Any later change to the message would invalidate it.
        const TBytes digest = SNMPAuthDigest(rec.FAuthMode, keys->Auth, message);
        if (digest.size() != AuthParamsSize || authAt + AuthParamsSize > message.size()) return std::nullopt;
        std::copy(digest.begin(), digest.end(), message.begin() + static_cast<long>(authAt));
    }
    return message;
}

// Parses in wire order and fills rec on the way, so the message id, flags and engine fields are
// available even when the digest or decryption fails. rec.FAuthMode and rec.FPrivMode must be set
// by the caller, because the message does not name its algorithms.
TSNMPDecodeResult DecodeV3(TSpan bytes, TBerReader& message, TSNMPRec& rec, const TSNMPKeys* keys) {
    TBerReader header(TSpan{}, 0);
    if (!message.Enter(SNMPType::Sequence, header)) return drNotDecodable;
    std::span<const std::uint8_t> flags;
    std::int64_t model = 0;
    if (!header.ReadInt32(rec.FMsgID) || !header.ReadInt32(rec.FMaxSize) || !header.ReadOctets(flags) ||
        flags.size() != 1 || !header.ReadInteger(model) || model != SecurityModelUSM)
        return drNotDecodable;
    const bool auth = (flags[0] & FlagAuth) != 0;
    const bool priv = (flags[0] & FlagPriv) != 0;
    if (priv && !auth) return drNotDecodable;
    rec.FFlags = priv ? AuthPriv : auth ? AuthNoPriv : NoAuthNoPriv;
    rec.FFlagReportable = (flags[0] & FlagReportable) != 0;

    std::span<const std::uint8_t> usmOctets, engineID, userName, authParams, privParams;
    if (!message.ReadOctets(usmOctets)) return drNotDecodable;
    // The USM parameters are a sequence wrapped in an octet string, so a second reader opens that
    // string's content, carrying the depth on.
    TBerReader usmOuter(usmOctets, message.GetDepth());
    TBerReader usm(TSpan{}, 0);
    if (!usmOuter.Enter(SNMPType::Sequence, usm) || !usm.ReadOctets(engineID) ||
        !usm.ReadInt32(rec.FAuthEngineBoots) || !usm.ReadInt32(rec.FAuthEngineTime) ||
        !usm.ReadOctets(userName) || !usm.ReadOctets(authParams) || !usm.ReadOctets(privParams))
        return drNotDecodable;
    rec.FAuthEngineID.assign(engineID.begin(), engineID.end());
    rec.FUserName.assign(userName.begin(), userName.end());

    if (auth) {
        // Missing keys count as a wrong digest. The length test also guarantees that the 12 bytes
        // cleared below lie inside the message.
        if (!keys || keys->Auth.empty() || authParams.size() != AuthParamsSize) return drWrongDigest;
        TBytes copy(bytes.begin(), bytes.end());
        // authParams is a view into bytes, so the pointer difference is the digest's offset. Those
        // bytes are zeroed in a copy to recreate what the sender hashed. This works only while
        // bytes is the same buffer that message was opened on.
        const std::size_t at = static_cast<std::size_t>(authParams.data() - bytes.data());
        std::fill(copy.begin() + static_cast<long>(at), copy.begin() + static_cast<long>(at + AuthParamsSize),
                  0);
        const TBytes digest = SNMPAuthDigest(rec.FAuthMode, keys->Auth, copy);
        if (digest.size() != AuthParamsSize ||
            CRYPTO_memcmp(digest.data(), authParams.data(), AuthParamsSize) != 0)
            return drWrongDigest;
    }

    // Declared outside the branch because scoped, and the views read from it, point into this
    // buffer until the end of the function.
    TBytes plain;
    TBerReader scoped(TSpan{}, 0);
    if (priv) {
        std::span<const std::uint8_t> cipher;
        if (!message.ReadOctets(cipher)) return drNotDecodable;
        if (!keys || keys->Priv.empty()) return drNotDecrypted;
        auto decrypted = SNMPDecrypt(rec.FPrivMode, keys->Priv, rec.FAuthEngineBoots, rec.FAuthEngineTime,
                                     privParams, cipher);
        if (!decrypted) return drNotDecrypted;
        plain = std::move(*decrypted);
        // CBC padding may follow the scoped PDU: only its first TLV counts.
        TBerReader plainReader(plain, message.GetDepth());
        // Decrypting with a wrong key usually gives bytes that are not a sequence, so this is
        // reported as a decryption failure, not as a malformed message.
        if (!plainReader.Enter(SNMPType::Sequence, scoped)) return drNotDecrypted;
    } else if (!message.Enter(SNMPType::Sequence, scoped)) {
        return drNotDecodable;
    }
    std::span<const std::uint8_t> contextEngine, contextName;
    if (!scoped.ReadOctets(contextEngine) || !scoped.ReadOctets(contextName)) return drNotDecodable;
    rec.FContextEngineID.assign(contextEngine.begin(), contextEngine.end());
    rec.FContextName.assign(contextName.begin(), contextName.end());
    if (!DecodePDU(scoped, rec) || !scoped.AtEnd()) return drNotDecodable;
    return message.AtEnd() ? drOK : drNotDecodable;
}

}  // namespace

// Only v3 uses keys. Other versions are the version number, the community and the PDU in one
// sequence; nullopt then means that an OID was malformed.
std::optional<std::vector<std::uint8_t>> EncodeSNMPMessage(const TSNMPRec& rec, const TSNMPKeys* keys) {
    if (rec.FVersion == SNMP_V3) return EncodeV3(rec, keys);
    const auto pdu = EncodePDU(rec);
    if (!pdu) return std::nullopt;
    TBytes body;
    AppendInteger(body, rec.FVersion);
    AppendText(body, rec.FCommunity);
    body.insert(body.end(), pdu->begin(), pdu->end());
    TBytes message;
    BerAppend(message, SNMPType::Sequence, body);
    return message;
}

// Reads the version first, since the layout after it differs. rec is not cleared beforehand, so
// fields the message does not carry keep their values, and on failure it may be half filled.
TSNMPDecodeResult DecodeSNMPMessage(std::span<const std::uint8_t> bytes, TSNMPRec& rec,
                                    const TSNMPKeys* keys) {
    TBerReader outer(bytes, 0);
    TBerReader message(TSpan{}, 0);
    // The datagram must be exactly one sequence; trailing bytes are refused.
    if (!outer.Enter(SNMPType::Sequence, message) || !outer.AtEnd()) return drNotDecodable;
    std::int64_t version = 0;
    if (!message.ReadInteger(version)) return drNotDecodable;
    if (version == SNMP_V3) {
        rec.FVersion = SNMP_V3;
        return DecodeV3(bytes, message, rec, keys);
    }
    if (version != SNMP_V1 && version != SNMP_V2C) return drNotDecodable;
    rec.FVersion = static_cast<int>(version);
    std::span<const std::uint8_t> community;
    if (!message.ReadOctets(community)) return drNotDecodable;
    rec.FCommunity.assign(community.begin(), community.end());
    if (!DecodePDU(message, rec) || !message.AtEnd()) return drNotDecodable;
    return drOK;
}

// ---- the session ----

void TSNMPSession::Seed(std::uint32_t seed, std::uint64_t salt) {
    // Keeps the start between 1 and 0x3FFFFFFF, so it is positive and not zero whatever the seed
    // is.
    FNextId = (seed & 0x3FFFFFFF) | 1;
    FKeys.SaltCounter = salt;
}

// Wraps to 1 and not to 0, because Begin takes an FID of 0 as a request to choose one.
std::int32_t TSNMPSession::NextId() {
    // Positive 31-bit ids: some agents take a negative id for a malformed one.
    FNextId = FNextId >= 0x7FFFFFFF ? 1 : FNextId + 1;
    return static_cast<std::int32_t>(FNextId);
}

// Starts a query and drops the state of the one before. ssSend means that FRequest is ready to go
// out. In v3 the query is kept in FQuery, so it can be built after discovery and again after a
// time report with the same FID.
TSNMPSession::TStep TSNMPSession::Begin(const TSNMPRec& query, std::int64_t nowMs) {
    FQuery = query;
    if (FQuery.FID == 0) FQuery.FID = NextId();
    FRetried = false;
    if (FQuery.FVersion != SNMP_V3) {
        const auto bytes = EncodeSNMPMessage(FQuery);
        if (!bytes) return ssFailed;
        FRequest = *bytes;
        FWaitId = FQuery.FID;
        FDiscovering = false;
        return ssSend;
    }
    return FEngineKnown ? SendQuery(nowMs) : SendDiscovery();
}

// Asks an unknown engine to identify itself with an empty, unauthenticated v3 message; its Report
// carries the engine id, boots and time that SendQuery needs.
TSNMPSession::TStep TSNMPSession::SendDiscovery() {
    TSNMPRec probe;
    probe.FVersion = SNMP_V3;
    probe.FID = NextId();
    probe.FMsgID = NextId();
    probe.FFlags = NoAuthNoPriv;
    probe.FFlagReportable = true;
    // Dereferenced without a test: the probe has no bindings and needs no keys, which are the
    // causes of a nullopt here.
    FRequest = *EncodeSNMPMessage(probe);
    FWaitId = probe.FMsgID;
    FDiscovering = true;
    return ssSend;
}

TSNMPSession::TStep TSNMPSession::SendQuery(std::int64_t nowMs) {
    TSNMPRec rec = FQuery;
    rec.FMsgID = NextId();
    rec.FAuthEngineID = FEngineID;
    rec.FAuthEngineBoots = FEngineBoots;
    // Carries the engine's clock forward from when it was learned: time 500 taken at 10000 ms
    // gives 503 at 13500 ms. nowMs must come from the same clock in Begin and TakeReply.
    const std::int64_t elapsed = (nowMs - FEngineTimeAt) / 1000;
    rec.FAuthEngineTime =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(FEngineTime + elapsed, 0, INT32_MAX));
    rec.FContextEngineID = FEngineID;
    if (rec.FFlags != NoAuthNoPriv) {
        // Stretching a password costs a megabyte of hashing: keys are made again only when the
        // engine, a password or a mode changed.
        std::string wanted;
        // The text gathers everything the keys depend on. Without privacy, 0xFF and an empty
        // password stand in, so a privacy setting that is not in use does not force new keys.
        wanted.push_back(static_cast<char>(rec.FAuthMode));
        wanted.push_back(static_cast<char>(rec.FFlags == AuthPriv ? rec.FPrivMode : 0xFF));
        wanted.append(FEngineID.begin(), FEngineID.end());
        wanted += '\0' + rec.FPassword + '\0' + (rec.FFlags == AuthPriv ? rec.FPrivPassword : std::string());
        if (wanted != FKeysFor) {
            FKeys.Auth =
                SNMPLocalizeKey(rec.FAuthMode, SNMPPasswordToKey(rec.FAuthMode, rec.FPassword), FEngineID);
            FKeys.Priv = rec.FFlags == AuthPriv
                             ? SNMPPrivacyKey(rec.FAuthMode, rec.FPrivMode, rec.FPrivPassword, FEngineID)
                             : TBytes();
            FKeysFor = std::move(wanted);
        }
        // Raised before each authenticated request is built, a retry included, so that no two
        // share a salt.
        ++FKeys.SaltCounter;
    }
    // Keys that could not be derived are empty, and EncodeV3 turns them into a failure here
    // instead of sending an unsigned request.
    const auto bytes = EncodeSNMPMessage(rec, &FKeys);
    if (!bytes) return ssFailed;
    FRequest = *bytes;
    FWaitId = rec.FMsgID;
    FDiscovering = false;
    return ssSend;
}

// Judges one datagram. ssIgnore means that it belongs to another request and waiting can go on,
// ssSend that FRequest holds a new message to send, and ssDone that reply is filled. For other
// results reply stays cleared.
TSNMPSession::TStep TSNMPSession::TakeReply(std::span<const std::uint8_t> bytes, TSNMPRec& reply,
                                            std::int64_t nowMs) {
    reply.Clear();
    TSNMPRec got;
    // The decoder needs the algorithms beforehand, as the message does not state them.
    got.FAuthMode = FQuery.FAuthMode;
    got.FPrivMode = FQuery.FPrivMode;
    // During discovery no keys are passed, so a reply that claims authentication comes back as
    // drWrongDigest and fails below.
    const TSNMPDecodeResult result = DecodeSNMPMessage(bytes, got, FDiscovering ? nullptr : &FKeys);
    if (result == drNotDecodable || got.FVersion != FQuery.FVersion) return ssFailed;
    if (FQuery.FVersion != SNMP_V3) {
        if (got.FID != FWaitId) return ssIgnore;
        if (got.FPDUType != SNMPPDU::Response) return ssFailed;
        reply = std::move(got);
        return ssDone;
    }
    // The id is compared before the decode result: a message with a bad digest still has its id
    // read, so one meant for another request is ignored and does not end this query.
    if (got.FMsgID != FWaitId) return ssIgnore;
    if (result != drOK) return ssFailed;
    if (got.FPDUType == SNMPPDU::Report) {
        const bool timeWindow = got.MIBGet(SNMPReports::NotInTimeWindow) != nullptr;
        const bool unknownEngine = got.MIBGet(SNMPReports::UnknownEngineID) != nullptr;
        if (!got.FAuthEngineID.empty() && (FDiscovering || timeWindow || unknownEngine)) {
            FEngineKnown = true;
            FEngineID = got.FAuthEngineID;
            FEngineBoots = got.FAuthEngineBoots;
            FEngineTime = got.FAuthEngineTime;
            FEngineTimeAt = nowMs;
        }
        // Begin probes only while no engine is known, so FEngineKnown is true here only if this
        // Report supplied an engine id. The real query follows at once.
        if (FDiscovering) return FEngineKnown ? SendQuery(nowMs) : ssFailed;
        // One resend per query, with the engine values just taken over. FRetried is reset only in
        // Begin, so an engine that keeps sending such reports cannot cause an endless exchange.
        if ((timeWindow || unknownEngine) && !FRetried) {
            FRetried = true;
            return SendQuery(nowMs);
        }
        if (timeWindow || unknownEngine) return ssFailed;
        // Any other report (an unknown user, a wrong digest) is the agent's answer to the request.
        reply = std::move(got);
        return ssDone;
    }
    // An answer at a lower security level than asked is no answer.
    if (FDiscovering || got.FPDUType != SNMPPDU::Response || got.FFlags != FQuery.FFlags) return ssFailed;
    reply = std::move(got);
    return ssDone;
}

}  // namespace orvik
