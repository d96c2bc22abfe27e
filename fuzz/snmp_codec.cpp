// SNMP datagrams from an agent: the BER reader over nested values, the whole message (v1, v2c and v3,
// with and without the user's keys for digest and decryption), the record written back out, and the
// session's handling of a reply to a query in flight (v3 discovery and reports included).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "channels/SNMPCodec.h"
#include "fuzz/FuzzSupport.h"

using namespace orvik;

namespace {

using Bytes = std::span<const std::uint8_t>;

const std::vector<std::uint8_t> kEngine = {0x80, 0x00, 0x1f, 0x88, 0x80, 0x4f, 0x72, 0x76, 0x69, 0x6b, 0x01};

// Key derivation hashes a megabyte: done once per combination, not per input.
const TSNMPKeys& Keys(TV3Auth auth, TV3Priv priv) {
    static std::array<TSNMPKeys, 6> keys;
    static std::array<bool, 6> made{};
    const std::size_t at = static_cast<std::size_t>(auth) * 3 + static_cast<std::size_t>(priv);
    if (!made[at]) {
        keys[at].Auth = SNMPLocalizeKey(auth, SNMPPasswordToKey(auth, "authpass123"), kEngine);
        keys[at].Priv = SNMPPrivacyKey(auth, priv, "privpass123", kEngine);
        made[at] = true;
    }
    return keys[at];
}

// Every value at every depth, as the message decoder meets them.
void Walk(TBerReader& reader) {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> content;
    while (!reader.AtEnd() && reader.Read(tag, content)) {
        if ((tag & 0x20) != 0 && reader.GetDepth() < BerMaxDepth) {
            TBerReader inner(content, reader.GetDepth() + 1);
            Walk(inner);
        }
        std::int64_t value = 0;
        std::uint64_t unsignedValue = 0;
        std::string oid;
        (void)BerDecodeInteger(content, value);
        (void)BerDecodeUnsigned(content, unsignedValue);
        if (BerDecodeOID(content, oid)) (void)BerEncodeOID(oid);
    }
}

void Message(fuzz::TFuzzInput& in, Bytes bytes) {
    const std::uint8_t mode = in.Byte();
    const auto auth = static_cast<TV3Auth>(mode & 1);
    const auto priv = static_cast<TV3Priv>((mode >> 1) % 3);
    const TSNMPKeys* keys = (mode & 0x80) != 0 ? &Keys(auth, priv) : nullptr;
    TSNMPRec rec;
    rec.FAuthMode = auth;
    rec.FPrivMode = priv;
    if (DecodeSNMPMessage(bytes, rec, keys) != drOK) return;
    for (const auto& bind : rec.FVarBinds) (void)rec.MIBGet(bind.OID);
    // What was read goes back out as a plain message.
    rec.FFlags = NoAuthNoPriv;
    if (const auto again = EncodeSNMPMessage(rec)) {
        TSNMPRec back;
        (void)DecodeSNMPMessage(*again, back);
    }
}

void Session(fuzz::TFuzzInput& in) {
    const std::uint8_t mode = in.Byte();
    TSNMPRec query;
    query.FVersion = mode % 3 == 0 ? SNMP_V1 : mode % 3 == 1 ? SNMP_V2C : SNMP_V3;
    query.FPDUType = (mode & 8) != 0 ? SNMPPDU::GetNextRequest : SNMPPDU::GetRequest;
    query.FCommunity = "public";
    query.FUserName = "orvik";
    query.FFlags = static_cast<TV3Flags>((mode >> 4) % 3);
    query.FAuthMode = static_cast<TV3Auth>((mode >> 6) & 1);
    query.FPassword = "authpass123";
    query.FPrivPassword = "privpass123";
    query.MIBAdd("1.3.6.1.2.1.1.5.0", SNMPType::Null);
    TSNMPSession session;
    session.Seed(in.Word(), in.Word());
    if (session.Begin(query, 1000) != TSNMPSession::ssSend) return;
    // The rest is a run of datagrams, each with a two-byte length in front.
    std::int64_t now = 1000;
    while (in.RestSize() > 0) {
        const std::size_t length = std::min<std::size_t>(in.Word(), in.RestSize());
        const Bytes datagram(in.Rest(), length);
        for (std::size_t i = 0; i < length; ++i) in.Byte();
        TSNMPRec reply;
        now += 100;
        const auto step = session.TakeReply(datagram, reply, now);
        if (step == TSNMPSession::ssDone || step == TSNMPSession::ssFailed) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzRoot();
    fuzz::TFuzzInput in(data, size);
    switch (in.Byte() % 3) {
        case 0: {
            TBerReader reader(Bytes(in.Rest(), in.RestSize()));
            Walk(reader);
            break;
        }
        case 1: {
            fuzz::TFuzzInput fields(in.Rest(), std::min<std::size_t>(in.RestSize(), 1));
            const std::size_t skip = std::min<std::size_t>(in.RestSize(), 1);
            Message(fields, Bytes(in.Rest() + skip, in.RestSize() - skip));
            break;
        }
        default:
            Session(in);
            break;
    }
    return 0;
}
