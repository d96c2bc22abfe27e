// Browsing and item properties as an outside client sees them: the server object made by ProgID,
// called from a client thread while the main thread serves the loop, over the Modbus device of the
// group tests ("Dev1.G.T0" read and write, "Dev1.G.T1" read only).
#include "servers/OpcBrowse.h"

#include <gtest/gtest.h>

#include <chrono>

#include "servers/OpcRegistration.h"
#include "servers/OpcServerImpl.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/OpcGroupsTestFixture.h"

namespace orvik {
namespace {

using test::AllStrings;
using test::RunAsClient;

// Gives the tests a connection that is ready to be read and a short form of Browse for comparing
// pages.
class OpcBrowsing : public test::OpcServerObjectFixture {
protected:
    // On the client's thread: a server object of a run that has polled T0 and T1.
    template <typename I>
    void Connect(ComPtr<I>& server) {
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
        // Later checks compare polled values, so they must not run before the first poll has given
        // both tags good quality. The minute is a ceiling, not a delay.
        ASSERT_TRUE(test::WaitUntil(
            [&] { return T0->GetQuality() == OPC_QUALITY_GOOD && T1->GetQuality() == OPC_QUALITY_GOOD; },
            std::chrono::seconds(60)));
    }
    // One reply of Browse, cut down to what the paging tests compare. Point is the text left in
    // the in-out argument, after a failure too.
    struct TPage {
        HRESULT Result;
        std::vector<std::string> Names;
        std::string Point;
    };
    // Takes point by value because Browse overwrites it through the pointer; the caller's text
    // stays as it was and the new one comes back in the page.
    static TPage Page(IOPCBrowse* browse, const std::string& branch, std::string point, DWORD max,
                      OPCBROWSEFILTER filter = OPC_BROWSE_FILTER_ALL, const std::string& nameFilter = {}) {
        TPage page;
        // Starts at 1 so that the check below proves Browse wrote 0 and did not just leave the
        // argument alone.
        BOOL more = 1;
        std::vector<OPCBROWSEELEMENT> elements;
        page.Result = browse->Browse(branch, &point, max, filter, nameFilter, "", 0, 0, {}, &more, &elements);
        EXPECT_EQ(more, 0);
        for (const auto& e : elements) page.Names.push_back(e.szName);
        page.Point = point;
        return page;
    }
};

// The steps build on each other: all calls move or read the one position of this server object,
// and the listings and name lookups rely on the last move having ended at "Dev1.G".
TEST_F(OpcBrowsing, DA2BrowsingMovesThePositionAndListsFromIt) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCBrowseServerAddressSpace> browse;
        Connect(browse);
        // Starts as the opposite of the expected answer, so a call that wrote nothing would be
        // noticed.
        OPCNAMESPACETYPE organization = OPC_NS_FLAT;
        ASSERT_EQ(browse->QueryOrganization(&organization), S_OK);
        EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);

        // Before any browse the position is the root, whose path is empty.
        const std::string empty;
        // Not empty at first, so the empty result shows that GetItemID replaced the text.
        std::string id = "x";
        EXPECT_EQ(browse->GetItemID(&empty, &id), S_OK);
        EXPECT_EQ(id, "");

        // direction is a plain DWORD so that a row can hold 4, which is no browse direction.
        struct Move {
            DWORD direction;
            std::string name;
            HRESULT result;
            std::string position;  // the position's path afterwards
        };
        // A refused row expects the position of the row before it, which shows that a failed move
        // changes nothing. "T0" and "G.T0" exist but are items, so they are refused like "Dev1.X",
        // where there is nothing. The empty name is an error going down, yet leads to the root
        // with OPC_BROWSE_TO.
        for (const Move& m : std::vector<Move>{
                 {OPC_BROWSE_UP, "", E_FAIL, ""},
                 {4, "Dev1", E_INVALIDARG, ""},
                 {OPC_BROWSE_DOWN, "", E_INVALIDARG, ""},
                 {OPC_BROWSE_DOWN, "Dev1", S_OK, "Dev1"},
                 {OPC_BROWSE_DOWN, "G", S_OK, "Dev1.G"},
                 {OPC_BROWSE_DOWN, "T0", E_INVALIDARG, "Dev1.G"},
                 {OPC_BROWSE_UP, "", S_OK, "Dev1"},
                 {OPC_BROWSE_DOWN, "G.T0", E_INVALIDARG, "Dev1"},
                 {OPC_BROWSE_TO, "", S_OK, ""},
                 {OPC_BROWSE_TO, "Dev1.G.T1", E_INVALIDARG, ""},
                 {OPC_BROWSE_TO, "Dev1.X", E_INVALIDARG, ""},
                 {OPC_BROWSE_TO, "Dev1.G", S_OK, "Dev1.G"},
             }) {
            SCOPED_TRACE(testing::Message() << m.direction << " " << m.name);
            EXPECT_EQ(browse->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(m.direction), m.name),
                      m.result);
            // An empty name makes GetItemID answer with the position's path, which is how the test
            // reads the position from outside.
            ASSERT_EQ(browse->GetItemID(&empty, &id), S_OK);
            EXPECT_EQ(id, m.position);
        }

        // At "Dev1.G".
        struct List {
            DWORD type;
            std::string filter;
            // VT_EMPTY and rights of 0 filter nothing, as the first row shows by listing both
            // tags.
            VARTYPE dataType;
            DWORD rights;
            HRESULT result;
            std::vector<std::string> names;
        };
        // Only T0 can be written, so the OPC_WRITEABLE row loses T1; neither tag is a VT_R8, and
        // "Dev1.G" has no branches, so those rows end in S_FALSE. OPC_FLAT gives full IDs where
        // OPC_LEAF gives bare names.
        for (const List& l : std::vector<List>{
                 {OPC_LEAF, "", VT_EMPTY, 0, S_OK, {"T0", "T1"}},
                 {OPC_LEAF, "*1", VT_EMPTY, 0, S_OK, {"T1"}},
                 {OPC_LEAF, "", VT_EMPTY, OPC_WRITEABLE, S_OK, {"T0"}},
                 {OPC_LEAF, "", VT_R8, 0, S_FALSE, {}},
                 {OPC_BRANCH, "", VT_EMPTY, 0, S_FALSE, {}},
                 {OPC_FLAT, "", VT_EMPTY, 0, S_OK, {"Dev1.G.T0", "Dev1.G.T1"}},
             }) {
            SCOPED_TRACE(testing::Message() << l.type << " " << l.filter << " " << l.rights);
            ComPtr<IEnumString> names;
            ASSERT_EQ(browse->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(l.type), l.filter, l.dataType,
                                               l.rights, names.ReleaseAndGetAddressOf()),
                      l.result);
            ASSERT_TRUE(names);  // given even when empty
            EXPECT_EQ(AllStrings(names.Get()), l.names);
        }
        ComPtr<IEnumString> none;
        // Type 4 lies just past OPC_FLAT, and the rights of 4 in the next call just past the two
        // known bits.
        EXPECT_EQ(browse->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(4), "", VT_EMPTY, 0,
                                           none.ReleaseAndGetAddressOf()),
                  E_INVALIDARG);
        EXPECT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, "", VT_EMPTY, 4, none.ReleaseAndGetAddressOf()),
                  E_INVALIDARG);
        // The mask opens a set and never closes it, which gets an error code of its own, apart
        // from E_INVALIDARG.
        EXPECT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, "[", VT_EMPTY, 0, none.ReleaseAndGetAddressOf()),
                  OPC_E_INVALIDFILTER);
        // After three refusals the pointer is still null; an enumerator is given only with S_OK or
        // S_FALSE.
        EXPECT_FALSE(none);
        EXPECT_EQ(browse->BrowseAccessPaths("Dev1.G.T0", none.ReleaseAndGetAddressOf()), E_NOTIMPL);

        // Names below the position first, then from the root; none gives no text.
        struct Id {
            std::string name;
            HRESULT result;
            std::string id;
        };
        // The position is still "Dev1.G". "T0" is found below it, "Dev1" and "Dev1.G.T1" only from
        // the root, and "T9" in neither place. That last row also shows a failure clearing the
        // text the row before left in id.
        for (const Id& i : std::vector<Id>{
                 {"T0", S_OK, "Dev1.G.T0"},
                 {"Dev1", S_OK, "Dev1"},
                 {"Dev1.G.T1", S_OK, "Dev1.G.T1"},
                 {"T9", E_INVALIDARG, ""},
             }) {
            SCOPED_TRACE(i.name);
            EXPECT_EQ(browse->GetItemID(&i.name, &id), i.result);
            EXPECT_EQ(id, i.id);
        }
        // A null name is not the same as an empty one, which would give "Dev1.G" here.
        EXPECT_EQ(browse->GetItemID(nullptr, &id), S_OK);
        EXPECT_EQ(id, "");
    });
}

TEST_F(OpcBrowsing, DA3BrowseHandsOutChildrenWithContinuationPoints) {
    // Set before the client runs, since the request for property 101 further down expects this
    // very text. It also shows that letters outside ASCII come through unchanged.
    T0->SetDescription("Давление");
    RunAsClient(Loop, [&] {
        ComPtr<IOPCBrowse> browse;
        Connect(browse);
        // point goes in and next is what the same argument holds afterwards. Each row is a call of
        // its own, so rows do not depend on each other.
        struct Case {
            std::string branch, point;
            DWORD max;
            OPCBROWSEFILTER filter;
            std::string nameFilter;
            HRESULT result;
            std::vector<std::string> names;
            std::string next;
        };
        // The first two rows page by one: T0 comes with "1", the index of T1, and "1" brings T1
        // with no point, as nothing is left. "99" is past the end, which is a success without
        // names. "4294967296" no longer fits the 32-bit index and comes back untouched, like "x".
        // Under "*1" T1 is the sole match, so a limit of one leaves nothing over. "d*" finds
        // "Dev1", so the mask ignores case.
        for (const Case& c : std::vector<Case>{
                 {"Dev1.G", "", 1, OPC_BROWSE_FILTER_ALL, "", S_OK, {"T0"}, "1"},
                 {"Dev1.G", "1", 1, OPC_BROWSE_FILTER_ALL, "", S_OK, {"T1"}, ""},
                 {"Dev1.G", "", 0, OPC_BROWSE_FILTER_ALL, "", S_OK, {"T0", "T1"}, ""},
                 {"Dev1.G", "99", 1, OPC_BROWSE_FILTER_ALL, "", S_OK, {}, ""},
                 {"Dev1.G", "x", 1, OPC_BROWSE_FILTER_ALL, "", OPC_E_INVALIDCONTINUATIONPOINT, {}, "x"},
                 {"Dev1.G",
                  "4294967296",
                  1,
                  OPC_BROWSE_FILTER_ALL,
                  "",
                  OPC_E_INVALIDCONTINUATIONPOINT,
                  {},
                  "4294967296"},
                 {"Dev1.G", "", 1, OPC_BROWSE_FILTER_ALL, "*1", S_OK, {"T1"}, ""},
                 {"Dev1.G", "", 0, OPC_BROWSE_FILTER_BRANCHES, "", S_OK, {}, ""},
                 {"Dev1.G", "", 0, static_cast<OPCBROWSEFILTER>(4), "", E_INVALIDARG, {}, ""},
                 {"Dev1.G.T0", "", 0, OPC_BROWSE_FILTER_ALL, "", E_INVALIDARG, {}, ""},
                 {"Dev1.X", "", 0, OPC_BROWSE_FILTER_ALL, "", OPC_E_UNKNOWNITEMID, {}, ""},
                 {"", "", 0, OPC_BROWSE_FILTER_BRANCHES, "d*", S_OK, {"Dev1"}, ""},
                 {"", "", 0, OPC_BROWSE_FILTER_ITEMS, "", S_OK, {}, ""},
             }) {
            SCOPED_TRACE(testing::Message() << c.branch << " '" << c.point << "' " << c.max);
            const TPage page = Page(browse.Get(), c.branch, c.point, c.max, c.filter, c.nameFilter);
            EXPECT_EQ(page.Result, c.result);
            EXPECT_EQ(page.Names, c.names);
            EXPECT_EQ(page.Point, c.next);
        }

        // A branch says it has children and has no properties; an item comes with those asked for.
        BOOL more = 1;
        std::string point;
        std::vector<OPCBROWSEELEMENT> elements;
        // Properties and values are both asked for, yet the branch answers with an error in its
        // record while the call returns S_OK.
        ASSERT_EQ(
            browse->Browse("", &point, 0, OPC_BROWSE_FILTER_ALL, "Dev1", "", 1, 1, {}, &more, &elements),
            S_OK);
        // ASSERT and not EXPECT, since the lines after it index the vector.
        ASSERT_EQ(elements.size(), 1u);
        EXPECT_EQ(elements[0].szItemID, "Dev1");
        EXPECT_EQ(elements[0].dwFlagValue, OPC_BROWSE_HASCHILDREN);
        EXPECT_EQ(elements[0].ItemProperties.hrErrorID, OPC_E_UNKNOWNITEMID);
        // The entries come back in the order asked for: 101, 2, 7. The unknown 7 spoils only its
        // own entry and turns the record's code to S_FALSE; Browse itself still returns S_OK.
        ASSERT_EQ(browse->Browse("Dev1.G", &point, 0, OPC_BROWSE_FILTER_ITEMS, "T0", "", 0, 1,
                                 std::vector<DWORD>{101, 2, 7}, &more, &elements),
                  S_OK);
        ASSERT_EQ(elements.size(), 1u);
        // Refers into elements, so it must not be used once the next Browse call has refilled the
        // vector.
        const OPCBROWSEELEMENT& t0 = elements[0];
        EXPECT_EQ(t0.szName, "T0");
        EXPECT_EQ(t0.szItemID, "Dev1.G.T0");
        EXPECT_EQ(t0.dwFlagValue, OPC_BROWSE_ISITEM);
        EXPECT_EQ(t0.ItemProperties.hrErrorID, S_FALSE);
        ASSERT_EQ(t0.ItemProperties.pItemProperties.size(), 3u);
        EXPECT_EQ(t0.ItemProperties.pItemProperties[0].vValue, TVariant("Давление"));
        EXPECT_EQ(t0.ItemProperties.pItemProperties[1].vValue, TVariant(std::int16_t{1}));
        EXPECT_EQ(t0.ItemProperties.pItemProperties[2].hrErrorID, OPC_E_INVALID_PID);
        // All properties, without values.
        ASSERT_EQ(
            browse->Browse("Dev1.G", &point, 1, OPC_BROWSE_FILTER_ITEMS, "", "", 1, 0, {}, &more, &elements),
            S_OK);
        ASSERT_EQ(elements.size(), 1u);
        // Seven are the IDs 1 to 6 and 101, the same list ItemPropertiesOfT0 expects from
        // QueryAvailableProperties.
        EXPECT_EQ(elements[0].ItemProperties.pItemProperties.size(), 7u);
        // Entry 1 is property 2, the item value; it is empty because no values were asked for.
        EXPECT_TRUE(elements[0].ItemProperties.pItemProperties[1].vValue.IsEmpty());
        // The point was empty on the way in, so the page held T0, and "1" names T1 as the first
        // child left out.
        EXPECT_EQ(point, "1");
    });
}

// Follows the points as a client would, until one comes back empty. Five children by two give the
// indexes 0 and 1 with "2", then 2 and 3 with "4", then 4 alone.
TEST_F(OpcBrowsing, DA3BrowsePagesAFiveChildBranchTwoByTwo) {
    // Together with the fixture's T0 and T1 these make five children. Connect does not wait for
    // the new tags, which is enough as only names are compared.
    for (std::uint16_t i = 2; i < 5; ++i) AddTag("T" + std::to_string(i), i, TTagAccessType::atRead);
    RunAsClient(Loop, [&] {
        ComPtr<IOPCBrowse> browse;
        Connect(browse);
        std::string point;
        for (const auto& [names, next] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{"T0", "T1"}, "2"}, {{"T2", "T3"}, "4"}, {{"T4"}, ""}}) {
            const TPage page = Page(browse.Get(), "Dev1.G", point, 2);
            EXPECT_EQ(page.Result, S_OK);
            EXPECT_EQ(page.Names, names);
            EXPECT_EQ(page.Point, next);
            // Links the rows: without it every call would start again at T0.
            point = page.Point;
        }
    });
}

// Reads the same item through both generations of calls, and tells errors of a single property
// from errors of the whole call.
TEST_F(OpcBrowsing, ItemPropertiesOfT0) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCItemProperties> properties;
        Connect(properties);
        std::vector<DWORD> ids;
        std::vector<std::string> descriptions;
        std::vector<VARTYPE> types;
        ASSERT_EQ(properties->QueryAvailableProperties("Dev1.G.T0", &ids, &descriptions, &types), S_OK);
        // The three lists run in parallel: the fourth entry of each belongs together, so ID 4 has
        // type 7 and the text "Item Timestamp".
        EXPECT_EQ(ids, (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 101}));
        EXPECT_EQ(types, (std::vector<VARTYPE>{2, 2, 2, 7, 3, 4, 31}));
        EXPECT_EQ(descriptions,
                  (std::vector<std::string>{"Item Canonical Data Type", "Item Value", "Item Quality",
                                            "Item Timestamp", "Item Access Rights", "Server Scan Rate",
                                            "Item Description"}));

        std::vector<VARIANT> values;
        std::vector<HRESULT> errors;
        ASSERT_EQ(properties->GetItemProperties("Dev1.G.T0", std::vector<DWORD>{2, 3, 4}, &values, &errors),
                  S_OK);
        EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
        ASSERT_EQ(values.size(), 3u);
        EXPECT_EQ(values[0], TVariant(std::int16_t{1}));
        // 192 is OPC_QUALITY_GOOD, the state Connect waited for.
        EXPECT_EQ(values[1], TVariant(std::int16_t{192}));
        // Only the type is compared, as the time itself differs from run to run.
        EXPECT_EQ(values[2].Type(), VT_DATE);
        // The unknown 7 fails alone and makes the call S_FALSE, while 5 beside it still has its
        // value. An unknown item, as in the call after this one, fails the call as a whole.
        ASSERT_EQ(properties->GetItemProperties("Dev1.G.T0", std::vector<DWORD>{5, 7}, &values, &errors),
                  S_FALSE);
        EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALID_PID}));
        EXPECT_EQ(values[0], TVariant(std::int32_t{OPC_READABLE | OPC_WRITEABLE}));
        EXPECT_EQ(properties->GetItemProperties("Dev1.G.X", std::vector<DWORD>{2}, &values, &errors),
                  OPC_E_INVALIDITEMID);

        std::vector<std::string> newIDs;
        // Neither property leads to an item ID, but the codes differ: 1 is refused as a property,
        // 101 gets E_FAIL. The call still ends in S_FALSE, not in a failure.
        ASSERT_EQ(properties->LookupItemIDs("Dev1.G.T0", std::vector<DWORD>{1, 101}, &newIDs, &errors),
                  S_FALSE);
        EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_INVALID_PID, E_FAIL}));

        ComPtr<IOPCBrowse> browse;
        // Asks the same object for its DA 3.0 interface, so the data Connect waited for serves
        // this part too.
        ASSERT_EQ(properties.As(browse), S_OK);
        std::vector<OPCITEMPROPERTIES> records;
        ASSERT_EQ(browse->GetProperties(std::vector<std::string>{"Dev1.G.T0", "Dev1.G.T1"}, 1, {}, &records),
                  S_OK);
        ASSERT_EQ(records.size(), 2u);
        // Entry 1 is again the item value. T1 holds 2 where T0 holds 1, so the check also shows
        // that the records follow the order of the item IDs.
        EXPECT_EQ(records[1].pItemProperties.at(1).vValue, TVariant(std::int16_t{2}));
    });
}

}  // namespace
}  // namespace orvik
