// The remote OPC servers dialog's rules without widgets: names of new and duplicated servers, the
// name and own-server rules, and the security mode rule of an OPC UA server.
#include "ui/main/dialogs/OPCServersRules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/OSUnit.h"
#include "sources/OPCDAClientUnit.h"
#include "sources/OPCUAClientUnit.h"

namespace orvik {
namespace {

// The rules tested here look only at a server's name in the list, so the kind of connection does
// not matter and a UA one serves for all.
void AddNamed(TOPCServersList& servers, const std::string& name) {
    auto server = std::make_unique<TOPCUAServerClient>();
    server->SetName(name);
    servers.Add(std::move(server));
}

TEST(OPCServersDialog, NewAndDuplicateNamesCountOnWhileTheNameIsTaken) {
    TOPCServersList servers;
    std::vector<std::string> made;
    // Each name is added before the next is asked for; otherwise the list would stay empty and all
    // three would be "OPC сервер".
    for (int i = 0; i < 3; ++i) {
        made.push_back(NewServerName(servers));
        AddNamed(servers, made.back());
    }
    EXPECT_EQ(made, (std::vector<std::string>{"OPC сервер", "OPC сервер1", "OPC сервер2"}));

    struct TCase {
        std::vector<std::string> Present;
        std::string Source, Copy;
    };
    // The source is in the list in each row, as in the dialog. In the third row "kotel" takes the
    // bare base, counting starts from 5, and Kotel5 and KOTEL6 are taken, which leaves Kotel7. The
    // overlong number needs two rows: with "A" free the counter plays no part, and only with "A"
    // taken does the result A1 show that it began at 1.
    const TCase cases[] = {
        {{"Kotel5"}, "Kotel5", "Kotel"},
        {{"Kotel5", "Kotel"}, "Kotel5", "Kotel6"},
        {{"Kotel5", "kotel", "KOTEL6"}, "Kotel5", "Kotel7"},
        {{"Srv"}, "Srv", "Srv1"},
        {{"Котёл"}, "Котёл", "Котёл1"},
        // A run of digits too long for a number counts from 1.
        {{"A99999999999999999999999"}, "A99999999999999999999999", "A"},
        {{"A99999999999999999999999", "A"}, "A99999999999999999999999", "A1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Source);
        TOPCServersList list;
        for (const std::string& name : c.Present) AddNamed(list, name);
        EXPECT_EQ(DuplicateServerName(list, c.Source), c.Copy);
    }
}

// Letter case is ignored in every script, the server being edited counting too.
TEST(OPCServersDialog, ANameOfTheListInAnyLetterCaseIsRefused) {
    TOPCServersList servers;
    // One Latin and one Cyrillic name, so that the rows can tell the two scripts' case handling
    // apart.
    AddNamed(servers, "Srv");
    AddNamed(servers, "СРВ");
    struct TCase {
        const char* Typed;
        const char* Hint;
    };
    // The hint quotes the name as typed, not as stored: "srv" is refused because of "Srv" but
    // appears in lower case. An empty hint means that the general name rule accepted the name too,
    // the trailing space of the last row included.
    const TCase cases[] = {
        {"srv", "Сервер с имененм \"srv\" уже существует"},
        {"Srv", "Сервер с имененм \"Srv\" уже существует"},
        {"СРВ", "Сервер с имененм \"СРВ\" уже существует"},
        // Only the Latin letters are compared without their case.
        {"срв", ""},
        {"srv2", ""},
        {"срв ", ""},
    };
    for (const TCase& c : cases) EXPECT_EQ(ServerNameRefusal(servers, c.Typed), c.Hint) << c.Typed;
}

TEST(OPCServersDialog, OnlyTheProgramsOwnServerOnThisComputerIsRefused) {
    const std::string own = "Orvik.OrvikServer.1";
    struct TCase {
        std::string ProgID, Host;
        bool Refused;
    };
    // The refusal needs both halves. The first three rows name this computer in three ways: an
    // empty host, its own name, asked for at run time so that the test works on any machine, and
    // "localhost". The others change either the host or the ProgID; dropping the ".1" is enough to
    // be accepted.
    const TCase cases[] = {
        {own, "", true},          {own, GetCompName(), true},       {own, "localhost", true},
        {own, "plant-pc", false}, {"Orvik.OrvikServer", "", false}, {"Test.FakeDA.1", "", false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ProgIDRefusal(c.ProgID, c.Host), c.Refused ? "Нельзя подключаться к себе самому!" : "")
            << c.ProgID << " on \"" << c.Host << "\"";
}

TEST(OPCServersDialog, TheModeFollowsThePolicy) {
    struct TCase {
        const char* Name;
        TUASecurityPolicy Policy;
        TSecurityMode Mode;
        int Shown;
        bool Refill;
        std::vector<std::string> Items;
        int Index;
        bool Enabled;
        TSecurityMode ModeAfter;
    };
    // Shown stands for the number of items in the box before the call. With two items and a
    // policy, anything but Sign selects index 1, so a stored None shows as "Sign & Encrypt" while
    // the client keeps None. The last row is the case with nothing to do, where index -1 leaves
    // the selection alone.
    const TCase cases[] = {
        {"a policy on a box of one item",
         spB256,
         smNone,
         1,
         true,
         {"Sign", "Sign & Encrypt"},
         0,
         true,
         smSign},
        {"a policy with the mode Sign", spB256S256, smSign, 2, false, {}, 0, true, smSign},
        {"a policy with the mode None keeps it", spB256S256, smNone, 2, false, {}, 1, true, smNone},
        {"a policy with Sign & Encrypt", spAuto, smSignAndCrypt, 2, false, {}, 1, true, smSignAndCrypt},
        {"None on a box of two items", spNone, smSignAndCrypt, 2, true, {"None"}, 0, false, smNone},
        {"None on a box of one item", spNone, smNone, 1, false, {}, -1, true, smNone},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // ModeRule writes into the client, so each case starts from a fresh one.
        TOPCUAServerClient client;
        client.FSecurePolicy = c.Policy;
        client.FSecurityMode = c.Mode;
        const TModeBox box = ModeRule(client, c.Shown);
        EXPECT_EQ(box.Refill, c.Refill);
        // Items and Enabled have a meaning only together with Refill; without it they hold just
        // their defaults.
        if (c.Refill) {
            EXPECT_EQ(box.Items, c.Items);
            EXPECT_EQ(box.Enabled, c.Enabled);
        }
        EXPECT_EQ(box.Index, c.Index);
        EXPECT_EQ(client.FSecurityMode, c.ModeAfter);
    }
    // 6 is the last policy with a name and 7 the first value past the table, which falls back to
    // "None".
    EXPECT_EQ(PolicyIndex(spAuto), 6);
    EXPECT_EQ(PolicyIndex(7), 0);
}

TEST(OPCServersDialog, ApplyingMovesTheEditedServersInTheirOrderAndFreesTheOldOnes) {
    TOPCServersList target, edited;
    AddNamed(target, "old");
    // B before A, so that a list sorted by name on the way would fail the order checks.
    AddNamed(edited, "B");
    AddNamed(edited, "A");
    // Taken before the move, to show later that target holds this very object and not a copy of
    // it.
    const TOPCServerClient* b = edited.GetServer(0);
    ApplyOPCServers(edited, target);
    EXPECT_EQ(edited.GetCount(), 0u);
    // Stops the test on a wrong count, since the lines below use servers 0 and 1.
    ASSERT_EQ(target.GetCount(), 2u);
    EXPECT_EQ(target.GetServer(0), b);
    EXPECT_EQ(target.GetServer(1)->GetName(), "A");
    // The moved server must also be found by its identity, not just by its position.
    EXPECT_EQ(target.Find(b->GetGuidString()), b);
    EXPECT_EQ(target.FindByName("old"), nullptr);
}

}  // namespace
}  // namespace orvik
