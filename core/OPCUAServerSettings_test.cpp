#include "core/OPCUAServerSettings.h"

#include <gtest/gtest.h>

#include "foundation/CryptUnit.h"

namespace orvik {
namespace {

// Saves the server into one element "server" and hands back the document.
IConfigPtr Saved(const TOPCUAServer& server) {
    IConfigPtr doc = CreateXmlConfig();
    server.SaveSettings(*doc->GetRootNode()->AppendNode("server"));
    return doc;
}
TXmlNode ServerElement(IConfig& doc) { return XmlConfigDocument(doc).document_element().child("server"); }

TEST(OPCUAServerSettings, NewServerDefaultsAndMasks) {
    TOPCUAServer server;
    EXPECT_EQ(server.GetAuthMask(), 7u);
    EXPECT_EQ(server.GetPolicyMask(), 31u);
    EXPECT_EQ(server.FPort, 4840);
    EXPECT_EQ(server.FRootNodeName, "Configuration");
    ASSERT_EQ(server.FAccounts.size(), 1u);
    EXPECT_EQ(server.FAccounts[0].Login, "testuser");

    struct Case {
        bool TOPCUAServer::*flag;
        std::uint32_t auth, policy;  // masks with only this flag set
    };
    for (const Case& c : std::vector<Case>{{&TOPCUAServer::FAnonimusEnable, 1, 0},
                                           {&TOPCUAServer::FPasswordEnable, 2, 0},
                                           {&TOPCUAServer::FCertificateEnable, 4, 0},
                                           {&TOPCUAServer::FPolicyNoneEnable, 0, 1},
                                           {&TOPCUAServer::FPolicyBasic128Rsa15Enable, 0, 2},
                                           {&TOPCUAServer::FPolicyBasic256Enable, 0, 4},
                                           {&TOPCUAServer::FPolicyBasic256Sha256Enable, 0, 8},
                                           {&TOPCUAServer::FPolicyAes128Sha256RsaoAepEnable, 0, 16},
                                           {&TOPCUAServer::FPolicyAes256Sha256RsaPssEnable, 0, 32}}) {
        TOPCUAServer s;
        for (auto f : {&TOPCUAServer::FAnonimusEnable, &TOPCUAServer::FPasswordEnable, &TOPCUAServer::FCertificateEnable,
                       &TOPCUAServer::FPolicyNoneEnable, &TOPCUAServer::FPolicyBasic128Rsa15Enable,
                       &TOPCUAServer::FPolicyBasic256Enable, &TOPCUAServer::FPolicyBasic256Sha256Enable,
                       &TOPCUAServer::FPolicyAes128Sha256RsaoAepEnable, &TOPCUAServer::FPolicyAes256Sha256RsaPssEnable})
            s.*f = false;
        s.*(c.flag) = true;
        EXPECT_EQ(s.GetAuthMask(), c.auth);
        EXPECT_EQ(s.GetPolicyMask(), c.policy);
    }
}

TEST(OPCUAServerSettings, SaveAndLoadKeepEverythingWithPasswordsEnciphered) {
    TOPCUAServer server;
    server.FAnonimusEnable = false;
    server.FPolicyNoneEnable = false;
    server.FPolicyAes256Sha256RsaPssEnable = true;
    server.FAcceptAllCeritificates = true;
    server.FAccounts.clear();
    server.AddAccount("operator", "s3cret;\"<>");
    server.AddAccount("guest", "");
    server.FPort = 48401;
    server.FCeritificatesPath = "/srv/pki";
    server.FRootNodeName = "Завод";
    IConfigPtr doc = Saved(server);
    const TXmlNode element = ServerElement(*doc);
    // One key, two meanings: the login kind on the server, the enciphered text on an account.
    EXPECT_TRUE(element.attribute("password").as_bool());
    EXPECT_FALSE(element.attribute("policya126s256aep").empty());
    const std::string stored = element.child("accounts").first_child().attribute("password").value();
    EXPECT_NE(stored, "s3cret;\"<>");
    EXPECT_EQ(doc->GetAsText().find("s3cret"), std::string::npos);
    EXPECT_EQ(DecryptPassword(stored), "s3cret;\"<>");

    TOPCUAServer loaded;
    loaded.LoadSettings(element);
    EXPECT_EQ(loaded.GetAuthMask(), server.GetAuthMask());
    EXPECT_EQ(loaded.GetPolicyMask(), server.GetPolicyMask());
    ASSERT_EQ(loaded.FAccounts.size(), 2u);
    EXPECT_EQ(loaded.FAccounts[0].Login, "operator");
    EXPECT_EQ(loaded.FAccounts[0].Password, "s3cret;\"<>");
    EXPECT_EQ(loaded.FAccounts[1].Login, "guest");
    EXPECT_EQ(loaded.FPort, 48401);
    EXPECT_EQ(loaded.FCeritificatesPath, "/srv/pki");
    EXPECT_TRUE(loaded.FAcceptAllCeritificates);
    EXPECT_EQ(loaded.FRootNodeName, "Завод");

    TOPCUAServer copy;
    copy.Assign(loaded);
    EXPECT_EQ(copy.FAccounts.size(), 2u);
    EXPECT_EQ(copy.GetPolicyMask(), server.GetPolicyMask());
    EXPECT_EQ(copy.FRootNodeName, "Завод");
}

TEST(OPCUAServerSettings, BareElementLoadsAsNewServerWithoutAccountsAndPortZeroIsRefused) {
    pugi::xml_document doc;
    TXmlNode element = doc.append_child("server");
    TOPCUAServer server;
    server.LoadSettings(element);
    EXPECT_EQ(server.GetAuthMask(), 7u);
    EXPECT_EQ(server.GetPolicyMask(), 31u);
    EXPECT_EQ(server.FPort, 4840);
    EXPECT_EQ(server.FRootNodeName, "Configuration");
    EXPECT_TRUE(server.FAccounts.empty());

    for (const char* port : {"0", "-1", "70000", "x"}) {
        element.remove_attribute("port");
        element.append_attribute("port") = port;
        TOPCUAServer s;
        s.LoadSettings(element);
        EXPECT_EQ(s.FPort, 4840) << port;
    }
}

}  // namespace
}  // namespace orvik
