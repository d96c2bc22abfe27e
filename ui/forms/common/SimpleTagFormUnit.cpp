/*
 * Describes a simple tag's form as a table of pages and rows, which the base class receives, and
 * registers that form for eight device types. The table is built once and shared by all forms; the
 * working tag of a new form is made in PrimaryInit.
 */
#include "ui/forms/common/SimpleTagFormUnit.h"

#include "core/TagsUnit.h"

namespace orvik {

const TTagFormTable& SimpleTagFormTable() {
    static const TTagFormTable table = [] {
        using namespace SimpleTagFormTexts;
        TTagFormTable t;
        t.Caption = TagFormTexts::Caption;
        // The first string of each page is its key: the rows below name "SettingsSheet" to land on
        // that page, so the two must match. The other two pages get no rows here.
        t.Pages = {{"SettingsSheet", SettingsPage},
                   {"ScaleSheet", ScalePage, false, true},
                   {"MQTTSheet", MQTTPage, true}};
        t.Fields = {TagRows::Name("SettingsSheet", NameLabel),
                    TagRows::Description("SettingsSheet", DescriptionLabel),
                    TagRows::OPCUpdate("SettingsSheet", OPCUpdate, OPCUpdateHint)};
        return t;
    }();
    return table;
}

TSimpleTagForm::TSimpleTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTableTagForm(owner, device, newTag, SimpleTagFormTable()) {
    setObjectName("SimpleTagForm");
}

void TSimpleTagForm::PrimaryInit() {
    SetTag(std::make_unique<TSimpleTag>());
}

void RegisterSimpleTagForm() {
    // The static's initializer runs on the first call only, which is what keeps later calls from
    // adding the creators again.
    static const bool registered = [] {
        for (TDeviceType type : {dtI7017, dtI7041, dtI7043, dtI7050, dtI7012, dtIVTM7M, dtService, dtVSE})
            TTagForm::AddFormCreator(type, TTagForm::FormCreator<TSimpleTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
