// The meter catalogues: every parameter listed once under its group by its short name, a tag made
// for it found again by the full name it keeps, its access following the parameter, the tag a group
// command makes, and the VKT-7 binding's tag lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "drivers/electric/ElectricCounter.h"
#include "drivers/heat/Vkt7Device.h"
#include "ui/forms/common/Catalogue.h"

namespace orvik {

TEST(MeterCatalogues, EveryParameterIsListedOnceInItsGroupAndATagMadeForItIsFoundAgain) {
    RegisterAll();
    for (TDeviceType type : {dtMercury230, dtPSCh405, dtSet4TM02, dtSeb1TM03, dtMercury200, dtMercury206,
                             dtCE303, dtVKT7, dtPulsarModbusCounter}) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        std::unique_ptr<TDevice> device = CreateDevice(type);
        std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(*device);
        ASSERT_NE(catalogue, nullptr);
        ASSERT_GT(catalogue->GetCount(), 1u);
        // Collects the indexes seen over all groups. A failed insert means a parameter was listed
        // twice, and the size check after the loops means none was left out; together they prove
        // that each is listed exactly once.
        std::set<std::size_t> listed;
        bool anyWritable = false, anyReadOnly = false;
        for (const std::string& group : catalogue->GetGroups())
            for (const TCatalogueItem& item : catalogue->GetParams(group)) {
                EXPECT_TRUE(listed.insert(item.Param).second) << item.Text;
                EXPECT_EQ(catalogue->GetGroup(item.Param), group);
                EXPECT_EQ(item.Text, catalogue->GetName(item.Param));
                std::unique_ptr<TTag> tag = catalogue->MakeTag(item.Param);
                // FindParam gives an optional, so an empty result fails this comparison just as a
                // wrong index does.
                EXPECT_EQ(catalogue->FindParam(*tag), item.Param) << item.Text;
                EXPECT_EQ(tag->GetName(), catalogue->GetName(item.Param));
                EXPECT_EQ(tag->GetDescription(), catalogue->GetDescription(item.Param));
                const bool writable = catalogue->GetWritable(item.Param);
                (writable ? anyWritable : anyReadOnly) = true;
                // Both sides are booleans: the tag must be read-only exactly when the parameter is
                // not writable, so a mismatch in either direction fails.
                EXPECT_EQ(tag->GetAccessType() == TTagAccessType::atRead, !writable) << item.Text;
                // Ends the binding before the tag is destroyed at the end of this pass, so that a
                // VKT-7 parameter's list does not keep it.
                catalogue->Release(*tag);
            }
        EXPECT_EQ(listed.size(), catalogue->GetCount());
        EXPECT_TRUE(anyReadOnly);
        // A tag of no parameter is found nowhere, nor one of another kind.
        EXPECT_FALSE(catalogue->FindParam(*device->CreateTag()));
        // This tag is of another class, so the adapter's cast fails before any name is looked up.
        // The temporary device lives until the end of the statement, long enough for its tag to be
        // checked.
        EXPECT_FALSE(catalogue->FindParam(*CreateDevice(dtTRM138)->CreateTag()));
    }
}

TEST(MeterCatalogues, AGroupCommandNamesAMercury230TagAfterTheDescriptionAndOthersAfterTheShortName) {
    RegisterAll();
    struct TCase {
        TDeviceType Type;
        bool ByDescription;
    };
    // The SET meter shares the Mercury 230's adapter and so its naming by description; the Mercury
    // 200 and the VKT-7 use the plain MakeGroupTag.
    for (const TCase& c : {TCase{dtMercury230, true}, TCase{dtSet4TM03, true}, TCase{dtMercury200, false},
                           TCase{dtVKT7, false}}) {
        SCOPED_TRACE(GetDeviceTypeString(c.Type));
        std::unique_ptr<TDevice> device = CreateDevice(c.Type);
        std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(*device);
        // The catalogue must not be empty here: the count is unsigned, and zero minus one would
        // wrap to a huge index.
        const std::size_t last = catalogue->GetCount() - 1;
        std::unique_ptr<TTag> tag = catalogue->MakeGroupTag(last);
        EXPECT_EQ(tag->GetName(),
                  c.ByDescription ? catalogue->GetDescription(last) : catalogue->GetName(last));
        EXPECT_EQ(tag->GetDescription(), catalogue->GetDescription(last));
        // Holds even where the tag was renamed to the description, since the lookup goes by the
        // full name it keeps.
        EXPECT_EQ(catalogue->FindParam(*tag), last);
        EXPECT_EQ(tag->GetAccessType() == TTagAccessType::atRead, !catalogue->GetWritable(last));
        catalogue->Release(*tag);
    }
}

TEST(MeterCatalogues, AVKT7TagBoundAgainSitsInOneParametersListOnlyUntilReleased) {
    RegisterAll();
    std::unique_ptr<TDevice> made = CreateDevice(dtVKT7);
    // The cast to a reference throws if the created device is of another class, so the test cannot
    // go on with a wrong one.
    auto& device = dynamic_cast<TVKT7Device&>(*made);
    std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(device);
    std::unique_ptr<TTag> tag = device.CreateTag();
    // Counts how often the tag's address stands in one parameter's list, which tells a double
    // entry from a single one.
    auto count = [&](std::size_t param) {
        const std::vector<TVKT7Tag*>& list = device.GetParam(param)->FTagsList;
        return std::count(list.begin(), list.end(), tag.get());
    };
    catalogue->Bind(*tag, 0, true);
    // Binding to the same parameter again must leave one entry, not two.
    catalogue->Bind(*tag, 0, false);
    EXPECT_EQ(count(0), 1);
    // The move has to show on both sides: the tag leaves the list of parameter 0 and enters that
    // of parameter 1.
    catalogue->Bind(*tag, 1, false);
    EXPECT_EQ(count(0), 0);
    EXPECT_EQ(count(1), 1);
    catalogue->Release(*tag);
    EXPECT_EQ(count(1), 0);
    // Release clears the tag's own pointer as well as the list entry, so neither end still refers
    // to the other.
    EXPECT_EQ(dynamic_cast<TVKT7Tag&>(*tag).FParam, nullptr);
}

}  // namespace orvik
