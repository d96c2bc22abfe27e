#pragma once
// The SNMP codec: BER for the SNMP types, v1/v2c community messages, SNMPv3 messages with the
// user-based security model (HMAC-MD5-96, HMAC-SHA-96; DES-CBC, 3DES-EDE, AES-128-CFB), and the
// request/reply record the SNMP channel and device share. No I/O and no clock: the client object of
// the channel sends the datagrams and hands the time in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// ASN.1 and SNMP type codes of a variable binding's value.
namespace SNMPType {
inline constexpr std::uint8_t Integer = 0x02;
inline constexpr std::uint8_t OctetString = 0x04;
inline constexpr std::uint8_t Null = 0x05;
inline constexpr std::uint8_t ObjectId = 0x06;
inline constexpr std::uint8_t Sequence = 0x30;
inline constexpr std::uint8_t IpAddress = 0x40;
inline constexpr std::uint8_t Counter32 = 0x41;
inline constexpr std::uint8_t Gauge32 = 0x42;
inline constexpr std::uint8_t TimeTicks = 0x43;
inline constexpr std::uint8_t Opaque = 0x44;
inline constexpr std::uint8_t Counter64 = 0x46;
// The v2 exceptions: a value of their type has no content.
inline constexpr std::uint8_t NoSuchObject = 0x80;
inline constexpr std::uint8_t NoSuchInstance = 0x81;
inline constexpr std::uint8_t EndOfMibView = 0x82;
}  // namespace SNMPType

namespace SNMPPDU {
inline constexpr std::uint8_t GetRequest = 0xA0;
inline constexpr std::uint8_t GetNextRequest = 0xA1;
inline constexpr std::uint8_t Response = 0xA2;
inline constexpr std::uint8_t SetRequest = 0xA3;
inline constexpr std::uint8_t Trap = 0xA4;  // the v1 trap: another layout, not decoded here
inline constexpr std::uint8_t GetBulkRequest = 0xA5;
inline constexpr std::uint8_t InformRequest = 0xA6;
inline constexpr std::uint8_t TrapV2 = 0xA7;
inline constexpr std::uint8_t Report = 0xA8;
}  // namespace SNMPPDU

inline constexpr int SNMP_V1 = 0;
inline constexpr int SNMP_V2C = 1;
inline constexpr int SNMP_V3 = 3;

enum TV3Flags { NoAuthNoPriv = 0, AuthNoPriv = 1, AuthPriv = 2 };
enum TV3Auth { AuthMD5 = 0, AuthSHA1 = 1 };
enum TV3Priv { PrivDES = 0, Priv3DES = 1, PrivAES = 2 };

// The USM report counters an agent answers with instead of a response.
namespace SNMPReports {
inline constexpr const char* NotInTimeWindow = "1.3.6.1.6.3.15.1.1.2.0";
inline constexpr const char* UnknownEngineID = "1.3.6.1.6.3.15.1.1.4.0";
}  // namespace SNMPReports

struct TSNMPVarBind {
    std::string OID;                          // dotted, "1.3.6.1.2.1.1.5.0"
    std::uint8_t ValueType = SNMPType::Null;  // SNMPType
    std::vector<std::uint8_t> Value;          // the content octets as on the wire
    bool operator==(const TSNMPVarBind&) const = default;
};

// One SNMP message: the query a device fills (the channel adds version, security and community)
// or the reply the client decodes into.
class TSNMPRec {
public:
    // Empties the record to a v1 GetRequest with nothing in it.
    void Clear() { *this = TSNMPRec(); }
    void MIBAdd(const std::string& oid, std::uint8_t valueType, std::span<const std::uint8_t> value = {});
    void MIBAdd(const std::string& oid, const std::string& text);  // an OCTET STRING
    // The binding of the OID; null when the record has none.
    const TSNMPVarBind* MIBGet(std::string_view oid) const;

    int FVersion = SNMP_V1;
    std::uint8_t FPDUType = SNMPPDU::GetRequest;
    std::int32_t FID = 0;  // request id; 0 in a query: the client picks one
    std::string FCommunity;
    std::int32_t FErrorStatus = 0;
    std::int32_t FErrorIndex = 0;
    std::vector<TSNMPVarBind> FVarBinds;

    // SNMPv3 (user-based security model).
    TV3Flags FFlags = NoAuthNoPriv;
    bool FFlagReportable = true;
    TV3Auth FAuthMode = AuthMD5;
    TV3Priv FPrivMode = PrivDES;
    std::string FUserName;
    std::string FPassword;      // authentication password
    std::string FPrivPassword;  // privacy password
    std::int32_t FMsgID = 0;
    std::int32_t FMaxSize = 65507;
    std::vector<std::uint8_t> FAuthEngineID;
    std::int32_t FAuthEngineBoots = 0;
    std::int32_t FAuthEngineTime = 0;
    std::vector<std::uint8_t> FContextEngineID;
    std::string FContextName;
};

// ---- BER ----

// Nesting deeper than this is refused (an SNMPv3 message needs five levels).
inline constexpr int BerMaxDepth = 8;

// A reader over BER bytes: every length is checked against what is left, indefinite and overlong
// forms are refused, and each Enter goes one level deeper up to BerMaxDepth.
class TBerReader {
public:
    explicit TBerReader(std::span<const std::uint8_t> data, int depth = 0) : FData(data), FDepth(depth) {}
    bool AtEnd() const { return FPos >= FData.size(); }
    int GetDepth() const { return FDepth; }
    // One TLV; false when the bytes do not hold a whole one of a single-byte tag.
    bool Read(std::uint8_t& tag, std::span<const std::uint8_t>& content);
    // One TLV of that tag.
    bool Expect(std::uint8_t tag, std::span<const std::uint8_t>& content);
    // A constructed TLV of that tag, read by inner one level deeper.
    bool Enter(std::uint8_t tag, TBerReader& inner);
    bool ReadInteger(std::int64_t& value);  // an INTEGER
    bool ReadInt32(std::int32_t& value);    // an INTEGER in 32 bits
    bool ReadOctets(std::span<const std::uint8_t>& value);
    bool ReadOID(std::string& oid);

private:
    std::span<const std::uint8_t> FData;
    std::size_t FPos = 0;
    int FDepth;
};

// Content octets: two's complement in the fewest bytes; unsigned numbers get a leading zero byte
// when their top bit is set.
std::vector<std::uint8_t> BerEncodeInteger(std::int64_t value);
std::vector<std::uint8_t> BerEncodeUnsigned(std::uint64_t value);
// Content octets back into a number; false for an empty or too long content.
bool BerDecodeInteger(std::span<const std::uint8_t> content, std::int64_t& value);
bool BerDecodeUnsigned(std::span<const std::uint8_t> content, std::uint64_t& value);
// A dotted OID into content octets; none for a malformed one.
std::optional<std::vector<std::uint8_t>> BerEncodeOID(std::string_view oid);
// Content octets into a dotted OID; false for truncated or overflowing sub-identifiers.
bool BerDecodeOID(std::span<const std::uint8_t> content, std::string& oid);
// Tag, length (short or long form) and content.
void BerAppend(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> content);

// ---- USM keys and ciphers ----

// RFC 3414 A.2: the password stretched over 1 MiB and hashed (16 bytes MD5, 20 bytes SHA-1); empty
// for an empty password.
std::vector<std::uint8_t> SNMPPasswordToKey(TV3Auth auth, std::string_view password);
// The key localised to the engine: H(Ku | engineID | Ku).
std::vector<std::uint8_t> SNMPLocalizeKey(TV3Auth auth, std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> engineID);
// The localised privacy key the cipher needs: 3DES-EDE needs 32 bytes, got by running the
// password-to-key step again on the previous output and appending. Empty for an empty password.
std::vector<std::uint8_t> SNMPPrivacyKey(TV3Auth auth, TV3Priv priv, std::string_view password,
                                         std::span<const std::uint8_t> engineID);
// HMAC-MD5-96 or HMAC-SHA-96: the first 12 bytes of the HMAC.
std::vector<std::uint8_t> SNMPAuthDigest(TV3Auth auth, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message);
// The scoped PDU enciphered: privParams (the salt sent along) gets the 8 salt bytes. DES and 3DES
// salt with boots and the low half of saltCounter, AES with the whole counter. None when the key is
// short or the cipher is not available.
std::optional<std::vector<std::uint8_t>> SNMPEncrypt(TV3Priv priv, std::span<const std::uint8_t> privKey,
                                                     std::int32_t boots, std::int32_t engineTime,
                                                     std::uint64_t saltCounter,
                                                     std::span<const std::uint8_t> plain,
                                                     std::vector<std::uint8_t>& privParams);
std::optional<std::vector<std::uint8_t>> SNMPDecrypt(TV3Priv priv, std::span<const std::uint8_t> privKey,
                                                     std::int32_t boots, std::int32_t engineTime,
                                                     std::span<const std::uint8_t> privParams,
                                                     std::span<const std::uint8_t> cipher);

// ---- messages ----

// Localised keys of one user at one engine, and the counter the privacy salt comes from.
struct TSNMPKeys {
    std::vector<std::uint8_t> Auth;
    std::vector<std::uint8_t> Priv;
    std::uint64_t SaltCounter = 0;
};

// A whole message of the record's version. v3 takes the security level, user, engine fields and
// message id from the record and the keys it needs from keys. None when the record cannot be
// encoded (a malformed OID, a missing key, no cipher).
std::optional<std::vector<std::uint8_t>> EncodeSNMPMessage(const TSNMPRec& rec,
                                                           const TSNMPKeys* keys = nullptr);

enum TSNMPDecodeResult { drOK, drNotDecodable, drWrongDigest, drNotDecrypted };
// A whole message into rec. For v3 the digest is checked and the PDU deciphered with keys when the
// message's flags ask for it (without keys such a message is drWrongDigest). Anything short,
// garbled or nested too deep is drNotDecodable, never a read outside bytes.
TSNMPDecodeResult DecodeSNMPMessage(std::span<const std::uint8_t> bytes, TSNMPRec& rec,
                                    const TSNMPKeys* keys = nullptr);

// ---- one request and its reply, without the socket ----

// What the client object does for one SendRequest: the datagrams to send and what each reply means.
// SNMPv3 first learns the agent's engine (kept for later requests while this object lives) and
// sends a request once more after a notInTimeWindow or unknownEngineID report.
class TSNMPSession {
public:
    enum TStep {
        ssSend,    // send Request() and wait for a reply
        ssDone,    // the reply record holds the answer
        ssFailed,  // no answer will come of it (not decodable, refused, reported)
        ssIgnore,  // not the reply to this request: keep waiting
    };
    // Starts a request; the first datagram is in Request() (ssSend), or the query cannot be encoded
    // (ssFailed). nowMs is any steady millisecond clock.
    TStep Begin(const TSNMPRec& query, std::int64_t nowMs);
    // A datagram came; on ssSend the next datagram is in Request(). The reply record is filled on
    // ssDone and left empty otherwise.
    TStep TakeReply(std::span<const std::uint8_t> bytes, TSNMPRec& reply, std::int64_t nowMs);
    const std::vector<std::uint8_t>& Request() const { return FRequest; }

    // The request id and message id sequences start here (the client seeds them at random).
    void Seed(std::uint32_t seed, std::uint64_t salt);
    bool GetEngineKnown() const { return FEngineKnown; }

private:
    TStep SendQuery(std::int64_t nowMs);
    TStep SendDiscovery();
    std::int32_t NextId();

    TSNMPRec FQuery;
    std::vector<std::uint8_t> FRequest;
    bool FDiscovering = false;
    bool FRetried = false;
    std::int32_t FWaitId = 0;  // request id (v1/v2c) or message id (v3) of the datagram in flight
    std::uint32_t FNextId = 1;
    // The agent's engine as last learnt.
    bool FEngineKnown = false;
    std::vector<std::uint8_t> FEngineID;
    std::int32_t FEngineBoots = 0;
    std::int32_t FEngineTime = 0;
    std::int64_t FEngineTimeAt = 0;
    // Keys for FEngineID, made for the passwords and modes in FKeysFor.
    TSNMPKeys FKeys;
    std::string FKeysFor;
};

}  // namespace orvik
