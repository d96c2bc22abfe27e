// Server items over the running configuration: one per item ID, resolved and subscribed once, the
// plain one-call reference, the write check and the cache's reads.
#include "servers/OpcServerItems.h"

#include <gtest/gtest.h>

#include "tests/support/OpcGroupsTestFixture.h"

namespace orvik {
namespace {

using test::OpcGroupsFixture;

// Gives S_OK when nothing is thrown. An exception of another type passes through and fails the
// test.
template <typename F>
HRESULT CodeOf(F&& call) {
    try {
        call();
    } catch (const EOpcError& e) {
        return e.ErrorCode();
    }
    return S_OK;
}

// Keeps the last delivery; the count shows whether one came at all, even when the value is
// unchanged.
class TUser : public TServerItemUser {
public:
    void ItemCallback(const TVariant& value, std::uint16_t quality, const FILETIME& timeStamp) override {
        Value = value;
        Quality = quality;
        Stamp = timeStamp;
        ++Calls;
    }
    TVariant Value;
    std::uint16_t Quality = 0;
    FILETIME Stamp;
    int Calls = 0;
};

using ServerItems = OpcGroupsFixture;

TEST_F(ServerItems, OneItemPerIDAndPlainReferencesForOneCall) {
    Config.GetDevices().UpdateGlobalTagsList();
    TServerItemList& list = Server.ServerItemList();
    TUser a, b;
    TServerItem* item = list.AddServerItem(&a, "Dev1.G.T0");
    // The second call finds the entry and only adds b to its reference list.
    EXPECT_EQ(list.AddServerItem(&b, "Dev1.G.T0"), item);
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_TRUE(item->GetSubscribed());
    EXPECT_EQ(item->GetCanonicalDataType(), VT_I2);
    EXPECT_EQ(item->GetAccessRights(), OPC_READABLE | OPC_WRITEABLE);
    EXPECT_TRUE(item->IsAnalog());

    // A listed ID is the shared item, which a non-group release keeps; any other a plain reference.
    {
        TServerItemRefPtr shared(TServerItemRef::GetItem("Dev1.G.T0"));
        EXPECT_EQ(shared.get(), item);
        TServerItemRefPtr plain(TServerItemRef::GetItem("Dev1.G.T1"));
        EXPECT_NE(dynamic_cast<TServerItemRef*>(plain.get()), nullptr);
        // The failed cast shows that T1 was not listed and GetItem made a plain object. At the
        // closing brace that object deletes itself, while the shared item's release does nothing.
        EXPECT_EQ(dynamic_cast<TServerItem*>(plain.get()), nullptr);
        EXPECT_EQ(plain->GetAccessRights(), OPC_READABLE);
    }
    EXPECT_EQ(list.Count(), 1u);
    // The constructor throws before the list gets an entry, which is why the count below is still
    // 1.
    EXPECT_EQ(CodeOf([&] { list.AddServerItem(&a, "Dev1.G.X"); }), OPC_E_INVALIDITEMID);
    EXPECT_EQ(CodeOf([&] { TServerItemRefPtr p(TServerItemRef::GetItem("Dev1.G.X")); }), OPC_E_INVALIDITEMID);
    EXPECT_EQ(list.Count(), 1u);

    // The tag's change reaches both references in one call; a zero time stamp becomes now.
    const std::uint64_t before = FileTimeToUInt64(CoFileTimeNow());
    // Called directly in place of the tag's event. The stamp is worked out once before the users
    // are called, so both must receive the same one.
    item->ItemCallback(TVariant(std::int16_t(5)), OPC_QUALITY_GOOD, 0);
    EXPECT_EQ(a.Calls, 1);
    EXPECT_EQ(b.Calls, 1);
    EXPECT_EQ(b.Value.AsInt64(), 5);
    EXPECT_GE(FileTimeToUInt64(a.Stamp), before);
    EXPECT_EQ(FileTimeToUInt64(a.Stamp), FileTimeToUInt64(b.Stamp));

    // b is still in the reference list, so the item lives on.
    item->ReleaseRef(&a);
    EXPECT_EQ(list.Count(), 1u);
    item->ReleaseRef(&b);  // the last: unsubscribed and unlisted
    EXPECT_EQ(list.Count(), 0u);
    T0->CallUpdateEvents();  // reaches no freed item (the sanitizer would say)
    // Still 1: the item was unsubscribed before it was freed, so the event had nobody to call.
    EXPECT_EQ(a.Calls, 1);
}

TEST_F(ServerItems, WritesAreCheckedAndConvertedToTheCanonicalType) {
    Config.GetDevices().UpdateGlobalTagsList();
    // These live on the stack, so they must not go through ReleaseNonGroupReference, which would
    // delete them.
    TServerItemRef t0("Dev1.G.T0"), t1("Dev1.G.T1");
    struct Case {
        TServerItemRef* Item;
        TVariant Value;
        HRESULT Code;
    };
    // T0 is VT_I2: 7 fits, 70000 exceeds 32767, and text that is no number cannot be converted. T1
    // is read-only, so its first row fails although the type is right, and its second shows that
    // rights are checked before emptiness.
    for (const Case& c : std::vector<Case>{{&t0, TVariant(), OPC_E_BADTYPE},
                                           {&t0, TVariant(std::int32_t(7)), S_OK},
                                           {&t0, TVariant("abc"), DISP_E_TYPEMISMATCH},
                                           {&t0, TVariant(std::int32_t(70000)), DISP_E_OVERFLOW},
                                           {&t1, TVariant(std::int16_t(1)), OPC_E_BADRIGHTS},
                                           {&t1, TVariant(), OPC_E_BADRIGHTS}}) {
        TVariant result;
        EXPECT_EQ(CodeOf([&] { c.Item->CheckItemOnWrite(c.Value, result); }), c.Code) << VarToStr(c.Value);
        if (c.Code == S_OK) {
            EXPECT_EQ(result.Type(), VT_I2);
        }
    }
}

TEST_F(ServerItems, MaxAgeTakesTheCacheWhileItIsFreshEnough) {
    Config.GetDevices().UpdateGlobalTagsList();
    T0->SetValue(TVariant(std::int16_t(3)));
    // The constructor reads the tag, which puts 3 in the cache. A plain reference has no
    // subscription, so the next change does not reach it.
    TServerItemRef item("Dev1.G.T0");
    T0->SetValue(TVariant(std::int16_t(4)));  // the cache still holds 3
    TVariant value;
    std::uint16_t quality = 0;
    FILETIME stamp, cacheStamp;
    item.GetCacheVQT(value, quality, cacheStamp);
    // 5000 ms times 10,000 is 50,000,000 units, which makes the cached value exactly 5 s old at
    // this moment.
    const FILETIME soon = UInt64ToFileTime(FileTimeToUInt64(cacheStamp) + 5000 * 10000ull);
    // The largest DWORD accepts the cache before any age is computed.
    item.GetMaxAgeVQT(0xFFFFFFFFu, soon, stamp, quality, value);
    EXPECT_EQ(value.AsInt64(), 3);
    item.GetMaxAgeVQT(10000, soon, stamp, quality, value);  // 10 s old is still fresh at +5 s
    EXPECT_EQ(value.AsInt64(), 3);
    // 10,000,000 units fall short of the 50,000,000 that have passed. The read also stores 4 in
    // the cache.
    item.GetMaxAgeVQT(1000, soon, stamp, quality, value);  // 1 s is not: read again
    EXPECT_EQ(value.AsInt64(), 4);
    // The cache now holds 4, so a result of 6 can only come from the tag.
    T0->SetValue(TVariant(std::int16_t(6)));
    item.GetMaxAgeVQT(0, soon, stamp, quality, value);  // 0 always reads
    EXPECT_EQ(value.AsInt64(), 6);
}

TEST(ServerItemTypes, OnlyNon64BitNumbersAreNumeric) {
    for (VARTYPE t : {VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_INT, VT_UINT})
        EXPECT_TRUE(NumericType(t)) << t;
    // Several of these sit right at the edges of the ranges: VT_DATE (7) follows VT_CY (6), and
    // VT_I8 (20) and VT_UI8 (21) lie between VT_UI4 (19) and VT_INT (22).
    for (VARTYPE t : {VT_EMPTY, VT_DATE, VT_BSTR, VT_BOOL, VT_I8, VT_UI8, VARTYPE(VT_ARRAY | VT_I2)})
        EXPECT_FALSE(NumericType(t)) << t;
}

}  // namespace
}  // namespace orvik
