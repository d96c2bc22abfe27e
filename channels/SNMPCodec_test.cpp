#include "channels/SNMPCodec.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

const TBytes EngineA3 = Hex("00 00 00 00 00 00 00 00 00 00 00 02");

// A GET of sysName.0 with request id 0x11223344, and an agent's reply to it ("vm").
const TBytes V2cGet =
    Hex("30 29 02 01 01 04 06 6B 6F 72 76 61 6E A0 1C 02 04 11 22 33 44 02 01 00 02 01 00 30 0E 30 0C 06 08 "
        "2B 06 "
        "01 02 01 01 05 00 05 00");
const TBytes V2cReply =
    Hex("30 2B 02 01 01 04 06 6B 6F 72 76 61 6E A2 1E 02 04 11 22 33 44 02 01 00 02 01 00 30 10 30 0E 06 08 "
        "2B 06 "
        "01 02 01 01 05 00 04 02 76 6D");

TSNMPRec SysNameGet(int version) {
    TSNMPRec rec;
    rec.FVersion = version;
    rec.FCommunity = "korvan";
    rec.FID = 0x11223344;
    rec.MIBAdd("1.3.6.1.2.1.1.5.0", SNMPType::Null);
    return rec;
}

TEST(SNMPKeys, PasswordToKeyAndLocalisationMatchTheStandardVectors) {
    struct Case {
        TV3Auth Auth;
        TBytes Ku, Kul;
    };
    for (const Case& c : std::vector<Case>{
             {AuthMD5, Hex("9f af 32 83 88 4e 92 83 4e bc 98 47 d8 ed d9 63"),
              Hex("52 6f 5e ed 9f cc e2 6f 89 64 c2 93 07 87 d8 2b")},
             {AuthSHA1, Hex("9f b5 cc 03 81 49 7b 37 93 52 89 39 ff 78 8d 5d 79 14 52 11"),
              Hex("66 95 fe bc 92 88 e3 62 82 23 5f c7 15 1f 12 84 97 b3 8f 3f")},
         }) {
        const TBytes ku = SNMPPasswordToKey(c.Auth, "maplesyrup");
        EXPECT_EQ(ku, c.Ku);
        EXPECT_EQ(SNMPLocalizeKey(c.Auth, ku, EngineA3), c.Kul);
        // A privacy key of DES or AES is the same localised key.
        EXPECT_EQ(SNMPPrivacyKey(c.Auth, PrivAES, "maplesyrup", EngineA3), c.Kul);
    }
    EXPECT_TRUE(SNMPPasswordToKey(AuthMD5, "").empty());
}

TEST(SNMPKeys, TripleDesKeyChainsThePasswordToKeyStep) {
    // 3DES needs 32 bytes: the localised key, then the same two steps run on it, cut to 32.
    const TBytes first = SNMPLocalizeKey(AuthMD5, SNMPPasswordToKey(AuthMD5, "maplesyrup"), EngineA3);
    const std::string_view asPassword(reinterpret_cast<const char*>(first.data()), first.size());
    const TBytes second = SNMPLocalizeKey(AuthMD5, SNMPPasswordToKey(AuthMD5, asPassword), EngineA3);
    TBytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(SNMPPrivacyKey(AuthMD5, Priv3DES, "maplesyrup", EngineA3), expected);
    // SHA-1 gives 20 bytes: the second step's output is cut.
    EXPECT_EQ(SNMPPrivacyKey(AuthSHA1, Priv3DES, "maplesyrup", EngineA3).size(), 32u);
}

TEST(SNMPCiphers, EachPrivacyModeRoundTripsAndSaltsDiffer) {
    const TBytes key = SNMPPrivacyKey(AuthSHA1, Priv3DES, "privpass123", EngineA3);
    const TBytes plain = Hex("30 0B 04 00 04 00 A0 05 02 01 01 30 00");
    for (const TV3Priv priv : {PrivDES, Priv3DES, PrivAES}) {
        SCOPED_TRACE(static_cast<int>(priv));
        TBytes salt1, salt2;
        const auto c1 = SNMPEncrypt(priv, key, 7, 1000, 41, plain, salt1);
        const auto c2 = SNMPEncrypt(priv, key, 7, 1000, 42, plain, salt2);
        ASSERT_TRUE(c1 && c2);
        EXPECT_EQ(salt1.size(), 8u);
        EXPECT_NE(salt1, salt2);
        EXPECT_NE(*c1, *c2);
        // CBC pads to whole blocks; CFB keeps the length.
        EXPECT_EQ(c1->size(), priv == PrivAES ? plain.size() : 16u);
        const auto back = SNMPDecrypt(priv, key, 7, 1000, salt1, *c1);
        ASSERT_TRUE(back);
        EXPECT_EQ(TBytes(back->begin(), back->begin() + static_cast<long>(plain.size())), plain);
    }
    // A DES key is 16 bytes (key and pre-IV); less cannot encrypt.
    TBytes salt;
    EXPECT_FALSE(SNMPEncrypt(PrivDES, Hex("01 02 03"), 1, 1, 1, plain, salt));
    EXPECT_FALSE(SNMPDecrypt(PrivDES, key, 1, 1, Hex("01 02 03 04 05 06 07 08"), Hex("01 02 03")));
}

TEST(SNMPBer, NumbersAndObjectIdsEncodeInTheirShortestForm) {
    struct IntCase {
        std::int64_t Value;
        TBytes Content;
    };
    for (const IntCase& c : std::vector<IntCase>{{0, Hex("00")},
                                                 {127, Hex("7F")},
                                                 {128, Hex("00 80")},
                                                 {-1, Hex("FF")},
                                                 {-128, Hex("80")},
                                                 {-129, Hex("FF 7F")},
                                                 {INT64_MAX, Hex("7F FF FF FF FF FF FF FF")},
                                                 {INT64_MIN, Hex("80 00 00 00 00 00 00 00")}}) {
        EXPECT_EQ(BerEncodeInteger(c.Value), c.Content) << c.Value;
        std::int64_t back = 0;
        EXPECT_TRUE(BerDecodeInteger(c.Content, back));
        EXPECT_EQ(back, c.Value);
    }
    struct UCase {
        std::uint64_t Value;
        TBytes Content;
    };
    for (const UCase& c : std::vector<UCase>{{0x80000000u, Hex("00 80 00 00 00")},
                                             {UINT64_MAX, Hex("00 FF FF FF FF FF FF FF FF")},
                                             {5, Hex("05")}}) {
        EXPECT_EQ(BerEncodeUnsigned(c.Value), c.Content);
        std::uint64_t back = 0;
        EXPECT_TRUE(BerDecodeUnsigned(c.Content, back));
        EXPECT_EQ(back, c.Value);
    }
    std::uint64_t u = 0;
    EXPECT_FALSE(BerDecodeUnsigned(Hex("01 FF FF FF FF FF FF FF FF"), u));

    EXPECT_EQ(BerEncodeOID("1.3.6.1.2.1.1.5.0"), Hex("2B 06 01 02 01 01 05 00"));
    EXPECT_EQ(BerEncodeOID("1.3.6.1.4.1.4294967295"), Hex("2B 06 01 04 01 8F FF FF FF 7F"));
    for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.x", "1.3.4294967296"})
        EXPECT_FALSE(BerEncodeOID(bad)) << bad;
    std::string oid;
    EXPECT_TRUE(BerDecodeOID(Hex("2B 06 01 04 01 8F FF FF FF 7F"), oid));
    EXPECT_EQ(oid, "1.3.6.1.4.1.4294967295");
    EXPECT_FALSE(BerDecodeOID(Hex("2B 90 80 80 80 00"), oid));  // beyond 32 bits
    EXPECT_FALSE(BerDecodeOID(Hex("2B 86"), oid));              // cut inside a sub-identifier
}

TEST(SNMPMessages, CommunityGetIsEncodedAsOnTheWireAndTheReplyDecodes) {
    EXPECT_EQ(*EncodeSNMPMessage(SysNameGet(SNMP_V2C)), V2cGet);
    TBytes v1 = V2cGet;
    v1[4] = 0x00;
    EXPECT_EQ(*EncodeSNMPMessage(SysNameGet(SNMP_V1)), v1);

    TSNMPRec reply;
    ASSERT_EQ(DecodeSNMPMessage(V2cReply, reply), drOK);
    EXPECT_EQ(reply.FVersion, SNMP_V2C);
    EXPECT_EQ(reply.FCommunity, "korvan");
    EXPECT_EQ(reply.FPDUType, SNMPPDU::Response);
    EXPECT_EQ(reply.FID, 0x11223344);
    ASSERT_EQ(reply.FVarBinds.size(), 1u);
    EXPECT_EQ(reply.FVarBinds[0], (TSNMPVarBind{"1.3.6.1.2.1.1.5.0", SNMPType::OctetString, Hex("76 6D")}));

    // Counter64 and the v2 exceptions come through with their type.
    TSNMPRec out = SysNameGet(SNMP_V2C);
    out.FPDUType = SNMPPDU::Response;
    out.FVarBinds.clear();
    out.MIBAdd("1.3.6.1.2.1.31.1.1.1.6.1", SNMPType::Counter64, BerEncodeUnsigned(UINT64_MAX));
    out.MIBAdd("1.3.6.1.2.1.1.99.0", SNMPType::NoSuchObject);
    TSNMPRec back;
    ASSERT_EQ(DecodeSNMPMessage(*EncodeSNMPMessage(out), back), drOK);
    EXPECT_EQ(back.FVarBinds, out.FVarBinds);
}

// A v3 message of every security level and cipher, and the same message read back.
TEST(SNMPMessages, V3MessagesAuthenticateAndDecipher) {
    struct Case {
        TV3Flags Flags;
        TV3Auth Auth;
        TV3Priv Priv;
    };
    for (const Case& c : std::vector<Case>{{NoAuthNoPriv, AuthMD5, PrivDES},
                                           {AuthNoPriv, AuthMD5, PrivDES},
                                           {AuthPriv, AuthMD5, PrivDES},
                                           {AuthPriv, AuthSHA1, Priv3DES},
                                           {AuthPriv, AuthSHA1, PrivAES}}) {
        SCOPED_TRACE(static_cast<int>(c.Flags) * 100 + c.Auth * 10 + c.Priv);
        TSNMPRec rec = SysNameGet(SNMP_V3);
        rec.FFlags = c.Flags;
        rec.FAuthMode = c.Auth;
        rec.FPrivMode = c.Priv;
        rec.FUserName = "orvikv3";
        rec.FMsgID = 77;
        rec.FAuthEngineID = EngineA3;
        rec.FAuthEngineBoots = 3;
        rec.FAuthEngineTime = 1234;
        rec.FContextEngineID = EngineA3;
        TSNMPKeys keys{SNMPLocalizeKey(c.Auth, SNMPPasswordToKey(c.Auth, "authpass123"), EngineA3),
                       SNMPPrivacyKey(c.Auth, c.Priv, "privpass123", EngineA3), 5};
        const auto bytes = EncodeSNMPMessage(rec, &keys);
        ASSERT_TRUE(bytes);

        TSNMPRec back;
        back.FAuthMode = c.Auth;
        back.FPrivMode = c.Priv;
        ASSERT_EQ(DecodeSNMPMessage(*bytes, back, &keys), drOK);
        EXPECT_EQ(back.FFlags, c.Flags);
        EXPECT_EQ(back.FMsgID, 77);
        EXPECT_EQ(back.FUserName, "orvikv3");
        EXPECT_EQ(back.FAuthEngineID, EngineA3);
        EXPECT_EQ(back.FAuthEngineTime, 1234);
        EXPECT_EQ(back.FID, rec.FID);
        EXPECT_EQ(back.FVarBinds, rec.FVarBinds);
        if (c.Flags == NoAuthNoPriv) continue;

        // Another password, or one byte changed on the way, fails the digest.
        TSNMPKeys wrong = keys;
        wrong.Auth = SNMPLocalizeKey(c.Auth, SNMPPasswordToKey(c.Auth, "authpass124"), EngineA3);
        EXPECT_EQ(DecodeSNMPMessage(*bytes, back, &wrong), drWrongDigest);
        TBytes tampered = *bytes;
        tampered.back() ^= 0x01;
        EXPECT_EQ(DecodeSNMPMessage(tampered, back, &keys), drWrongDigest);
        EXPECT_EQ(DecodeSNMPMessage(*bytes, back, nullptr), drWrongDigest);
    }
    // Authentication without a key cannot be encoded.
    TSNMPRec rec = SysNameGet(SNMP_V3);
    rec.FFlags = AuthNoPriv;
    EXPECT_FALSE(EncodeSNMPMessage(rec));
}

TEST(SNMPMessages, DecoderRefusesEveryPrefixGarbageAndDeepNesting) {
    TSNMPRec v3 = SysNameGet(SNMP_V3);
    v3.FFlags = AuthPriv;
    v3.FAuthEngineID = EngineA3;
    TSNMPKeys keys{SNMPLocalizeKey(AuthMD5, SNMPPasswordToKey(AuthMD5, "authpass123"), EngineA3),
                   SNMPPrivacyKey(AuthMD5, PrivDES, "privpass123", EngineA3), 1};
    const TBytes v3Bytes = *EncodeSNMPMessage(v3, &keys);
    for (const TBytes* whole : {&V2cReply, &v3Bytes}) {
        for (std::size_t n = 0; n < whole->size(); ++n) {
            // Each prefix in a buffer of its own size, so ASan sees any read past it.
            const TBytes prefix(whole->begin(), whole->begin() + static_cast<long>(n));
            TSNMPRec rec;
            EXPECT_NE(DecodeSNMPMessage(prefix, rec, &keys), drOK) << n;
        }
    }
    std::mt19937 random(20261214);
    for (int i = 0; i < 20000; ++i) {
        TBytes noise(random() % 120);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        // Half of them start like a message, so the decoder gets past the first checks.
        if (i % 2 && noise.size() > 4) {
            noise[0] = 0x30;
            noise[1] = static_cast<std::uint8_t>(noise.size() - 2);
            noise[2] = 0x02;
            noise[3] = 0x01;
        }
        TSNMPRec rec;
        DecodeSNMPMessage(noise, rec, &keys);
    }
    TSNMPRec rec;
    // Nesting beyond the cap, an indefinite length, a length beyond the datagram.
    TBytes deep;
    for (int i = 0; i < 20; ++i) deep.insert(deep.begin(), {0x30, static_cast<std::uint8_t>(deep.size())});
    EXPECT_EQ(DecodeSNMPMessage(deep, rec), drNotDecodable);
    EXPECT_EQ(DecodeSNMPMessage(Hex("30 80 02 01 01 00 00"), rec), drNotDecodable);
    EXPECT_EQ(DecodeSNMPMessage(Hex("30 84 FF FF FF FF 02 01 01"), rec), drNotDecodable);
    EXPECT_EQ(DecodeSNMPMessage(Hex("30 03 02 01 05"), rec), drNotDecodable);  // no such version
}

// The agent's side of an SNMPv3 exchange, for the session to talk to.
struct TAgent {
    TSNMPKeys Keys{SNMPLocalizeKey(AuthSHA1, SNMPPasswordToKey(AuthSHA1, "authpass123"), EngineA3),
                   SNMPPrivacyKey(AuthSHA1, PrivAES, "privpass123", EngineA3), 900};
    std::int32_t Boots = 4;
    std::int32_t Time = 5000;

    TSNMPRec Read(const TBytes& request, bool withKeys) {
        TSNMPRec rec;
        rec.FAuthMode = AuthSHA1;
        rec.FPrivMode = PrivAES;
        EXPECT_EQ(DecodeSNMPMessage(request, rec, withKeys ? &Keys : nullptr), drOK);
        return rec;
    }
    TBytes Answer(const TSNMPRec& request, std::uint8_t pdu, const std::string& oid, TV3Flags flags) {
        TSNMPRec rec = request;
        rec.FPDUType = pdu;
        rec.FFlags = flags;
        rec.FFlagReportable = false;
        rec.FAuthEngineID = EngineA3;
        rec.FAuthEngineBoots = Boots;
        rec.FAuthEngineTime = Time;
        rec.FVarBinds.clear();
        rec.MIBAdd(oid, "answer");
        return *EncodeSNMPMessage(rec, &Keys);
    }
};

TEST(SNMPSession, V3LearnsTheEngineAndRetriesOnceAfterATimeWindowReport) {
    TAgent agent;
    TSNMPSession session;
    session.Seed(1000, 0);
    TSNMPRec query = SysNameGet(SNMP_V3);
    query.FFlags = AuthPriv;
    query.FAuthMode = AuthSHA1;
    query.FPrivMode = PrivAES;
    query.FUserName = "orvikv3";
    query.FPassword = "authpass123";
    query.FPrivPassword = "privpass123";
    TSNMPRec reply;

    // Discovery: an empty, unauthenticated probe; the report names the engine.
    ASSERT_EQ(session.Begin(query, 0), TSNMPSession::ssSend);
    TSNMPRec probe = agent.Read(session.Request(), false);
    EXPECT_TRUE(probe.FAuthEngineID.empty());
    EXPECT_TRUE(probe.FVarBinds.empty());
    ASSERT_EQ(session.TakeReply(
                  agent.Answer(probe, SNMPPDU::Report, SNMPReports::UnknownEngineID, NoAuthNoPriv), reply, 0),
              TSNMPSession::ssSend);

    // The request, enciphered for that engine; the agent's clock has moved on: one more try.
    TSNMPRec request = agent.Read(session.Request(), true);
    EXPECT_EQ(request.FAuthEngineID, EngineA3);
    EXPECT_EQ(request.FAuthEngineTime, 5000);
    EXPECT_EQ(request.FFlags, AuthPriv);
    agent.Time = 9000;
    ASSERT_EQ(
        session.TakeReply(agent.Answer(request, SNMPPDU::Report, SNMPReports::NotInTimeWindow, AuthNoPriv),
                          reply, 2000),
        TSNMPSession::ssSend);
    TSNMPRec again = agent.Read(session.Request(), true);
    EXPECT_EQ(again.FAuthEngineTime, 9000);
    // A second report of the same request ends it.
    EXPECT_EQ(
        session.TakeReply(agent.Answer(again, SNMPPDU::Report, SNMPReports::NotInTimeWindow, AuthNoPriv),
                          reply, 2000),
        TSNMPSession::ssFailed);
    EXPECT_TRUE(reply.FVarBinds.empty());

    // The engine is kept: the next request goes straight out, its time moved on by the clock.
    ASSERT_EQ(session.Begin(query, 5000), TSNMPSession::ssSend);
    TSNMPRec next = agent.Read(session.Request(), true);
    EXPECT_EQ(next.FAuthEngineTime, 9003);
    // A datagram of another message is not the reply; then the response comes.
    TSNMPRec stale = next;
    stale.FMsgID = next.FMsgID + 1;
    EXPECT_EQ(
        session.TakeReply(agent.Answer(stale, SNMPPDU::Response, "1.3.6.1.2.1.1.5.0", AuthPriv), reply, 5000),
        TSNMPSession::ssIgnore);
    ASSERT_EQ(
        session.TakeReply(agent.Answer(next, SNMPPDU::Response, "1.3.6.1.2.1.1.5.0", AuthPriv), reply, 5000),
        TSNMPSession::ssDone);
    ASSERT_NE(reply.MIBGet("1.3.6.1.2.1.1.5.0"), nullptr);
    // A response below the security level asked for is refused.
    ASSERT_EQ(session.Begin(query, 6000), TSNMPSession::ssSend);
    TSNMPRec last = agent.Read(session.Request(), true);
    EXPECT_EQ(session.TakeReply(agent.Answer(last, SNMPPDU::Response, "1.3.6.1.2.1.1.5.0", NoAuthNoPriv),
                                reply, 6000),
              TSNMPSession::ssFailed);
}

TEST(SNMPSession, CommunityRepliesAreMatchedByRequestId) {
    TSNMPSession session;
    session.Seed(7, 0);
    TSNMPRec reply;
    ASSERT_EQ(session.Begin(SysNameGet(SNMP_V2C), 0), TSNMPSession::ssSend);
    EXPECT_EQ(session.Request(), V2cGet);
    TBytes other = V2cReply;
    other[20] ^= 0x01;  // another request id
    EXPECT_EQ(session.TakeReply(other, reply, 0), TSNMPSession::ssIgnore);
    EXPECT_EQ(session.TakeReply(Hex("30 03 02 01"), reply, 0), TSNMPSession::ssFailed);
    EXPECT_EQ(session.TakeReply(V2cReply, reply, 0), TSNMPSession::ssDone);
    EXPECT_EQ(reply.FVarBinds.size(), 1u);
    // A query without an id gets one of the session's.
    TSNMPRec query = SysNameGet(SNMP_V1);
    query.FID = 0;
    ASSERT_EQ(session.Begin(query, 0), TSNMPSession::ssSend);
    TSNMPRec sent;
    ASSERT_EQ(DecodeSNMPMessage(session.Request(), sent), drOK);
    EXPECT_GT(sent.FID, 0);
}

}  // namespace
}  // namespace orvik
