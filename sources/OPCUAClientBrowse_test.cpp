/*
 * Checks how an OPC UA connection turns browse results into a tree of groups and items, first from
 * XML text alone and then against a test server. The reader tests pass a document straight to
 * ProcessOPCUASpace; the run tests go through BrowseOPCServer and its recursive form, on the
 * calling thread or on threads of their own. A process-wide counter of browse requests shows
 * whether a call reached the library or was answered from the kept tree. Questions to the user go
 * through one process-wide hook, and the certificate folders are shared as well, so tests install,
 * clear and empty these around themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/OSUnit.h"
#include "opcua/UaBrowse.h"
#include "opcua/testing/UaClientTestServer.h"
#include "sources/OPCUAClientItemUnit.h"
#include "sources/OPCUAClientUnit.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Accepts a null space, since a connection may have no tree yet. The pointer belongs to the tree
// and is good until a new browse replaces it.
TOPCItemsGroup* Group(std::vector<std::unique_ptr<TOPCItemsGroup>>* space, const std::string& name) {
    if (!space) return nullptr;
    for (auto& group : *space)
        if (group->FBrowseID == name) return group.get();
    return nullptr;
}

// The group must not be null. An item the reader dropped gives nullptr, which the tests use to
// check that it was left out.
TOPCItem* Item(const TOPCItemsGroup* group, const std::string& name) {
    for (const auto& item : group->FItems)
        if (item->FBrowseID == name) return item.get();
    return nullptr;
}

// What the question hook was asked, and what it answers.
struct TAsked {
    // Guards Questions, which browsing threads append to. Answer and OnCertificate are set before
    // the browse starts and only read by the hook.
    std::mutex Lock;
    std::vector<std::tuple<TBrowseQuestion, std::string, std::string>> Questions;
    bool Answer = false;
    std::function<void()> OnCertificate;
};

// Installs the hook for one scope and leaves none behind. The hook refers to the caller's TAsked,
// which must therefore be declared before the scope object. Copying is ruled out because the end
// of a copy would remove the hook while the original still counts on it.
class THookScope {
public:
    explicit THookScope(TAsked& asked) {
        SetBrowseQuestionHook(
            [&asked](TBrowseQuestion kind, const std::string& caption, const std::string& text) {
                {
                    // The lock covers only the recording. OnCertificate runs after it is released,
                    // so a callback that reaches back into the connection does not hold up other
                    // users of the record.
                    std::lock_guard g(asked.Lock);
                    asked.Questions.emplace_back(kind, caption, text);
                }
                // Runs before the answer is returned, so a cancel made here falls while the
                // question is still open.
                if (kind == TBrowseQuestion::Certificate && asked.OnCertificate) asked.OnCertificate();
                return asked.Answer;
            });
    }
    ~THookScope() { SetBrowseQuestionHook(nullptr); }
    THookScope(const THookScope&) = delete;
    THookScope& operator=(const THookScope&) = delete;
};

// ---- the reader ----

TEST(OPCUABrowseReader, AttributeAndTypeRulesOfItems) {
    struct Case {
        const char* Attributes;  // besides name
        bool Kept;
        TVarType Type = varEmpty;
        TTagAccessType Access = TTagAccessType::atFull;
    };
    // A complete, valid node, so that in the first table the access level and type alone decide.
    const char* node = R"( index="1" idtype="3" ident="N" browse="B")";
    // The access level is a set of bits, with 1 for reading and 2 for writing. 7 has both and
    // gives full access, 5 is 4 + 1 and gives reading, and 6 is 4 + 2 and gives writing. 4 has
    // neither, so the item is dropped, as it is when the attribute is absent. A missing type also
    // drops the item, though type 0 is a valid one and means Boolean.
    const std::vector<Case> cases = {
        {R"( accesslevel="7" type="10")", true, varDouble, TTagAccessType::atFull},
        {R"( accesslevel="5" type="10")", true, varDouble, TTagAccessType::atRead},
        {R"( accesslevel="6" type="10")", true, varDouble, TTagAccessType::atWrite},
        {R"( accesslevel="4" type="10")", false},
        {R"( type="10")", false},
        {R"( accesslevel="3" type="13")", false},
        {R"( accesslevel="3")", false},
        {R"( accesslevel="3" type="20")", true, varLocalText},
        {R"( accesslevel="3" type="130")", true, varUnixTime},
        {R"( accesslevel="3" type="12")", true, varDate},
        {R"( accesslevel="3" type="9")", true, varSingle},
        {R"( accesslevel="3" type="0")", true, varBoolean},
    };
    // The identifier must be complete and of a kind the reader takes: a string with text, or a
    // number that is not negative. The last row shows that an index of 0 is valid, unlike a
    // missing index.
    const std::vector<std::pair<const char*, bool>> nodeCases = {
        {R"( index="1" idtype="1" ident="N" browse="B")", false},
        {R"( index="1" idtype="2" ident="N" browse="B")", false},
        {R"( index="1" idtype="3" ident="" browse="B")", false},
        {R"( idtype="3" ident="N" browse="B")", false},
        {R"( index="1" idtype="0" browse="B")", false},
        {R"( index="1" idtype="0" ident="-1" browse="B")", false},
        {R"( index="1" idtype="3" ident="N")", false},
        {R"( index="0" idtype="0" ident="2253" browse="B")", true},
    };
    std::string xml = "<root>";
    for (std::size_t i = 0; i < cases.size(); ++i)
        xml += "<value name=\"c" + std::to_string(i) + "\"" + node + cases[i].Attributes + "/>";
    // These elements get a readable access level and a known type, so a drop can come only from
    // the node attributes.
    for (std::size_t i = 0; i < nodeCases.size(); ++i)
        xml += "<value name=\"n" + std::to_string(i) + "\"" + nodeCases[i].first +
               " accesslevel=\"1\" type=\"5\"/>";
    xml += R"(<value name="" index="1" idtype="3" ident="N" browse="B" accesslevel="1" type="5"/></root>)";
    TXmlDocument document;
    LoadXmlText(document, xml);
    TOPCUAServerClient connection;
    // With a parent given, the values are added to that group. At the top level they would be
    // skipped, as the next test shows.
    TOPCUAItemsGroup parent("Plant", nullptr, TUaNodeFields{1, UaIdString, TVariant("Plant")});
    connection.ProcessOPCUASpace(document, &parent, 1);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TOPCItem* item = Item(&parent, "c" + std::to_string(i));
        ASSERT_EQ(item != nullptr, cases[i].Kept) << cases[i].Attributes;
        if (!item) continue;
        EXPECT_EQ(item->FDataType, cases[i].Type) << cases[i].Attributes;
        // The rows of other types leave the expected access at its default, so the access is
        // compared for the double rows alone.
        if (cases[i].Type == varDouble) {
            EXPECT_EQ(item->FAccessType, cases[i].Access) << cases[i].Attributes;
        }
        EXPECT_EQ(item->FItemID, "B");
    }
    for (std::size_t i = 0; i < nodeCases.size(); ++i)
        EXPECT_EQ(Item(&parent, "n" + std::to_string(i)) != nullptr, nodeCases[i].second)
            << nodeCases[i].first;
    // Eight rows of the first table and one of the second are kept, which makes 9. The total also
    // catches an item that got in under an unexpected name.
    EXPECT_EQ(parent.FItems.size(), 9u) << "the element without a name is dropped too";
    // n7 is the last node row, the one with a numeric identifier in namespace 0.
    const auto* numeric = dynamic_cast<const TOPCUAItem*>(Item(&parent, "n7"));
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->FIdType, UaIdNumeric);
    EXPECT_EQ(numeric->FIdent.AsUInt64(), 2253u);
    EXPECT_EQ(numeric->FIndex, 0);
}

TEST(OPCUABrowseReader, TopValuesEmptyGroupsAndNesting) {
    const std::string xml = R"(<root>
        <value name="Stray" index="1" idtype="3" ident="S" browse="S" accesslevel="3" type="10"/>
        <group name="Plant" index="1" idtype="3" ident="Plant">
          <group name="Boiler1" index="1" idtype="0" ident="7">
            <value name="T" index="1" idtype="3" ident="Plant.T" browse="T" accesslevel="3" type="10"/>
          </group>
          <group name="Empty" index="1" idtype="3" ident="Plant.Empty"/>
        </group>
        <group name="Bare" index="1" idtype="3" ident="Bare"/>
        <group name="Odd" index="1" idtype="2" ident="Odd"><value name="X" index="1" idtype="3" ident="X"
          browse="X" accesslevel="3" type="10"/></group>
        <other name="Else" index="1" idtype="3" ident="Else"/></root>)";
    TXmlDocument document;
    LoadXmlText(document, xml);
    // The same text is read as a whole tree (0) and as one level (1). In a whole tree a group
    // without contents is dropped, since nothing more will come for it; in a one-level answer it
    // may just not have been read yet, so it is kept.
    for (std::uint32_t oneLevel : {0u, 1u}) {
        SCOPED_TRACE(oneLevel);
        TOPCUAServerClient connection;
        connection.ProcessOPCUASpace(document, nullptr, oneLevel);
        auto* space = connection.GetOPCSpace();
        ASSERT_TRUE(space);
        // The stray value, the group of idtype 2 and the unknown element are never read.
        ASSERT_EQ(space->size(), oneLevel ? 2u : 1u);
        TOPCItemsGroup* plant = Group(space, "Plant");
        ASSERT_TRUE(plant);
        EXPECT_TRUE(plant->FReaden);
        EXPECT_EQ(plant->FDelimiter, "");
        EXPECT_EQ(Group(space, "Bare") != nullptr, oneLevel == 1);
        if (oneLevel == 1) {
            EXPECT_FALSE(Group(space, "Bare")->FReaden) << "nothing of it came with it";
        }
        ASSERT_EQ(plant->FGroups.size(), oneLevel ? 2u : 1u);
        TOPCItemsGroup* boiler = plant->GetGroupByBrowseId("Boiler1");
        ASSERT_TRUE(boiler);
        EXPECT_EQ(boiler->FParentGroup, plant);
        ASSERT_EQ(boiler->FItems.size(), 1u);
        EXPECT_EQ(boiler->FItems[0]->FDataType, varDouble);

        // The node ids the branches give back to the library.
        TUaNodeId id;
        // The identifier is initialised before its first use and cleared after each fill, because
        // a string identifier holds memory of its own. The numeric and the string form are both
        // tried.
        InitUaNodeID(id);
        dynamic_cast<TOPCUAItemsGroup*>(boiler)->GetNodeId(id);
        EXPECT_EQ(id.IdentifierType, UaIdNumeric);
        EXPECT_EQ(id.Numeric, 7u);
        ClearUaNodeID(id);
        dynamic_cast<TOPCUAItemsGroup*>(plant)->GetNodeId(id);
        EXPECT_EQ(id.IdentifierType, UaIdString);
        // The library's string comes with a length and need not end in a zero, so the text is
        // built from both.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.String.Data), id.String.Length), "Plant");
        EXPECT_EQ(id.NamespaceIndex, 1);
        ClearUaNodeID(id);
    }
}

// ---- against the test server ----

// The library's clients run with one client of the server, so browses go to their helper (loaded
// once) rather than each to a helper of its own.
class TClientsRunning {
public:
    // The parameters carry the address only as a character pointer, so the text is kept in a
    // member that lives as long as the client runs. The client is added before the clients are
    // started.
    explicit TClientsRunning(std::string url) : FUrl(std::move(url)) {
        TUaClientParams params;
        params.Url = FUrl.c_str();
        FClient = AddOPCUAClient(&params);
        StartOPCUAClients();
    }
    ~TClientsRunning() { StopOPCUAClients(); }
    TClientsRunning(const TClientsRunning&) = delete;
    TClientsRunning& operator=(const TClientsRunning&) = delete;
    bool Connected() const {
        // An invalid handle fails at once instead of using up the whole wait.
        return FClient != UaInvalidHandle &&
               test::WaitUntil([&] { return GetConnectedState(FClient); }, 120s, 50ms);
    }

private:
    std::string FUrl;
    std::uint32_t FClient = UaInvalidHandle;
};

// Follows one connection through its ways of browsing: the top level, a kept top, one branch, a
// recursive read, the whole tree twice and a forced new top. The same tree is worked on
// throughout, so the order of the steps matters.
TEST(OPCUABrowseRun, LevelsRecursionWholeTreeAndTheKeptTop) {
    test::TUaTestServer server;
    ASSERT_TRUE(server.Ready());
    TClientsRunning running(server.Url());
    ASSERT_TRUE(running.Connected());
    TAsked asked;
    THookScope hook(asked);
    TOPCUAServerClient connection;
    connection.SetHost(server.Url());

    // Nothing is forced here, but there is no tree yet, so the server is asked.
    ASSERT_TRUE(connection.BrowseOPCServer(nullptr, false, false, ""));
    TOPCItemsGroup* plant = Group(connection.GetOPCSpace(), "Plant");
    ASSERT_TRUE(plant);
    EXPECT_TRUE(plant->FItems.empty());
    EXPECT_FALSE(plant->FReaden) << "a bare top branch is read when it is opened";

    // A kept top is not browsed again.
    const std::uint32_t requests = GetBrowseRequestCount();
    EXPECT_TRUE(connection.BrowseOPCServer(nullptr, false, false, ""));
    EXPECT_EQ(GetBrowseRequestCount(), requests);
    EXPECT_EQ(Group(connection.GetOPCSpace(), "Plant"), plant);

    ASSERT_TRUE(connection.BrowseOPCServer(plant, true, false, ""));
    ASSERT_EQ(plant->FGroups.size(), 2u);
    EXPECT_TRUE(plant->GetGroupByBrowseId("Boiler1"));
    EXPECT_TRUE(plant->GetGroupByBrowseId("Empty"));

    // plant was read one level deep, so its branches are listed but unread. The recursive browse
    // fills them in, and the pointer stays good because the tree is extended and not replaced.
    ASSERT_TRUE(connection.BrowseOPCServerRecursive(plant, ""));
    const TOPCItemsGroup* boiler = plant->GetGroupByBrowseId("Boiler1");
    ASSERT_EQ(boiler->FItems.size(), 2u);
    const TOPCItem* t = Item(boiler, "T");
    const TOPCItem* p = Item(boiler, "P");
    ASSERT_TRUE(t && p);
    EXPECT_EQ(t->FDataType, varDouble);
    EXPECT_EQ(t->FAccessType, TTagAccessType::atFull);
    EXPECT_EQ(p->FDataType, varSingle);
    EXPECT_EQ(p->FAccessType, TTagAccessType::atRead);
    EXPECT_EQ(dynamic_cast<const TOPCUAItem*>(t)->FIdent.AsString(), "Plant.T");
    EXPECT_TRUE(plant->FReaden);

    // The whole tree again from the top: every full browse goes to the server.
    for (int pass = 0; pass < 2; ++pass) {
        // Without force a kept one-level top is reused, but a whole-tree browse is carried out
        // each time. GetWasFull stays false after it, so the second pass does not stop at the tree
        // from the first.
        ASSERT_TRUE(connection.BrowseOPCServer(nullptr, false, true, ""));
        TOPCItemsGroup* whole = Group(connection.GetOPCSpace(), "Plant");
        ASSERT_TRUE(whole);
        EXPECT_TRUE(whole->GetGroupByBrowseId("Boiler1"));
        // The earlier one-level browse listed Empty; the whole tree leaves it out because it holds
        // nothing.
        EXPECT_FALSE(whole->GetGroupByBrowseId("Empty"));
        EXPECT_FALSE(connection.GetWasFull());
    }

    // Every branch of the whole tree came with its contents: a group picked from it is not browsed
    // again, so none of its items is listed twice.
    TOPCItemsGroup* whole = Group(connection.GetOPCSpace(), "Plant");
    TOPCItemsGroup* wholeBoiler = whole->GetGroupByBrowseId("Boiler1");
    ASSERT_TRUE(wholeBoiler);
    EXPECT_TRUE(wholeBoiler->FReaden);
    const std::uint32_t before = GetBrowseRequestCount();
    ASSERT_TRUE(connection.BrowseOPCServerRecursive(whole, ""));
    EXPECT_EQ(GetBrowseRequestCount(), before);
    EXPECT_EQ(wholeBoiler->FItems.size(), 2u);

    // The top read again on demand replaces the tree: its branches are not listed twice.
    ASSERT_TRUE(connection.BrowseOPCServer(nullptr, true, false, ""));
    int plants = 0;
    for (const auto& top : *connection.GetOPCSpace()) plants += top->FBrowseID == "Plant" ? 1 : 0;
    EXPECT_EQ(plants, 1);
    // An open server gives no reason to ask: neither a certificate question nor an error message
    // may have come up in any of the steps.
    std::lock_guard g(asked.Lock);
    EXPECT_TRUE(asked.Questions.empty());
}

TEST(OPCUABrowseRun, TwoConnectionsBrowseAtOnceUnderTheirOwnHandles) {
    test::TUaTestServer server;
    ASSERT_TRUE(server.Ready());
    // The two connections share nothing but the server. Distinct browse handles keep the answers
    // apart, so both trees arrive although the browses overlap.
    TOPCUAServerClient first, second;
    first.SetHost(server.Url());
    second.SetHost(server.Url());
    bool firstDone = false, secondDone = false;
    std::thread other([&] { secondDone = second.BrowseOPCServer(nullptr, false, false, ""); });
    firstDone = first.BrowseOPCServer(nullptr, false, false, "");
    // The join comes before secondDone is read, because the other thread writes it without a lock.
    other.join();
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(secondDone);
    EXPECT_NE(first.GetBrowseHandle(), second.GetBrowseHandle());
    EXPECT_TRUE(Group(first.GetOPCSpace(), "Plant"));
    EXPECT_TRUE(Group(second.GetOPCSpace(), "Plant"));
}

// A server browse that fails is told to the user; without a hook it goes to the application log.
TEST(OPCUABrowseRun, AFailedBrowseIsToldOnce) {
    TAsked asked;
    THookScope hook(asked);
    TOPCUAServerClient connection;
    // Nothing is expected to listen on port 1 of the local machine, so the connection fails
    // without a server being needed.
    connection.SetHost("opc.tcp://127.0.0.1:1");
    const std::uint32_t requests = GetBrowseRequestCount();
    EXPECT_FALSE(connection.BrowseOPCServer(nullptr, true, false, ""));
    // One request and one message: a failure of this kind is neither tried again nor reported
    // twice.
    EXPECT_EQ(GetBrowseRequestCount(), requests + 1);
    std::lock_guard g(asked.Lock);
    ASSERT_EQ(asked.Questions.size(), 1u);
    EXPECT_EQ(std::get<0>(asked.Questions[0]), TBrowseQuestion::Message);
    EXPECT_EQ(std::get<1>(asked.Questions[0]), "Получение списка тегов");
}

std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a folder that does not exist yet gives an empty list instead of an
    // exception, so the tests can count files before the first certificate is stored.
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    return names;
}

// The certificates the tests before this one in the process trusted or refused are gone: each test
// counts only its own.
void ForgetServerCertificates() {
    for (const char* folder : {"/trusted/certs", "/untrusted/certs"}) {
        std::error_code ec;
        // Removes the files and leaves the folders. A folder that is missing is passed over
        // through the error code.
        for (const auto& entry : fs::directory_iterator(GetOPCUACertificatesRoot() + folder, ec))
            if (entry.is_regular_file()) fs::remove(entry.path(), ec);
    }
}

// The cases share one server and one connection, and their order matters. The first three must
// leave the certificate untrusted, or the next would not be asked about it; the plain Yes, which
// changes that for good, comes last.
TEST(OPCUABrowseRun, UntrustedCertificateAskedOnceAndTrustedOnlyOnYes) {
    ForgetServerCertificates();
    test::TUaTestServer server({"--secure"});
    ASSERT_TRUE(server.Ready());
    TOPCUAServerClient connection;
    connection.SetHost(server.Url());
    connection.FSecurityMode = smSignAndCrypt;
    connection.FSecurePolicy = spB256S256;
    const std::string untrusted = GetOPCUACertificatesRoot() + "/untrusted/certs";
    const std::string trusted = GetOPCUACertificatesRoot() + "/trusted/certs";
    const std::string head = "Недостоверный сертификат \"";
    const std::string tail = "\".\n\rДобавить его в список доверенных?";

    struct Case {
        const char* Name;
        bool Hook, Answer, CancelWhenAsked;
        bool Result;
        // One request is the attempt that meets the unknown certificate. A second follows only
        // when the answer is Yes and the browse was not cancelled, to try again with the
        // certificate trusted.
        std::uint32_t Calls;
    };
    for (const Case& c :
         {Case{"No", true, false, false, false, 1}, Case{"no hook", false, false, false, false, 1},
          Case{"Yes, then cancelled", true, true, true, false, 1}, Case{"Yes", true, true, false, true, 2}}) {
        SCOPED_TRACE(c.Name);
        TAsked asked;
        asked.Answer = c.Answer;
        // The cancel comes while the question is open and the answer is still Yes. The cancel
        // wins: no retry is made and the certificate is not moved to the trusted ones.
        if (c.CancelWhenAsked) asked.OnCertificate = [&] { connection.CancelBrowse(); };
        // Optional, so that one case runs with no hook at all. It is declared after asked and so
        // goes first at the end of the pass, before the record the hook refers to.
        std::optional<THookScope> hook;
        if (c.Hook) hook.emplace(asked);
        const std::uint32_t requests = GetBrowseRequestCount();
        EXPECT_EQ(connection.BrowseOPCServer(nullptr, true, false, ""), c.Result);
        EXPECT_EQ(GetBrowseRequestCount() - requests, c.Calls);
        if (c.Hook) {
            std::lock_guard g(asked.Lock);
            ASSERT_EQ(asked.Questions.size(), 1u);
            const auto& [kind, caption, text] = asked.Questions[0];
            EXPECT_EQ(kind, TBrowseQuestion::Certificate);
            EXPECT_EQ(caption, "Получение списка тегов");
            // Besides checking that there is a subject between head and tail, this keeps the
            // subtraction of sizes below from wrapping round.
            ASSERT_GT(text.size(), head.size() + tail.size());
            EXPECT_EQ(text.substr(0, head.size()), head);
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
            EXPECT_NE(text.find("NodeOPCUA"), std::string::npos) << text;  // the subject
        }
        if (c.Result) {
            EXPECT_TRUE(Group(connection.GetOPCSpace(), "Plant"));
            // Trusting moves the certificate: one file here and none among the untrusted. In the
            // failed cases it stays at one untrusted file, however often the same certificate was
            // refused.
            EXPECT_EQ(Files(trusted).size(), 1u);
            EXPECT_TRUE(Files(untrusted).empty());
        } else {
            EXPECT_TRUE(!connection.GetOPCSpace() || connection.GetOPCSpace()->empty());
            EXPECT_TRUE(Files(trusted).empty());
            EXPECT_EQ(Files(untrusted).size(), 1u);
        }
    }
}

// Each connection browses with callbacks of its own: the question of one is answered for that one,
// and the end of the other's browse neither takes its callbacks nor its answer away.
TEST(OPCUABrowseRun, TwoConnectionsBrowsingAtOnceKeepTheirOwnQuestionsAndAnswers) {
    ForgetServerCertificates();
    // Two servers, so that there are two certificates and the answer for one cannot settle the
    // question for the other.
    test::TUaTestServer yesServer({"--secure"}), noServer({"--secure"});
    ASSERT_TRUE(yesServer.Ready());
    ASSERT_TRUE(noServer.Ready());
    const std::string untrusted = GetOPCUACertificatesRoot() + "/untrusted/certs";
    const std::string trusted = GetOPCUACertificatesRoot() + "/trusted/certs";
    TOPCUAServerClient yes, no;
    for (auto [connection, url] : {std::pair{&yes, yesServer.Url()}, std::pair{&no, noServer.Url()}}) {
        connection->SetHost(url);
        connection->FSecurityMode = smSignAndCrypt;
        connection->FSecurePolicy = spB256S256;
    }

    // The hook tells the connections apart by their threads. Both questions are open at once; Yes is
    // given first, No right after it, while the Yes side still waits for its retry.
    std::mutex lock;
    std::condition_variable changed;
    std::thread::id yesThread, deadThread;
    int certificates = 0, messages = 0;
    bool yesAnswered = false;
    // The hook calls through this variable, so the second half of the test can change the
    // behaviour by assigning a new function. That is done after both browsing threads have been
    // joined, so no call can be under way.
    std::function<bool(TBrowseQuestion)> answer = [&](TBrowseQuestion kind) {
        std::unique_lock g(lock);
        if (kind != TBrowseQuestion::Certificate) return false;
        ++certificates;
        changed.notify_all();
        // Holds the first question until the second has been asked, so both are open together. The
        // time limit turns a question that never comes into a failed check instead of a hang.
        changed.wait_for(g, 60s, [&] { return certificates == 2; });
        if (std::this_thread::get_id() == yesThread) {
            yesAnswered = true;
            changed.notify_all();
            return true;
        }
        // The No is held back until the Yes has been given, which fixes the order of the two
        // answers.
        changed.wait_for(g, 60s, [&] { return yesAnswered; });
        return false;
    };
    SetBrowseQuestionHook(
        [&](TBrowseQuestion kind, const std::string&, const std::string&) { return answer(kind); });
    // Both browse in the clients' helper.
    TClientsRunning running(yesServer.Url());
    const std::uint32_t requests = GetBrowseRequestCount();
    // Each result starts with the opposite of what is expected, so a call that did not report
    // would be noticed.
    bool yesDone = false, noDone = true;
    std::thread yesBrowse([&] {
        {
            // The thread's ID is stored before its browse starts, and under the lock, because the
            // hook compares it from whichever thread asks.
            std::lock_guard g(lock);
            yesThread = std::this_thread::get_id();
        }
        yesDone = yes.BrowseOPCServer(nullptr, true, false, "");
    });
    std::thread noBrowse([&] { noDone = no.BrowseOPCServer(nullptr, true, false, ""); });
    yesBrowse.join();
    noBrowse.join();
    EXPECT_EQ(certificates, 2);
    EXPECT_TRUE(yesDone);
    EXPECT_FALSE(noDone);
    // The first attempts of both sides make 2, and the retry of the Yes side makes 3.
    EXPECT_EQ(GetBrowseRequestCount() - requests, 3u) << "one retry, after the Yes";
    EXPECT_TRUE(Group(yes.GetOPCSpace(), "Plant"));
    EXPECT_TRUE(no.GetOPCSpace()->empty());
    EXPECT_EQ(Files(trusted).size(), 1u);
    EXPECT_EQ(Files(untrusted).size(), 1u);

    // A browse that ends while the other's question is still to come: that question is asked all
    // the same, and its Yes lets the other through.
    TOPCUAServerClient dead;
    dead.SetHost("opc.tcp://127.0.0.1:1");
    const std::uint32_t before = GetBrowseRequestCount();
    answer = [&](TBrowseQuestion kind) {
        std::unique_lock g(lock);
        if (kind == TBrowseQuestion::Certificate) {
            ++certificates;
            return true;
        }
        ++messages;
        // The dead server's browse ends only once the other has sent its request.
        g.unlock();
        EXPECT_TRUE(test::WaitUntil([&] { return GetBrowseRequestCount() >= before + 2; }, 60s));
        return false;
    };
    bool deadDone = true;
    certificates = 0;
    std::thread deadBrowse([&] { deadDone = dead.BrowseOPCServer(nullptr, true, false, ""); });
    noBrowse = std::thread([&] { noDone = no.BrowseOPCServer(nullptr, true, false, ""); });
    deadBrowse.join();
    noBrowse.join();
    // The hook refers to locals of this test, so it is removed once both threads have ended and
    // before those locals go.
    SetBrowseQuestionHook(nullptr);
    EXPECT_FALSE(deadDone);
    // The first half did not count messages, so the single one is that of the dead server. The
    // refused certificate of that half is now trusted, which makes 2 files below.
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(certificates, 1);
    EXPECT_TRUE(noDone);
    EXPECT_TRUE(Group(no.GetOPCSpace(), "Plant"));
    EXPECT_EQ(Files(trusted).size(), 2u);
}

// Loop -> A -> B, with A -> Loop and B -> A back: the one-level browses below a branch give the
// loop's nodes again and again; a node on its own path is listed but not entered.
TEST(OPCUABrowseRun, RecursionDoesNotEnterANodeOnItsOwnPathAgain) {
    test::TUaTestServer server({"--loop"});
    ASSERT_TRUE(server.Ready());
    TClientsRunning running(server.Url());
    TOPCUAServerClient connection;
    connection.SetHost(server.Url());
    // The top, one level below it and then the recursion are read in this order, so the recursive
    // browse starts from branches that are listed but not read.
    ASSERT_TRUE(connection.BrowseOPCServer(nullptr, false, false, ""));
    TOPCItemsGroup* loop = Group(connection.GetOPCSpace(), "Loop");
    ASSERT_TRUE(loop);
    ASSERT_TRUE(connection.BrowseOPCServer(loop, true, false, ""));
    ASSERT_TRUE(connection.BrowseOPCServerRecursive(loop, ""));

    TOPCItemsGroup* a = loop->GetGroupByBrowseId("A");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->FReaden);
    EXPECT_TRUE(Item(a, "X"));
    TOPCItemsGroup* b = a->GetGroupByBrowseId("B");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->FReaden);
    EXPECT_TRUE(Item(b, "Y"));
    // Loop below A and A below B are both nodes already on the path from the top. They appear in
    // the tree, so the user can see them, but stay unread and empty; entering them would go round
    // without end.
    for (const TOPCItemsGroup* again : {a->GetGroupByBrowseId("Loop"), b->GetGroupByBrowseId("A")}) {
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->FReaden);
        EXPECT_TRUE(again->FGroups.empty());
        EXPECT_TRUE(again->FItems.empty());
    }
}

TEST(OPCUABrowseRun, ACancelEndsALongBrowseAtOnceAndLeavesNoTree) {
    // The server holds the browse until told, and the request never times out on its own: only the
    // cancel can end the call while the browse is under way.
    test::TUaTestServer server({"--hold-browse"});
    ASSERT_TRUE(server.Ready());
    TOPCUAServerClient connection;
    connection.SetHost(server.Url());
    connection.FTimeout = 600000;
    TClientsRunning running(server.Url());
    // Waiting for the running client makes sure that the helper is up before the browse is sent to
    // it.
    ASSERT_TRUE(running.Connected());
    bool result = true;
    std::thread browsing([&] { result = connection.BrowseOPCServer(nullptr, true, true, ""); });
    // The cancel is sent only when the server reports a held browse. Sent earlier, it could fall
    // before the request and would not show that a call under way is ended.
    EXPECT_TRUE(test::WaitUntil([&] { return server.HeldBrowses() > 0; }, 90s));
    connection.CancelBrowse();
    browsing.join();
    EXPECT_FALSE(result);
    // A cancelled browse leaves an empty tree and not a part of one.
    ASSERT_TRUE(connection.GetOPCSpace());
    EXPECT_TRUE(connection.GetOPCSpace()->empty());
    // The helper browses again after a cancel, the held one answered meanwhile.
    ASSERT_TRUE(server.ReleaseBrowses());
    // The same connection is used again, which shows that a cancel counts for the browse it ended
    // and not for later ones.
    EXPECT_TRUE(connection.BrowseOPCServer(nullptr, true, false, ""));
    EXPECT_TRUE(Group(connection.GetOPCSpace(), "Plant"));
}

}  // namespace
}  // namespace orvik
