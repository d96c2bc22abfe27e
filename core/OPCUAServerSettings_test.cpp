/*
 * Checks how an OPC UA server entry starts out, is stored and is read back. Two helpers save an
 * entry into an XML document and find its element there, and the round-trip test loads a second
 * entry from that element. The mask and port tests walk tables of cases with a fresh entry for
 * each. The last test works on the process-wide application settings and their file, so it resets
 * the settings at its start and end; the first test counts on the built-in default account being
 * in force.
 */
#include "core/OPCUAServerSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/SettingsUnit.h"
#include "foundation/CryptUnit.h"
#include "foundation/OSUnit.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

// Saves the server into one element "server" and hands back the document.
IConfigPtr OPCUAServerSettingsSaved(const TOPCUAServer& server) {
    IConfigPtr doc = CreateXmlConfig();
    server.SaveSettings(*doc->GetRootNode()->AppendNode("server"));
    return doc;
}
// The node is a pugixml handle into the document, not a copy, so the caller must keep the document
// alive while using it.
TXmlNode ServerElement(IConfig& doc) {
    return XmlConfigDocument(doc).document_element().child("server");
}

TEST(OPCUAServerSettings, NewServerDefaultsAndMasks) {
    TOPCUAServer server;
    EXPECT_EQ(server.GetAuthMask(), 7u);
    EXPECT_EQ(server.GetPolicyMask(), 31u);
    EXPECT_EQ(server.FPort, 4840);
    EXPECT_EQ(server.FRootNodeName, "Configuration");
    ASSERT_EQ(server.FAccounts.size(), 1u);
    EXPECT_EQ(server.FAccounts[0].Login, "testuser");

    struct Case {
        // A pointer to member lets one loop switch each of the nine flags in turn.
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
        // Eight of the nine flags start on, so all go off first. With a single one set, a bit tied
        // to the wrong flag shows up: FPolicyBasic256Enable alone must give 0 and 4.
        for (auto f :
             {&TOPCUAServer::FAnonimusEnable, &TOPCUAServer::FPasswordEnable,
              &TOPCUAServer::FCertificateEnable, &TOPCUAServer::FPolicyNoneEnable,
              &TOPCUAServer::FPolicyBasic128Rsa15Enable, &TOPCUAServer::FPolicyBasic256Enable,
              &TOPCUAServer::FPolicyBasic256Sha256Enable, &TOPCUAServer::FPolicyAes128Sha256RsaoAepEnable,
              &TOPCUAServer::FPolicyAes256Sha256RsaPssEnable})
            s.*f = false;
        s.*(c.flag) = true;
        EXPECT_EQ(s.GetAuthMask(), c.auth);
        EXPECT_EQ(s.GetPolicyMask(), c.policy);
    }
}

TEST(OPCUAServerSettings, SaveAndLoadKeepEverythingWithPasswordsEnciphered) {
    TOPCUAServer server;
    // The flags changed here move the masks from a new server's 7 and 31 to 6 and 62, so a load
    // that changed nothing could not pass.
    server.FAnonimusEnable = false;
    server.FPolicyNoneEnable = false;
    server.FPolicyAes256Sha256RsaPssEnable = true;
    server.FAcceptAllCeritificates = true;
    server.FAccounts.clear();
    // The quote and angle brackets are special in XML, so this password also tests that they
    // survive the trip through the document.
    server.AddAccount("operator", "s3cret;\"<>");
    server.AddAccount("guest", "");
    // Above 32767, so it would not survive being held in a signed 16-bit number.
    server.FPort = 48401;
    server.FCeritificatesPath = "/srv/pki";
    server.FRootNodeName = "Завод";
    IConfigPtr doc = OPCUAServerSettingsSaved(server);
    const TXmlNode element = ServerElement(*doc);
    // One key, two meanings: the login kind on the server, the enciphered text on an account.
    EXPECT_TRUE(element.attribute("password").as_bool());
    EXPECT_FALSE(element.attribute("policya126s256aep").empty());
    const std::string stored = element.child("accounts").first_child().attribute("password").value();
    EXPECT_NE(stored, "s3cret;\"<>");
    // Only the stem is searched for: XML escaping would alter the quote and brackets, and a search
    // for the full text could then miss a plain password.
    EXPECT_EQ(doc->GetAsText().find("s3cret"), std::string::npos);
    EXPECT_EQ(DecryptPassword(stored), "s3cret;\"<>");

    TOPCUAServer loaded;
    loaded.LoadSettings(element);
    EXPECT_EQ(loaded.GetAuthMask(), server.GetAuthMask());
    EXPECT_EQ(loaded.GetPolicyMask(), server.GetPolicyMask());
    // Two and not three: the account the constructor gave this server is gone after the load.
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

TEST(OPCUAServerSettings, BareElementLoadsAsNewServerWithoutAccountsAndPortZeroStaysForTheHubToRefuse) {
    pugi::xml_document doc;
    TXmlNode element = doc.append_child("server");
    TOPCUAServer server;
    server.LoadSettings(element);
    EXPECT_EQ(server.GetAuthMask(), 7u);
    EXPECT_EQ(server.GetPolicyMask(), 31u);
    EXPECT_EQ(server.FPort, 4840);
    EXPECT_EQ(server.FRootNodeName, "Configuration");
    EXPECT_TRUE(server.FAccounts.empty());

    // 0 is kept, and the hub refuses to start on it (the helper would listen on a port the system
    // picks, which no client could find); what a port cannot hold leaves the default.
    struct Case {
        const char* text;
        std::uint16_t port;
    };
    for (const Case& c :
         std::vector<Case>{{"0", 0}, {"65535", 65535}, {"-1", 4840}, {"70000", 4840}, {"x", 4840}}) {
        // The cases share one element, so the last case's attribute must go before a new one is
        // appended. In the first round there is none to remove, which does no harm.
        element.remove_attribute("port");
        element.append_attribute("port") = c.text;
        // A fresh server holds 4840 before the load, which is what the refused texts must leave in
        // place.
        TOPCUAServer s;
        s.LoadSettings(element);
        EXPECT_EQ(s.FPort, c.port) << c.text;
    }
}

TEST(OPCUAServerSettings, TheDefaultAccountIsASettingWithItsPasswordEnciphered) {
    // Puts the built-in account back, so the saved text does not depend on what ran earlier.
    AppSettings().Reset();
    SaveAppSettings();
    const std::string file = GetSettingsFilePath();
    std::string text = test::ReadFile(file);
    EXPECT_NE(text.find("<opcualogin>testuser</opcualogin>"), std::string::npos) << text;
    EXPECT_NE(text.find("<opcuapassword>"), std::string::npos) << text;
    EXPECT_EQ(text.find("plumbergoose"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits; 0600 means that the owner alone may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An installation's own account is what new server entries get.
    OPCUADefaultAccount() = {"site", "chosen"};
    SaveAppSettings();
    EXPECT_EQ(test::ReadFile(file).find("chosen"), std::string::npos);
    // The reset drops "site" from memory, so finding it after the load proves that it came from
    // the file.
    AppSettings().Reset();
    LoadAppSettings({});
    {
        TOPCUAServer server;
        ASSERT_EQ(server.FAccounts.size(), 1u);
        EXPECT_EQ(server.FAccounts[0].Login, "site");
        EXPECT_EQ(server.FAccounts[0].Password, "chosen");
    }
    // A password that does not decipher keeps the one held.
    text = test::ReadFile(file);
    // 15 is the length of "<opcuapassword>", so from is the first character of the enciphered text
    // and to is one past its last.
    const auto from = text.find("<opcuapassword>") + 15, to = text.find("</opcuapassword>");
    test::WriteFile(file, text.substr(0, from) + "00ff" + text.substr(to));
    AppSettings().Reset();
    LoadAppSettings({});
    // The login still comes from the file, while the password stays the built-in one the reset
    // restored: a bad password spoils only its own field.
    EXPECT_EQ(OPCUADefaultAccount().Login, "site");
    EXPECT_EQ(OPCUADefaultAccount().Password, "plumbergoose");
    // Leaves the built-in account in force for other tests in the same process.
    AppSettings().Reset();
}

}  // namespace
}  // namespace orvik
