/*
 * Drives the component categories manager as a client would: the fixture creates it by CLSID,
 * writes through one interface and asks through the other. The answers are compared with what was
 * registered, and some tests also read the machine's key file or write to the user's keys, so the
 * stored form is checked along with the calls. Enumerators are emptied and sorted before
 * comparison, which keeps the tests free of any enumeration order. The last test needs no manager
 * and builds an enumerator straight from a list to check how it keeps its place.
 */
#include "com/ComCategories.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "com/testing/ComTestObjects.h"
#include "foundation/OSUnit.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using test::CLSID_TestThing;

// The first test looks for the text form of this GUID in the store's file, so the number here and
// the text there must change together. The same holds for the next one.
constexpr CATID ComCategoriesCATID_DA3{
    0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}};
constexpr CATID ComCategoriesCATID_HDA{
    0x7DE5B060, 0xE089, 0x11D2, {0xA5, 0xE6, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99}};
constexpr CATID ComCategoriesCATID_DA2{
    0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
// No object of this class is created here. It serves as a second CLSID to mark, to tell "the
// marked class" from "every class".
constexpr CLSID CLSID_Other{0x6B1D0C11, 0x5A3E, 0x4F7B, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x11}};

// Every GUID an enumerator has left, sorted.
template <typename E>
std::vector<GUID> ComCategoriesDrain(E* enumerator) {
    // Next replaces the content of some on each call. With three GUIDs the first call gives two
    // and S_OK, the second gives one and S_FALSE, which ends the loop.
    std::vector<GUID> all, some;
    ULONG fetched = 0;
    while (enumerator->Next(2, &some, &fetched) == S_OK) all.insert(all.end(), some.begin(), some.end());
    // The last, short batch comes with S_FALSE and so never enters the loop body; it is added
    // here. When the count is even that batch is empty and adds nothing.
    all.insert(all.end(), some.begin(), some.end());
    // Ordering by text gives the same order as Sorted, so results can be compared with ==.
    std::sort(all.begin(), all.end(),
              [](const GUID& a, const GUID& b) { return GUIDToString(a) < GUIDToString(b); });
    return all;
}

// For expected lists of more than one GUID: they must be in the order ComCategoriesDrain gives.
std::vector<GUID> Sorted(std::vector<GUID> list) {
    std::sort(list.begin(), list.end(),
              [](const GUID& a, const GUID& b) { return GUIDToString(a) < GUIDToString(b); });
    return list;
}

// The categories manager as a client gets it.
class ComCategoriesTest : public ::testing::Test {
protected:
    // Both pointers lead to one manager object, since the second is asked of the first. A failed
    // assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_ALL,
                                   ICatRegister::InterfaceId, Register.ReleaseAndGetVoidAddress()),
                  S_OK);
        ASSERT_TRUE(IsProxy(Register.Get()));
        ASSERT_EQ(Register.As(Info), S_OK);
    }
    // Required lists the categories the client offers, not a further filter on what a class
    // implements. The expectation does not stop the test, hence the null check before the
    // enumerator is used.
    std::vector<GUID> ClassesOf(std::vector<CATID> implemented, std::vector<CATID> required = {}) {
        ComPtr<IEnumGUID> e;
        EXPECT_EQ(Info->EnumClassesOfCategories(implemented, required, e.ReleaseAndGetAddressOf()), S_OK);
        return e ? ComCategoriesDrain(e.Get()) : std::vector<GUID>{};
    }

    ComPtr<ICatRegister> Register;
    ComPtr<ICatInformation> Info;
};

TEST_F(ComCategoriesTest, MarkedClassIsFoundAndUnmarkingLeavesTheDefinitions) {
    const CATEGORYINFO categories[] = {{ComCategoriesCATID_DA3, 0x409, "OPC Data Access Servers Version 3.0"},
                                       {ComCategoriesCATID_HDA, 0x409, "OPC HDA Servers"}};
    ASSERT_EQ(Register->RegisterCategories(categories), S_OK);
    const CATID thing[] = {ComCategoriesCATID_DA3, ComCategoriesCATID_HDA},
                other[] = {ComCategoriesCATID_DA2};
    ASSERT_EQ(Register->RegisterClassImplCategories(CLSID_TestThing, thing), S_OK);
    // DA2 was not registered as a category above, yet marking a class with it succeeds: a mark
    // needs no definition.
    ASSERT_EQ(Register->RegisterClassImplCategories(CLSID_Other, other), S_OK);

    // The closing bracket is left out on purpose, so this is a prefix to which sub-key names can
    // be added.
    const std::string classKey = R"([Software\\Classes\\CLSID\\)" + GUIDToString(CLSID_TestThing);
    const std::string definition =
        R"([Software\\Classes\\Component Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}])";
    // The store's file doubles each backslash of a key name.
    std::string file = test::ReadFile(MachineKeys().GetFilePath());
    // Here the closing bracket is part of the text, so the full key name must match and not just
    // its beginning.
    EXPECT_NE(file.find(classKey + R"(\\Implemented Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}])"),
              std::string::npos);
    EXPECT_NE(file.find(classKey + R"(\\Implemented Categories\\{7DE5B060-E089-11D2-A5E6-000086339399}])"),
              std::string::npos);
    EXPECT_NE(file.find(definition), std::string::npos);

    const std::vector<GUID> both = Sorted({CLSID_TestThing, CLSID_Other});
    // Classes must be listed in sorted order, as ClassesOf returns them; hence the shared list for
    // the rows with two classes.
    const struct {
        std::vector<CATID> Implemented;
        std::vector<GUID> Classes;
    } searches[] = {
        {{ComCategoriesCATID_DA3}, {CLSID_TestThing}},
        {{ComCategoriesCATID_HDA}, {CLSID_TestThing}},
        {{ComCategoriesCATID_DA2}, {CLSID_Other}},
        {{ComCategoriesCATID_DA2, ComCategoriesCATID_HDA}, both},  // one of the categories is enough
        {{}, both},                                                // no category: every class
    };
    for (const auto& s : searches) EXPECT_EQ(ClassesOf(s.Implemented), s.Classes);
    // S_FALSE is a success code too, so the answers are compared exactly; a SUCCEEDED test could
    // not tell yes from no.
    EXPECT_EQ(Info->IsClassOfCategories(CLSID_TestThing, std::vector<CATID>{ComCategoriesCATID_HDA}, {}),
              S_OK);
    EXPECT_EQ(Info->IsClassOfCategories(CLSID_TestThing, std::vector<CATID>{ComCategoriesCATID_DA2}, {}),
              S_FALSE);
    ComPtr<IEnumGUID> implemented;
    ASSERT_EQ(Info->EnumImplCategoriesOfClass(CLSID_TestThing, implemented.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(ComCategoriesDrain(implemented.Get()),
              Sorted({ComCategoriesCATID_DA3, ComCategoriesCATID_HDA}));

    // The marks of one class are taken away. The other class and the definitions of the categories
    // must stay as they were.
    ASSERT_EQ(Register->UnRegisterClassImplCategories(CLSID_TestThing, thing), S_OK);
    EXPECT_EQ(ClassesOf({ComCategoriesCATID_DA3}), std::vector<GUID>{});
    // DA3 no longer leads to a class, but DA2 still does, and one match is enough.
    EXPECT_EQ(ClassesOf({ComCategoriesCATID_DA3, ComCategoriesCATID_DA2}), std::vector<GUID>{CLSID_Other});
    EXPECT_EQ(Info->IsClassOfCategories(CLSID_TestThing, std::vector<CATID>{ComCategoriesCATID_HDA}, {}),
              S_FALSE);
    file = test::ReadFile(MachineKeys().GetFilePath());
    // Searching for the prefix without a closing bracket also covers the parent key, so no empty
    // "Implemented Categories" key may be left behind.
    EXPECT_EQ(file.find(classKey + R"(\\Implemented Categories)"), std::string::npos);
    EXPECT_NE(file.find(definition), std::string::npos);
    std::string description;
    EXPECT_EQ(Info->GetCategoryDesc(ComCategoriesCATID_HDA, 0x409, &description), S_OK);
    EXPECT_EQ(description, "OPC HDA Servers");
}

TEST_F(ComCategoriesTest, RequiredCategoriesAndTheUsersKeysTakePartInTheSearch) {
    // The class implements DA3 and needs DA2 from its client, which the searches below offer or
    // withhold.
    const CATID implemented[] = {ComCategoriesCATID_DA3}, required[] = {ComCategoriesCATID_DA2};
    ASSERT_EQ(Register->RegisterClassImplCategories(CLSID_TestThing, implemented), S_OK);
    ASSERT_EQ(Register->RegisterClassReqCategories(CLSID_TestThing, required), S_OK);
    EXPECT_EQ(ClassesOf({ComCategoriesCATID_DA3}),
              std::vector<GUID>{});  // the client does not offer what it needs
    // Offering more than the class needs does no harm: it needs DA2, and the extra HDA is ignored.
    EXPECT_EQ(ClassesOf({ComCategoriesCATID_DA3}, {ComCategoriesCATID_DA2, ComCategoriesCATID_HDA}),
              std::vector<GUID>{CLSID_TestThing});
    ComPtr<IEnumGUID> needs;
    ASSERT_EQ(Info->EnumReqCategoriesOfClass(CLSID_TestThing, needs.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(ComCategoriesDrain(needs.Get()), std::vector<GUID>{ComCategoriesCATID_DA2});
    ASSERT_EQ(Register->UnRegisterClassReqCategories(CLSID_TestThing, required), S_OK);
    EXPECT_EQ(ClassesOf({ComCategoriesCATID_DA3}), std::vector<GUID>{CLSID_TestThing});

    // A class the user's keys mark is found beside the machine's.
    ASSERT_TRUE(UserKeys().CreateKey("Software\\Classes\\Clsid\\" + GUIDToString(CLSID_Other) +
                                     "\\implemented categories\\" + GUIDToString(ComCategoriesCATID_DA3)));
    // The key was written with "Clsid" and "implemented categories" in another case than the
    // manager's own keys, so the match must not depend on case.
    EXPECT_EQ(ClassesOf({ComCategoriesCATID_DA3}), Sorted({CLSID_TestThing, CLSID_Other}));
    const CATID da3[] = {ComCategoriesCATID_DA3};
    // This mark exists only in the user's keys, so the next search shows that unregistering
    // reaches that store as well.
    ASSERT_EQ(Register->UnRegisterClassImplCategories(CLSID_Other, da3), S_OK);
    EXPECT_EQ(ClassesOf({ComCategoriesCATID_DA3}), std::vector<GUID>{CLSID_TestThing});
}

TEST_F(ComCategoriesTest, DescriptionsAreKeptPerLocale) {
    // One category comes twice with different locales; the second text must be added beside the
    // first, not replace it.
    const CATEGORYINFO categories[] = {{ComCategoriesCATID_DA3, 0x409, "Servers 3.0"},
                                       {ComCategoriesCATID_DA3, 0x419, "Серверы 3.0"},
                                       {ComCategoriesCATID_DA2, 0x409, "Servers 2.0"}};
    ASSERT_EQ(Register->RegisterCategories(categories), S_OK);
    const struct {
        CATID Catid;
        LCID Lcid;
        HRESULT Code;
        const char* Text;
    } cases[] = {
        {ComCategoriesCATID_DA3, 0x419, S_OK, "Серверы 3.0"},
        {ComCategoriesCATID_DA3, 0x409, S_OK, "Servers 3.0"},
        {ComCategoriesCATID_DA3, 0x407, S_OK, "Servers 3.0"},  // no German text: the first one written
        {ComCategoriesCATID_HDA, 0x409, CAT_E_CATIDNOEXIST, ""},
    };
    for (const auto& c : cases) {
        // A text left from before shows that a failing call clears it: the last row expects an
        // empty string.
        std::string text = "stale";
        EXPECT_EQ(Info->GetCategoryDesc(c.Catid, c.Lcid, &text), c.Code);
        EXPECT_EQ(text, c.Text);
    }
    // The locale is the value's name, in hexadecimal without a prefix: 0x419 is stored as 419.
    EXPECT_NE(test::ReadFile(MachineKeys().GetFilePath()).find("419=Серверы 3.0"), std::string::npos);

    // DA2 has no text for 0x419, so its entry falls back to the one it has, "Servers 2.0".
    ComPtr<IEnumCATEGORYINFO> all;
    ASSERT_EQ(Info->EnumCategories(0x419, all.ReleaseAndGetAddressOf()), S_OK);
    std::vector<CATEGORYINFO> list;
    ULONG fetched = 0;
    // Five are asked for and two exist, so the answer is S_FALSE with the true count in fetched.
    EXPECT_EQ(all->Next(5, &list, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.szDescription < b.szDescription; });
    EXPECT_EQ(list[0].szDescription, "Servers 2.0");
    EXPECT_EQ(list[1].szDescription, "Серверы 3.0");
    EXPECT_EQ(list[1].catid, ComCategoriesCATID_DA3);

    const CATID da3[] = {ComCategoriesCATID_DA3};
    ASSERT_EQ(Register->UnRegisterCategories(da3), S_OK);
    std::string text;
    // Had the 0x419 text survived, this call would have fallen back to it, as the 0x407 row did.
    // The error therefore shows that the texts of both locales are gone.
    EXPECT_EQ(Info->GetCategoryDesc(ComCategoriesCATID_DA3, 0x409, &text), CAT_E_CATIDNOEXIST);
}

TEST(ComListEnumerator, NextSkipResetAndCloneKeepTheirPlaces) {
    const GUID a{1}, b{2}, c{3};
    ComPtr<IEnumGUID> e;
    ASSERT_EQ(ExportListEnumerator(std::vector<GUID>{a, b, c}, e.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_TRUE(IsProxy(e.Get()));
    // The wrong starting values show that Next overwrites the list and the count instead of adding
    // to them.
    std::vector<GUID> got{c};
    ULONG fetched = 9;
    EXPECT_EQ(e->Next(2, &got, &fetched), S_OK);
    EXPECT_EQ(got, (std::vector<GUID>{a, b}));
    EXPECT_EQ(fetched, 2u);
    // Cloned after a and b were taken, so the clone's next item is c whatever is later done to the
    // original.
    ComPtr<IEnumGUID> clone;
    ASSERT_EQ(e->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_TRUE(IsProxy(clone.Get()));
    EXPECT_EQ(e->Next(2, &got, &fetched), S_FALSE);
    EXPECT_EQ(got, std::vector<GUID>{c});
    // A null count is accepted, and at the end the list is emptied instead of keeping the previous
    // c.
    EXPECT_EQ(e->Next(1, &got, nullptr), S_FALSE);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(clone->Next(1, &got, &fetched), S_OK);  // the clone goes on from where it was made
    EXPECT_EQ(got, std::vector<GUID>{c});
    ASSERT_EQ(e->Reset(), S_OK);
    // Two of three are passed over, which leaves c as the next item.
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(e->Next(1, &got, &fetched), S_OK);
    EXPECT_EQ(got, std::vector<GUID>{c});
    EXPECT_EQ(e->Reset(), S_OK);
    // Skipping four of three answers S_FALSE and leaves the place at the end, so the following
    // Next finds nothing.
    EXPECT_EQ(e->Skip(4), S_FALSE);
    EXPECT_EQ(e->Next(1, &got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
}

}  // namespace
}  // namespace orvik
