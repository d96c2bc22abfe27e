// The catalogue adapters over the three kinds of driver catalogue: the groups and items the lists
// show, a tag made for each parameter found again by the adapter's own rule, writability, and the
// RT-2010 and VKT-7 bindings' tag lists.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/ParamUnit.h"
#include "core/TagsUnit.h"
#include "drivers/enron/ProstarUnit.h"
#include "drivers/heat/Vkt7Device.h"
#include "drivers/wake/WAKEDevice.h"
#include "ui/forms/common/Catalogue.h"

namespace orvik {

TEST(Catalogue, EveryParameterIsListedInItsGroupAndATagMadeForItIsFoundAgain) {
    RegisterAll();
    for (TDeviceType type : {dtTRM138, dtCC10, dtMX4A, dtCryoPump, dtRT2010, dtProstarPR6100}) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        std::unique_ptr<TDevice> device = CreateDevice(type);
        std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(*device);
        ASSERT_NE(catalogue, nullptr);
        ASSERT_GT(catalogue->GetCount(), 1u);
        EXPECT_EQ(catalogue->GetFirstParam(), 0u);
        const std::vector<std::string> groups = catalogue->GetGroups();
        ASSERT_FALSE(groups.empty());
        EXPECT_EQ(catalogue->GetGroup(0), groups.front());
        std::size_t listed = 0;
        for (const std::string& group : groups)
            for (const TCatalogueItem& item : catalogue->GetParams(group)) {
                ++listed;
                EXPECT_EQ(catalogue->GetGroup(item.Param), group);
                const std::string name = catalogue->GetName(item.Param);
                EXPECT_EQ(item.Text,
                          type == dtProstarPR6100
                              ? fmt::sprintf("%s (%s)", name, catalogue->GetDescription(item.Param))
                              : name);
                std::unique_ptr<TTag> tag = catalogue->MakeTag(item.Param);
                EXPECT_EQ(catalogue->FindParam(*tag), item.Param) << item.Text;
                // A new tag takes the parameter's name, and read access when it cannot be written.
                EXPECT_EQ(tag->GetName(), name);
                if (!catalogue->GetWritable(item.Param)) {
                    EXPECT_EQ(tag->GetAccessType(), TTagAccessType::atRead) << item.Text;
                }
                catalogue->Release(*tag);
            }
        EXPECT_EQ(listed, catalogue->GetCount());
        // A tag of no parameter is found nowhere.
        EXPECT_FALSE(catalogue->FindParam(*device->CreateTag()));
    }
}

TEST(Catalogue, AnRT2010TagBoundAgainSitsInOneParametersListOnlyUntilReleased) {
    RegisterAll();
    std::unique_ptr<TDevice> made = CreateDevice(dtRT2010);
    auto& device = dynamic_cast<TWAKEDevice&>(*made);
    std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(device);
    std::unique_ptr<TTag> tag = device.CreateTag();
    auto count = [&](std::size_t param) {
        const TTagsList& list = device.GetParams().GetItem(static_cast<long>(param))->GetTagsList();
        return list.IndexOfObject(tag.get()) >= 0 ? list.GetCount() : std::size_t{0};
    };
    catalogue->Bind(*tag, 0, true);
    catalogue->Bind(*tag, 0, false);
    EXPECT_EQ(count(0), 1u);
    catalogue->Bind(*tag, 1, false);
    EXPECT_EQ(count(0), 0u);
    EXPECT_EQ(count(1), 1u);
    catalogue->Release(*tag);
    EXPECT_EQ(count(1), 0u);
    EXPECT_EQ(dynamic_cast<ParamUnit::TParamTag&>(*tag).FParam, nullptr);
}

// The kinds whose binding records a tag in its parameter's list: however a tag goes (with its group,
// with every group, bound elsewhere, released) or the catalogue goes before it, no list keeps it.
TEST(Catalogue, TheBindingListsHoldOnlyLiveTagsWhicheverWayATagOrItsCatalogueGoes) {
    RegisterAll();
    struct Kind {
        TDeviceType Type;
        std::function<std::size_t(TDevice&)> Listed;    // entries over every parameter's list
        std::function<const void*(const TTag&)> Bound;  // the parameter the tag's binding names
    };
    const std::vector<Kind> kinds{
        {dtRT2010,
         [](TDevice& device) {
             ParamUnit::TParamsList& params = dynamic_cast<TWAKEDevice&>(device).GetParams();
             std::size_t listed = 0;
             for (std::size_t i = 0; i < params.GetCount(); ++i)
                 listed += params.GetItem(static_cast<long>(i))->GetTagsList().GetCount();
             return listed;
         },
         [](const TTag& tag) -> const void* {
             return dynamic_cast<const ParamUnit::TParamTag&>(tag).FParam;
         }},
        {dtVKT7,
         [](TDevice& device) {
             auto& meter = dynamic_cast<TVKT7Device&>(device);
             std::size_t listed = 0;
             for (std::size_t i = 0; i < meter.GetParamsCount(); ++i)
                 listed += meter.GetParam(i)->FTagsList.size();
             return listed;
         },
         [](const TTag& tag) -> const void* { return dynamic_cast<const TVKT7Tag&>(tag).FParam; }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(GetDeviceTypeString(kind.Type));
        std::unique_ptr<TDevice> device = CreateDevice(kind.Type);
        std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(*device);
        ASSERT_NE(catalogue, nullptr);
        // Two groups of tags bound as the group commands bind them.
        auto addGroup = [&](const std::string& name) {
            std::unique_ptr<TGroup> group = device->CreateGroup(nullptr);
            group->SetName(name);
            TGroup* added = group.get();
            device->GetGroups().Add(std::move(group));
            for (const TCatalogueItem& item : catalogue->GetParams(catalogue->GetGroup(0))) {
                std::unique_ptr<TTag> tag = catalogue->MakeGroupTag(item.Param);
                tag->SetGroup(added);
                device->AddTag(tag.release());
            }
            return added;
        };
        TGroup* first = addGroup("A");
        addGroup("B");
        device->UpdateTagsNames();
        const std::size_t perGroup = catalogue->GetParams(catalogue->GetGroup(0)).size();
        ASSERT_GT(perGroup, 0u);
        EXPECT_EQ(kind.Listed(*device), 2 * perGroup);

        device->RemoveGroup(first);
        EXPECT_EQ(kind.Listed(*device), perGroup);
        // The tag form's working tag bound to each parameter in turn and released: the lists it
        // passes through hold the freed tags no more.
        std::unique_ptr<TTag> working = device->CreateTag();
        for (std::size_t param = 0; param < catalogue->GetCount(); ++param)
            catalogue->Bind(*working, param, true);
        EXPECT_EQ(kind.Listed(*device), perGroup + 1);
        catalogue->Release(*working);
        EXPECT_EQ(kind.Bound(*working), nullptr);
        EXPECT_EQ(kind.Listed(*device), perGroup);

        device->RemoveAllGroups();
        EXPECT_EQ(kind.Listed(*device), 0u);
        catalogue->Bind(*working, 0, false);
        EXPECT_EQ(kind.Listed(*device), 1u);
        working.reset();
        EXPECT_EQ(kind.Listed(*device), 0u);

        // A tag that outlives its device is left bound to nothing.
        std::unique_ptr<TTag> survivor = catalogue->MakeTag(0);
        ASSERT_NE(kind.Bound(*survivor), nullptr);
        catalogue.reset();
        device.reset();
        EXPECT_EQ(kind.Bound(*survivor), nullptr);
    }
}

TEST(Catalogue, OnlyTheCatalogueDevicesHaveOne) {
    RegisterAll();
    EXPECT_EQ(MakeCatalogue(*CreateDevice(dtModbus)), nullptr);
    EXPECT_EQ(MakeCatalogue(*CreateDevice(dtI7017)), nullptr);
}

}  // namespace orvik
