#include "servers/OpcEnumerators.h"

#include <gtest/gtest.h>

#include "com/testing/ComTestObjects.h"
#include "servers/OpcConnectionPoint.h"

namespace orvik {
namespace {

// One call on an enumerator and what it must answer: for Next the count asked and the elements
// handed out (their number for enumerators whose elements are not strings).
struct TStep {
    enum { Next, Skip, Reset } Op;
    ULONG Count;
    HRESULT Result;
    std::vector<std::string> Out;
};

template <typename I, typename T>
void RunSteps(I* e, const std::vector<TStep>& steps, const std::function<std::string(const T&)>& name) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const TStep& s = steps[i];
        SCOPED_TRACE(i);
        if (s.Op == TStep::Next) {
            std::vector<T> out;
            ULONG fetched = 99;
            EXPECT_EQ(e->Next(s.Count, &out, &fetched), s.Result);
            EXPECT_EQ(fetched, s.Out.size());
            std::vector<std::string> names;
            for (const auto& x : out) names.push_back(name(x));
            EXPECT_EQ(names, s.Out);
        } else if (s.Op == TStep::Skip) {
            EXPECT_EQ(e->Skip(s.Count), s.Result);
        } else {
            EXPECT_EQ(e->Reset(), s.Result);
        }
    }
}

std::string Same(const std::string& s) {
    return s;
}

TEST(OpcEnumerators, StringsNextSkipResetFollowTheTableAndACloneStartsAtZero) {
    ComPtr<IEnumString> e;
    ASSERT_EQ(CreateStringsEnumerator({"a", "b", "c", "d"}, e.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_TRUE(IsProxy(e.Get()));
    RunSteps<IEnumString, std::string>(e.Get(),
                                       {
                                           {TStep::Next, 1, S_OK, {"a"}},
                                           {TStep::Next, 5, S_FALSE, {"b", "c", "d"}},  // 3 left of 5
                                           {TStep::Next, 5, S_FALSE, {}},
                                           {TStep::Reset, 0, S_OK, {}},
                                           {TStep::Next, 0, S_OK, {}},
                                           {TStep::Skip, 2, S_OK, {}},
                                           {TStep::Skip, 3, S_FALSE, {}},  // to the end
                                           {TStep::Next, 1, S_FALSE, {}},
                                           {TStep::Reset, 0, S_OK, {}},
                                           {TStep::Skip, 4, S_OK, {}},
                                           {TStep::Skip, 0, S_OK, {}},
                                       },
                                       Same);

    ASSERT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->Skip(3), S_OK);
    ComPtr<IEnumString> clone;
    ASSERT_EQ(e->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    RunSteps<IEnumString, std::string>(clone.Get(), {{TStep::Next, 2, S_OK, {"a", "b"}}}, Same);
    RunSteps<IEnumString, std::string>(e.Get(), {{TStep::Next, 2, S_FALSE, {"d"}}}, Same);
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);
}

TEST(OpcEnumerators, InterfacesAreHandedOutWithAReferenceAndACloneStartsAtZero) {
    int destroyed = 0;
    ComPtr<IEnumUnknown> e;
    {
        const ComPtr<ITestAlpha> a = MakeComObject<ITestAlpha, test::TTestThing>(&destroyed);
        const ComPtr<ITestAlpha> b = MakeComObject<ITestAlpha, test::TTestThing>(&destroyed);
        ASSERT_EQ(CreateUnkEnumerator({ComPtr<IUnknown>(a.Get()), ComPtr<IUnknown>(b.Get())},
                                      e.ReleaseAndGetAddressOf()),
                  S_OK);
    }
    std::vector<ComPtr<IUnknown>> out;
    ULONG fetched = 0;
    ASSERT_EQ(e->Skip(1), S_OK);
    ComPtr<IEnumUnknown> clone;
    ASSERT_EQ(e->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(clone->Next(3, &out, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    e.Reset();
    clone.Reset();
    EXPECT_EQ(destroyed, 0);  // the handed-out references keep both objects
    ComPtr<ITestAlpha> alpha;
    ASSERT_EQ(out[1].As(alpha), S_OK);
    EXPECT_EQ(test::Value(alpha.Get(), &ITestAlpha::Alpha), 1);
    alpha.Reset();
    out.clear();
    EXPECT_EQ(destroyed, 2);
}

// A container with one connection point, as the server object and the groups hold one.
class TEnumTestContainer : public TComObject<IConnectionPointContainer> {
public:
    explicit TEnumTestContainer(int* destroyed) : FDestroyed(destroyed) {}
    ~TEnumTestContainer() override { ++*FDestroyed; }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override {
        return CreateConnectionPointEnumerator(&Point, e);
    }
    HRESULT FindConnectionPoint(const IID&, IConnectionPoint**) override { return E_NOTIMPL; }
    TConnectionPoint Point{this, IOPCShutdown::InterfaceId, nullptr};

private:
    int* FDestroyed;
};

TEST(OpcEnumerators, TheConnectionPointIsHandedOutOnceFromPositionZeroAndACloneKeepsThePosition) {
    int destroyed = 0;
    ComPtr<IEnumConnectionPoints> e;
    {
        const ComPtr<IConnectionPointContainer> container =
            MakeComObject<IConnectionPointContainer, TEnumTestContainer>(&destroyed);
        ASSERT_EQ(container->EnumConnectionPoints(e.ReleaseAndGetAddressOf()), S_OK);
    }
    EXPECT_EQ(destroyed, 0);  // the enumerator holds the point, whose count is the container's
    const auto count = [](const ComPtr<IConnectionPoint>& p) {
        return p ? std::string("cp") : std::string();
    };
    RunSteps<IEnumConnectionPoints, ComPtr<IConnectionPoint>>(e.Get(),
                                                              {
                                                                  {TStep::Next, 0, S_OK, {}},
                                                                  {TStep::Next, 2, S_FALSE, {"cp"}},
                                                                  {TStep::Next, 1, S_FALSE, {}},
                                                                  {TStep::Reset, 0, S_OK, {}},
                                                                  {TStep::Next, 1, S_OK, {"cp"}},
                                                                  {TStep::Reset, 0, S_OK, {}},
                                                                  {TStep::Skip, 0, S_OK, {}},
                                                                  {TStep::Skip, 2, S_FALSE, {}},
                                                                  {TStep::Skip, 0, S_OK, {}},
                                                                  {TStep::Skip, 1, S_FALSE, {}},
                                                                  {TStep::Reset, 0, S_OK, {}},
                                                                  {TStep::Skip, 1, S_OK, {}},
                                                              },
                                                              count);
    ComPtr<IEnumConnectionPoints> clone;
    ASSERT_EQ(e->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    RunSteps<IEnumConnectionPoints, ComPtr<IConnectionPoint>>(clone.Get(), {{TStep::Next, 1, S_FALSE, {}}},
                                                              count);
    ASSERT_EQ(clone->Reset(), S_OK);
    std::vector<ComPtr<IConnectionPoint>> out;
    ASSERT_EQ(clone->Next(1, &out, nullptr), S_OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(IsProxy(out[0].Get()));
    IID iid{};
    EXPECT_EQ(out[0]->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IOPCShutdown::InterfaceId);
    out.clear();
    e.Reset();
    clone.Reset();
    EXPECT_EQ(destroyed, 1);
}

// A group's item list as the item enumerator reads it, held by a COM object standing for the group.
class TTestGroupItems : public TComObject<ITestBeta>, public IOpcGroupItemList {
public:
    explicit TTestGroupItems(int* destroyed) : FDestroyed(destroyed) {}
    ~TTestGroupItems() override { ++*FDestroyed; }
    HRESULT Beta(int* value) override {
        *value = 2;
        return S_OK;
    }
    std::size_t GroupItemCount() const override { return Ids.size(); }
    void AssignGroupItemTo(std::size_t index, OPCITEMATTRIBUTES& a) const override {
        a.szItemID = Ids.at(index);
        a.hServer = static_cast<OPCHANDLE>(index + 100);
    }
    std::vector<std::string> Ids;

private:
    int* FDestroyed;
};

std::string ItemId(const OPCITEMATTRIBUTES& a) {
    return a.szItemID;
}

TEST(OpcEnumerators, ItemsAreReadLiveFromTheGroupAndACloneStartsAtZero) {
    int destroyed = 0;
    auto* group = new TTestGroupItems(&destroyed);
    ComPtr<ITestBeta> hold(group);
    group->Ids = {"T0", "T1", "T2"};
    ComPtr<IEnumOPCItemAttributes> e;
    ASSERT_EQ(CreateItemEnumerator(ComPtr<IUnknown>(hold.Get()), *group, e.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_TRUE(IsProxy(e.Get()));
    hold.Reset();  // the enumerator keeps the group
    RunSteps<IEnumOPCItemAttributes, OPCITEMATTRIBUTES>(e.Get(), {{TStep::Next, 2, S_OK, {"T0", "T1"}}},
                                                        ItemId);
    group->Ids.push_back("T3");  // added meanwhile: seen at the next call
    RunSteps<IEnumOPCItemAttributes, OPCITEMATTRIBUTES>(e.Get(),
                                                        {
                                                            {TStep::Next, 5, S_FALSE, {"T2", "T3"}},
                                                            {TStep::Next, 1, S_FALSE, {}},
                                                            {TStep::Reset, 0, S_OK, {}},
                                                            {TStep::Skip, 3, S_OK, {}},
                                                        },
                                                        ItemId);
    ComPtr<IEnumOPCItemAttributes> clone;
    ASSERT_EQ(e->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    RunSteps<IEnumOPCItemAttributes, OPCITEMATTRIBUTES>(clone.Get(), {{TStep::Next, 1, S_OK, {"T0"}}},
                                                        ItemId);
    group->Ids.resize(1);  // removed below the enumerator's position
    RunSteps<IEnumOPCItemAttributes, OPCITEMATTRIBUTES>(
        e.Get(), {{TStep::Next, 1, S_FALSE, {}}, {TStep::Skip, 1, S_FALSE, {}}}, ItemId);
    std::vector<OPCITEMATTRIBUTES> out;
    ASSERT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->Next(1, &out, nullptr), S_OK);
    EXPECT_EQ(out.at(0).hServer, 100u);
    EXPECT_EQ(destroyed, 0);
    e.Reset();
    clone.Reset();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace orvik
