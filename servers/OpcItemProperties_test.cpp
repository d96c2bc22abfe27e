// Item properties over a small item server that counts its reads: "A" a Double (read and write),
// "W" an Int32 that can only be written; every read gives 2.5 at one fixed time.
#include "servers/OpcItemProperties.h"

#include <gtest/gtest.h>

#include <atomic>

#include "servers/OpcServerItems.h"

namespace orvik {
namespace {

// Fixed, so that the time stamp property can be compared exactly.
constexpr std::uint64_t FixedTime = 0x01D0000000000000ull;

// Constructing it registers it as the one item server, which is how the functions under test reach
// it without being handed it.
class TPropertyServer : public TOpcItemServer {
public:
    std::int32_t GetExtendedItemInfo(const std::string& itemId, std::string&, IEUInfoPtr&,
                                     TVarType& canonical, std::string& description,
                                     TAccessRights& rights) override {
        // Add only adds to what is there, so the rights start from none.
        rights = TAccessRights{};
        if (itemId == "A") {
            canonical = VT_R8;
            description = "Уровень";
            rights.Add(TAccessRight::iaRead).Add(TAccessRight::iaWrite);
            return 0;
        }
        if (itemId == "W") {
            canonical = VT_I4;
            // Without iaRead the item's read is refused with OPC_E_BADRIGHTS, which the last test
            // relies on.
            rights.Add(TAccessRight::iaWrite);
            return 1;
        }
        throw EOpcError(OPC_E_INVALIDITEMID);
    }
    void GetItemValue(std::int32_t, TVariant& value, std::uint16_t& quality) override {
        // The base class's GetItemVQT calls this method once for each read, so counting here
        // counts whole reads.
        ++Reads;
        value = 2.5;
        quality = OPC_QUALITY_GOOD;
    }
    void GetTimeStamp(FILETIME& timestamp) override { timestamp = UInt64ToFileTime(FixedTime); }
    HRESULT SetItemsValues(std::span<const std::int32_t>, std::span<const TVariant>, std::span<HRESULT>,
                           const std::atomic<bool>*) override {
        return S_OK;
    }
    std::atomic<int> Reads{0};
};

// Stands in as the user that AddServerItem asks for; what it is told does not matter to these
// tests.
struct TNoUser : TServerItemUser {
    void ItemCallback(const TVariant&, std::uint16_t, const FILETIME&) override {}
};

class OpcItemProperties : public ::testing::Test {
protected:
    // Each test gets a new fixture, so the server of one test is gone before the next registers
    // its own. Two at once would raise in the constructor.
    TPropertyServer Server;
};

TEST_F(OpcItemProperties, EveryItemHasTheDefaultTableWithItsValues) {
    OPCITEMPROPERTIES record;
    ASSERT_EQ(FillProperties("A", true, {}, record), S_OK);
    EXPECT_EQ(record.hrErrorID, S_OK);
    // Converted with the same function as the code under test, so this checks that the right time
    // is passed on, not the conversion itself.
    const double date = FileTimeToUtcDateTime(UInt64ToFileTime(FixedTime));
    struct Case {
        DWORD id;
        const char* description;
        VARTYPE type;
        TVariant value;
    };
    // IDs, texts and type codes are written out rather than taken from OpcDefaultProperties, so a
    // change to that table fails here.
    const std::vector<Case> cases{
        {1, "Item Canonical Data Type", VT_I2, TVariant(std::int16_t{VT_R8})},
        {2, "Item Value", VT_VARIANT, TVariant(2.5)},
        {3, "Item Quality", VT_I2, TVariant(std::int16_t{192})},
        {4, "Item Timestamp", VT_DATE, TVariant(TDateTime(date))},
        {5, "Item Access Rights", VT_I4, TVariant(std::int32_t{3})},
        {6, "Server Scan Rate", VT_R4, TVariant(20.0f)},
        {101, "Item Description", 31, TVariant("Уровень")},
    };
    ASSERT_EQ(record.pItemProperties.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const OPCITEMPROPERTY& p = record.pItemProperties[i];
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(p.dwPropertyID, cases[i].id);
        EXPECT_EQ(p.szDescription, cases[i].description);
        EXPECT_EQ(p.vtDataType, cases[i].type);
        // The type is checked apart from the value, so that a 192 held in another integer type
        // would be noticed.
        EXPECT_EQ(p.vValue.Type(), cases[i].value.Type());
        EXPECT_EQ(p.vValue, cases[i].value);
        EXPECT_EQ(p.hrErrorID, S_OK);
        EXPECT_TRUE(p.szItemID.empty());
    }

    // Asked-for IDs in their order; one the item lacks makes the record S_FALSE.
    ASSERT_EQ(FillProperties("A", false, std::vector<DWORD>{7, 2}, record), S_FALSE);
    EXPECT_EQ(record.hrErrorID, S_FALSE);
    ASSERT_EQ(record.pItemProperties.size(), 2u);
    EXPECT_EQ(record.pItemProperties[0].dwPropertyID, 7u);
    // ID 7 lies in the gap between 6 and 101, so no table entry matches it.
    EXPECT_EQ(record.pItemProperties[0].vtDataType, VT_EMPTY);
    EXPECT_EQ(record.pItemProperties[0].hrErrorID, OPC_E_INVALID_PID);
    EXPECT_EQ(record.pItemProperties[1].hrErrorID, S_OK);
    EXPECT_TRUE(record.pItemProperties[1].vValue.IsEmpty());  // no values asked for
}

TEST_F(OpcItemProperties, ValueQualityAndTimeTakeOneReadOfTheItem) {
    TNoUser user;
    struct Case {
        bool listed;  // in some group's server item cache, else looked up for the call alone
        std::vector<DWORD> ids;
        int reads;
    };
    // The last case asks only for properties that need no read and expects none; the others expect
    // one, whatever the number or order of the IDs.
    for (const Case& c : std::vector<Case>{
             {false, {2, 3, 4}, 1},  // the lookup's read is the one read
             {false, {}, 1},
             {true, {2, 3, 4}, 1},
             {true, {4, 2}, 1},
             {true, {1, 5, 6, 101}, 0},
         }) {
        SCOPED_TRACE(testing::Message() << c.listed << " " << c.ids.size());
        // A listed item is found as a TServerItem, for which the code makes a read of its own; an
        // unlisted one is read by the lookup.
        TServerItem* listed = c.listed ? Server.ServerItemList().AddServerItem(&user, "A") : nullptr;
        // Taken after the item was added, so a read made by adding it does not count.
        const int before = Server.Reads.load();
        std::vector<VARIANT> values;
        std::vector<HRESULT> errors;
        // GetItemProperties refuses an empty list, so the case for all properties goes through
        // GetProperties.
        if (c.ids.empty()) {
            std::vector<OPCITEMPROPERTIES> records;
            EXPECT_EQ(GetProperties(std::vector<std::string>{"A"}, true, {}, &records), S_OK);
        } else {
            EXPECT_EQ(GetItemProperties("A", c.ids, &values, &errors), S_OK);
        }
        EXPECT_EQ(Server.Reads.load() - before, c.reads);
        // Gives back the use that AddServerItem took for this case.
        if (listed) listed->ReleaseRef(&user);
    }
}

TEST_F(OpcItemProperties, MethodsCheckArgumentsItemsAndRights) {
    std::vector<VARIANT> values;
    std::vector<HRESULT> errors;
    std::vector<std::string> newIDs;
    std::vector<DWORD> ids;
    std::vector<std::string> texts;
    std::vector<VARTYPE> types;
    std::vector<OPCITEMPROPERTIES> records;
    const std::vector<DWORD> some{1, 2};

    // An unknown item and empty ID lists fail the whole call, with nothing handed out.
    EXPECT_EQ(QueryAvailableProperties("X", &ids, &texts, &types), OPC_E_INVALIDITEMID);
    EXPECT_TRUE(ids.empty() && texts.empty() && types.empty());
    EXPECT_EQ(GetItemProperties("X", some, &values, &errors), OPC_E_INVALIDITEMID);
    EXPECT_EQ(LookupItemIDs("X", some, &newIDs, &errors), OPC_E_INVALIDITEMID);
    // "A" is filled before "X" raises, so this also checks that a finished record is dropped.
    EXPECT_EQ(GetProperties(std::vector<std::string>{"A", "X"}, true, some, &records), OPC_E_INVALIDITEMID);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(GetItemProperties("A", {}, &values, &errors), E_INVALIDARG);
    EXPECT_EQ(LookupItemIDs("A", {}, &newIDs, &errors), E_INVALIDARG);
    EXPECT_EQ(GetProperties({}, true, some, &records), E_INVALIDARG);

    // The value's type as the client gets it is the item's canonical type.
    ASSERT_EQ(QueryAvailableProperties("W", &ids, &texts, &types), S_OK);
    EXPECT_EQ(ids, (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 101}));
    // The second type is VT_I4, the canonical type of "W", where the table itself says VT_VARIANT.
    EXPECT_EQ(types, (std::vector<VARTYPE>{VT_I2, VT_I4, VT_I2, VT_DATE, VT_I4, VT_R4, 31}));
    EXPECT_EQ(texts.front(), "Item Canonical Data Type");

    // An item that cannot be read has no value, quality or time, but its other properties.
    ASSERT_EQ(GetItemProperties("W", std::vector<DWORD>{2, 3, 4, 5}, &values, &errors), S_OK);
    // The call as a whole is S_OK, since the IDs are valid and only their values failed.
    EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_BADRIGHTS, OPC_E_BADRIGHTS, OPC_E_BADRIGHTS, S_OK}));
    // 2 is write access alone; "A" with both rights gives 3.
    EXPECT_EQ(values[3], TVariant(std::int32_t{2}));

    // 6 and 7 sit on both sides of the limit where the error code changes.
    ASSERT_EQ(LookupItemIDs("A", std::vector<DWORD>{1, 6, 7, 101}, &newIDs, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_INVALID_PID, OPC_E_INVALID_PID, E_FAIL, E_FAIL}));
    // The IDs are empty strings, but there is still one for each property asked for.
    EXPECT_EQ(newIDs, std::vector<std::string>(4));

    // 5 is valid and 7 is not, so both records must be S_FALSE, and the call with them.
    ASSERT_EQ(GetProperties(std::vector<std::string>{"A", "W"}, false, std::vector<DWORD>{5, 7}, &records),
              S_FALSE);
    ASSERT_EQ(records.size(), 2u);
    for (const OPCITEMPROPERTIES& r : records) {
        EXPECT_EQ(r.hrErrorID, S_FALSE);
        ASSERT_EQ(r.pItemProperties.size(), 2u);
        EXPECT_EQ(r.pItemProperties[1].hrErrorID, OPC_E_INVALID_PID);
    }
}

}  // namespace
}  // namespace orvik
