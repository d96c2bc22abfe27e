/*
 * Checks the ownership, look-up and cloning rules of the two object lists, then the copying and
 * GUID text of TUniqueObject. Ownership is observed through a counter of live objects that belongs
 * to the test, so a missed or doubled delete shows up as a wrong number. The look-up tests change
 * a list by every route that shifts positions or keys, then ask FindByKey again, since each such
 * change has to leave the hash index matching the items.
 */
#include "foundation/ListUnit.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/AuxilClasses.h"

namespace orvik {

namespace {
// Adds one to the test's counter while it exists. The counter is reached by pointer, so it must
// outlive every object and list that refers to it.
struct TCounted {
    int* Alive;
    explicit TCounted(int* a) : Alive(a) { ++*Alive; }
    ~TCounted() { --*Alive; }
};
}  // namespace

TEST(AssociatedObjList, KeysAreCaseSensitiveAndOutOfRangeIsIgnored) {
    int alive = 0;
    TAssociatedObjList<TCounted> list(true);
    auto* a = new TCounted(&alive);
    list.Add("Key", a);
    list.Add("Other", new TCounted(&alive));
    list.Add("Key", new TCounted(&alive));  // duplicates allowed; the first wins a look-up
    EXPECT_EQ(list.FindByKey("Key"), 0);
    EXPECT_EQ(list.FindByKey("key"), -1);
    EXPECT_EQ(list.GetItem(3), nullptr);
    EXPECT_EQ(list.GetItem(-1), nullptr);

    // It counts on its own variable, so `alive` tells only of the list's objects. Remove gets -1
    // from IndexOf, and Delete ignores that.
    int outsider = 0;
    TCounted notInList(&outsider);
    list.Remove(&notInList);
    list.Delete(-1);
    list.Delete(7);
    list.SetKey("X", 9);
    EXPECT_EQ(list.GetCount(), 3u);

    list.Delete(0);  // owning: frees it; the duplicate key now finds the later pair
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(list.FindByKey("Key"), 1);
    list.SetKey("Renamed", 1);
    EXPECT_EQ(list.FindByKey("Key"), -1);
    EXPECT_EQ(list.FindByKey("Renamed"), 1);
    list.Move(1, 0);
    EXPECT_EQ(list.FindByKey("Renamed"), 0);
    list.Clear();
    EXPECT_EQ(alive, 0);
}

TEST(AssociatedObjList, ManyKeysWithRepeatsFindTheirFirstItemThroughGrowthAndChanges) {
    TAssociatedObjList<int> list(false);
    int dummy = 0;
    constexpr int Count = 3000, Distinct = 700;
    // Keys repeat every 700 items, so "k0" sits at 0, 700, 1400, 2100 and 2800. Once item 0 is
    // deleted, the first of the others has moved from 700 to 699.
    for (int i = 0; i < Count; ++i) list.Add("k" + std::to_string(i % Distinct), &dummy);
    for (int k : {0, 1, Distinct / 2, Distinct - 1}) EXPECT_EQ(list.FindByKey("k" + std::to_string(k)), k);
    EXPECT_EQ(list.FindByKey("k" + std::to_string(Distinct)), -1);
    EXPECT_EQ(list.FindByKey(""), -1);
    list.Delete(0);  // every later position moves down one; "k0" is next found where its repeat was
    EXPECT_EQ(list.FindByKey("k0"), Distinct - 1);
    EXPECT_EQ(list.FindByKey("k1"), 0);
    // All 2999 items now share a single probe run, and the look-up must still return the lowest
    // position.
    list.SetKeys([](const int*) { return std::string("same"); });
    EXPECT_EQ(list.FindByKey("same"), 0);
    EXPECT_EQ(list.FindByKey("k1"), -1);
    list.Clear();
    EXPECT_EQ(list.FindByKey("same"), -1);
    list.Add("again", &dummy);
    EXPECT_EQ(list.FindByKey("again"), 0);
}

TEST(ObjLists, ACloneOfAnOwningListDoesNotOwn) {
    int alive = 0;
    TObjList<TCounted> owning(true);
    owning.Add(new TCounted(&alive));
    TAssociatedObjList<TCounted> assoc(true);
    assoc.Add("A", new TCounted(&alive));
    {
        auto c1 = owning.CloneSelf();
        auto c2 = assoc.CloneSelf();
        EXPECT_FALSE(c1->GetOwnObjects());
        EXPECT_EQ(c2->FindByKey("A"), 0);
        EXPECT_EQ(c1->GetItem(0), owning.GetItem(0));
    }
    // Both clones are gone by now, and neither freed the objects it shared.
    EXPECT_EQ(alive, 2);
}

namespace {
class TThing : public TUniqueObject {
public:
    int Payload = 0;
    std::unique_ptr<TUniqueObject> CreateUnique() const override { return std::make_unique<TThing>(); }
    // The reference cast throws std::bad_cast for a source of another type.
    void Assign(const TUniqueObject& source) override {
        TUniqueObject::Assign(source);
        Payload = dynamic_cast<const TThing&>(source).Payload;
    }
};
}  // namespace

TEST(UniqueObject, CloneKeepsOrRenewsTheIdentity) {
    TThing thing;
    thing.Payload = 42;
    auto same = thing.CloneSelf(false);
    auto other = thing.CloneSelf(true);
    EXPECT_EQ(same->GetUniqueNumber(), thing.GetUniqueNumber());
    EXPECT_NE(other->GetUniqueNumber(), thing.GetUniqueNumber());
    EXPECT_EQ(dynamic_cast<TThing&>(*other).Payload, 42);
}

TEST(UniqueObject, GuidTextRoundTrips) {
    const TGuid g = TGuid::Create();
    const std::string text = g.ToString();
    ASSERT_EQ(text.size(), 38u);
    TGuid back;
    ASSERT_TRUE(TGuid::TryParse(text, back));
    EXPECT_EQ(back, g);
    TGuid known;
    ASSERT_TRUE(TGuid::TryParse("{4213f848-ba0d-430e-b4ae-cac2e7bf5a4c}", known));
    // Parsing takes lower-case digits, while the text form gives them in upper case.
    EXPECT_EQ(known.ToString(), "{4213F848-BA0D-430E-B4AE-CAC2E7BF5A4C}");
    EXPECT_EQ(known.Bytes[0], 0x48);  // Data1 little-endian, as the binary form stores it
    // The last digit, G, is not hexadecimal.
    EXPECT_FALSE(TGuid::TryParse("{4213F848-BA0D-430E-B4AE-CAC2E7BF5A4G}", known));
}

}  // namespace orvik
