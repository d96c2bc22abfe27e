// The catalogue adapters over the three kinds of driver catalogue: the groups and items the lists
// show, a tag made for each parameter found again by the adapter's own rule, writability, and the
// RT-2010 binding's tag lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/printf.h>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/ParamUnit.h"
#include "core/TagsUnit.h"
#include "drivers/enron/ProstarUnit.h"
#include "drivers/wake/WAKEDevice.h"
#include "ui/forms/Catalogue.h"

namespace orvik {

// Walks each group of each catalogue and makes a tag for each item listed, so the adapter's
// listing, naming, binding and searching are checked against one another rather than against fixed
// tables.
TEST(Catalogue, EveryParameterIsListedInItsGroupAndATagMadeForItIsFoundAgain) {
    RegisterAll();
    for (TDeviceType type : {dtTRM138, dtCC10, dtMX4A, dtCryoPump, dtRT2010, dtProstarPR6100}) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        // Declared before the catalogue so that it is destroyed after it.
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
                // Prostar items show the description too: name P1 with description Pressure is
                // listed as "P1 (Pressure)". The other kinds list the bare name.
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
                // The tag dies at the end of this pass while the device lives on, so any list the
                // binding put it in must let go of it first.
                catalogue->Release(*tag);
            }
        // A total that differs from the catalogue's count means that an item was left out or
        // listed more than once.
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
    // Gives the size of the parameter's list if the tag is in it, and 0 if not. A result of 1
    // therefore says that the tag is there and alone; a tag recorded twice would give 2.
    auto count = [&](std::size_t param) {
        const TTagsList& list = device.GetParams().GetItem(static_cast<long>(param))->GetTagsList();
        return list.IndexOfObject(tag.get()) >= 0 ? list.GetCount() : std::size_t{0};
    };
    catalogue->Bind(*tag, 0, true);
    // Binding to the same parameter again must not add a second entry, hence the expected 1 below.
    catalogue->Bind(*tag, 0, false);
    EXPECT_EQ(count(0), 1u);
    // Moving to parameter 1 has to take the tag out of the list of parameter 0 as well as add it
    // to the new one.
    catalogue->Bind(*tag, 1, false);
    EXPECT_EQ(count(0), 0u);
    EXPECT_EQ(count(1), 1u);
    catalogue->Release(*tag);
    EXPECT_EQ(count(1), 0u);
    // Release must clear the tag's own pointer too, not just the parameter's list.
    EXPECT_EQ(dynamic_cast<ParamUnit::TParamTag&>(*tag).FParam, nullptr);
}

TEST(Catalogue, OnlyTheCatalogueDevicesHaveOne) {
    RegisterAll();
    // The temporary device lives until the end of the whole statement, so it is still there while
    // MakeCatalogue looks at it.
    EXPECT_EQ(MakeCatalogue(*CreateDevice(dtModbus)), nullptr);
    EXPECT_EQ(MakeCatalogue(*CreateDevice(dtI7017)), nullptr);
}

}  // namespace orvik
