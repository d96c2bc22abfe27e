/*
 * Turns what a device can tell of itself into tag groups and tags under the window's selection.
 * The two commands choose a path by device type: parameter catalogue, browsed OPC server, USPD
 * counters or Abak parameter base. The catalogue, OPC and USPD paths make their groups through
 * AddGroup, which settles unique names. FRefused spans one command: cleared at its start, filled
 * by the first refusal, shown once by TellRefused. A path that waits on a dialog or a browse asks
 * RunOn again afterwards, because a run may have started meanwhile.
 */
#include "ui/main/window/CatalogueBuilders.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "core/AppStateUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "core/OpcClientCore.h"
#include "core/TagsUnit.h"
#include "drivers/electric/UPIDeviceUnit.h"
#include "drivers/heat/AbakDevice.h"
#include "sources/OPCClientDeviceUnit.h"
#include "sources/OPCDAClientDevice.h"
#include "sources/OPCUAClientDevice.h"
#include "sources/OPCUAClientItemUnit.h"
#include "ui/base/Messages.h"
#include "ui/forms/common/Catalogue.h"
#include "ui/main/window/AbakBuilders.h"
#include "ui/main/window/EditCommands.h"
#include "ui/main/window/SystemTreeState.h"

namespace orvik {

namespace {

// The kinds whose catalogue the commands build from; the PR6100's register table is for its tag
// form only.
bool BuildsFromCatalogue(TDeviceType type) {
    // Relies on the order of the enumerators: a type declared between these two counts as a
    // catalogue kind without being named in the switch below.
    if (type >= dtPSCh405 && type <= dtSeb1TM03) return true;
    switch (type) {
        case dtMercury230:
        case dtPulsarPulseCounter:
        case dtPulsarV4:
        case dtSANEXT:
        case dtPulsarWC:
        case dtPulsarModbusCounter:
        case dtVKT7:
        case dtMercury200:
        case dtMercury203:
        case dtMercury206:
        case dtRT2010:
        case dtTRM138:
        case dtCE303:
        case dtCC10:
        case dtMX4A:
        case dtCryoPump:
        case dtBetarWater:
        case dtGran101:
        case dtGran301:
        case dtSysInfo:
        case dtSuperFlo21B:
            return true;
        default:
            return false;
    }
}

// Joins the parts with dots: device "D", group "Plant.Boiler1" and name "T" give
// "D.Plant.Boiler1.T"; without a group the result is "D.T".
std::string CatalogueBuildersTagFullName(TDevice& device, TGroup* group, const std::string& name) {
    return group ? device.GetFullName() + "." + group->GetFullName() + "." + name
                 : device.GetFullName() + "." + name;
}

}  // namespace

std::string BrowseNameToName(const std::string& browseName) {
    std::string name = browseName;
    // Different browse names can end up equal, as "a.b" and "a_b" both give "a_b", so callers
    // still have to make the result unique.
    for (char& c : name)
        if (c == '.') c = '_';
    return name;
}

TCatalogueBuilders::TCatalogueBuilders(TMainFormBase& form, ICatalogueBuildHost& host)
    : FForm(form), FHost(host) {}

bool TCatalogueBuilders::RunOn() {
    return AppState().GetRunning();
}

void TCatalogueBuilders::Refused(std::string reason) {
    // An empty reason leaves the field empty, so a caller may hand over a result without testing
    // it first, as AddAbakConfig does.
    if (FRefused.empty()) FRefused = std::move(reason);
}

void TCatalogueBuilders::TellRefused() {
    if (FRefused.empty()) return;
    // The exchange empties the field before the box is shown, so one reason cannot appear twice.
    FForm.FMessages.Error(FForm.FView.Caption(), std::exchange(FRefused, {}));
}

void TCatalogueBuilders::AddDeviceAllGroups() {
    TDevice* device = FForm.FDevice;
    if (!device || RunOn()) return;
    FRefused.clear();
    const TDeviceType type = device->GetDeviceType();
    if (BuildsFromCatalogue(type)) {
        if (std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(*device))
            AddCatalogueFullConfig(*device, *catalogue);
    } else if (type == dtOPCDAServer || type == dtOPCUAServer) {
        // The type value alone does not prove the class; if the cast fails the command ends with
        // nothing added.
        if (auto* opc = dynamic_cast<TOPCClientDevice*>(device)) AddOPCFullConfig(*opc);
    } else if (type == dtSEM3) {
        if (auto* upi = dynamic_cast<TUPIDevice*>(device)) AddUpiDeviceGroup(*upi, true);
    } else if (type == dtAbak) {
        if (auto* abak = dynamic_cast<TAbakDevice*>(device)) AddAbakConfig(*abak, true);
    }
    TellRefused();
}

// The same choice of path as AddDeviceAllGroups, but each path first asks the user, through the
// host, which part of the device's knowledge to build.
void TCatalogueBuilders::AddDeviceConfigGroup() {
    TDevice* device = FForm.FDevice;
    if (!device || RunOn()) return;
    FRefused.clear();
    const TDeviceType type = device->GetDeviceType();
    if (BuildsFromCatalogue(type)) {
        if (std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(*device))
            AddCatalogueOneGroup(*device, *catalogue);
    } else if (type == dtOPCDAServer || type == dtOPCUAServer) {
        if (auto* opc = dynamic_cast<TOPCClientDevice*>(device)) AddOPCGroup(*opc);
    } else if (type == dtSEM3) {
        if (auto* upi = dynamic_cast<TUPIDevice*>(device)) AddUpiDeviceGroup(*upi, false);
    } else if (type == dtAbak) {
        if (auto* abak = dynamic_cast<TAbakDevice*>(device)) AddAbakConfig(*abak, false);
    }
    TellRefused();
}

TGroup* TCatalogueBuilders::AddGroup(TDevice& device, TGroup* parent, TTreeNode* node,
                                     const std::string& name, bool againstSystemGroups, TTreeNode** made) {
    // Owned here until it is added to the device, so a refused name frees the group on return.
    std::unique_ptr<TGroup> group = device.CreateGroup(parent);
    group->SetName(name);
    group->SetParent(parent);
    group->SetVisible(true);
    // Until neither list has the name: a name moved off a system group's may meet a group's again,
    // and two groups of one full name would be one in the list.
    auto taken = [&] {
        // Only the group's own name gets the prefix, never its parent's. If "B" and "Копия B" are
        // both taken, the loop ends with "Копия Копия B".
        const std::string fullName = group->GetFullName();
        return device.GetGroups().FindGroupByFullName(fullName) >= 0 ||
               (againstSystemGroups && device.GetSystemGroups().FindGroupByFullName(fullName) >= 0);
    };
    while (taken()) group->SetName(CatalogueBuildersTexts::CopyPrefix + group->GetName());
    // Checked after the loop because each prefix lengthens the name: one that was acceptable as
    // given may be refused once made unique.
    if (std::string refusal = NameRefusal(TNameKind::nkGroup, group->GetName()); !refusal.empty()) {
        Refused(std::move(refusal));
        return nullptr;
    }
    TGroup* added = group.get();
    device.GetGroups().Add(std::move(group));
    // Without a node the group is still added to the device, but gets no tree node, and made
    // receives null.
    TTreeNode* child = node ? FHost.Tree().AddGroupToTreeNode(node, added) : nullptr;
    if (made) *made = child;
    return added;
}

void TCatalogueBuilders::AddCatalogueGroup(TDevice& device, const ICatalogue& catalogue,
                                           const std::string& group) {
    TGroup* added = AddGroup(device, FForm.FGroup, FHost.SelectedNode(), group, true);
    if (!added) return;
    // The parameters are looked up by the catalogue's own group name, not by the added group's,
    // which may carry the copy prefix.
    for (const TCatalogueItem& item : catalogue.GetParams(group)) {
        std::unique_ptr<TTag> tag = catalogue.MakeGroupTag(item.Param);
        tag->SetGroup(added);
        // The device takes the released tag over. No name is set here, so a build using this step
        // has to end with FinishBuild.
        device.AddTag(tag.release());
    }
}

void TCatalogueBuilders::FinishBuild(TDevice& device) {
    // The names come first, so that the refreshed selection shows the tags with their final names.
    device.UpdateTagsNames();
    FHost.SelectNode(FHost.SelectedNode(), true);
    FForm.SetConfigChanged(true);
}

void TCatalogueBuilders::AddCatalogueFullConfig(TDevice& device, const ICatalogue& catalogue) {
    // A group whose name is refused is left out and the following ones are still built; the finish
    // runs once for all of them.
    for (const std::string& group : catalogue.GetGroups()) AddCatalogueGroup(device, catalogue, group);
    FinishBuild(device);
}

void TCatalogueBuilders::AddCatalogueOneGroup(TDevice& device, const ICatalogue& catalogue) {
    const std::optional<std::string> group = FHost.ChooseCatalogueGroup(device);
    // Cancel gives no value. The run is checked again because it can start while the modal dialog
    // is open.
    if (!group || RunOn()) return;
    AddCatalogueGroup(device, catalogue, *group);
    FinishBuild(device);
}

// ---- browsed OPC servers ----

TOPCServerClient* TCatalogueBuilders::ServerOf(TOPCClientDevice& device) {
    // An empty ID means the device was never bound; an ID that finds no server means the binding
    // points to nothing. Each has its own message, so callers just return on null.
    if (device.GetOPCServerID().empty()) {
        FForm.FMessages.Error(FForm.FView.Caption(), CatalogueBuildersTexts::NoServer);
        return nullptr;
    }
    TOPCServerClient* server = device.FindServer();
    if (!server) FForm.FMessages.Error(FForm.FView.Caption(), CatalogueBuildersTexts::BadServer);
    return server;
}

void TCatalogueBuilders::AddOPCFullConfig(TOPCClientDevice& device) {
    TOPCServerClient* server = ServerOf(device);
    // The order matters: the server must exist before it is browsed, and the run is checked only
    // after the browsing, which takes time behind its window.
    if (!server || !FHost.BrowseServer(*server, true) || RunOn()) return;
    if (auto* space = server->GetOPCSpace())
        for (const std::unique_ptr<TOPCItemsGroup>& branch : *space)
            AddOPCBranch(device, FHost.SelectedNode(), FForm.FGroup, *branch);
    // FinishBuild is not used here: AddOPCBranch gives each tag its full name itself and puts each
    // group's node into the tree.
    FForm.SetConfigChanged(true);
}

void TCatalogueBuilders::AddOPCGroup(TOPCClientDevice& device) {
    TOPCServerClient* server = ServerOf(device);
    // One level is enough at this point; the choice of a branch follows in the browse window.
    if (!server || !FHost.BrowseServer(*server, false)) return;
    const TOPCItemsGroup* branch = FHost.ChooseServerGroup(*server);
    if (branch && !RunOn()) {
        AddOPCBranch(device, FHost.SelectedNode(), FForm.FGroup, *branch);
        FForm.SetConfigChanged(true);
    }
    // The DA form marks the configuration changed after its dialog whatever came of it.
    if (device.GetDeviceType() == dtOPCDAServer) FForm.SetConfigChanged(true);
}

void TCatalogueBuilders::AddOPCBranch(TOPCClientDevice& device, TTreeNode* node, TGroup* parent,
                                      const TOPCItemsGroup& browsed) {
    TTreeNode* child = nullptr;
    TGroup* group = AddGroup(device, parent, node, BrowseNameToName(browsed.FBrowseID), true, &child);
    // A refused group takes its whole branch with it, items and sub-branches, while the caller
    // goes on with the next branch.
    if (!group) return;
    // Null when the made group is of another class; the sampling interval of its tags is then left
    // as created.
    const auto* settings = dynamic_cast<const TOPCClientGroup*>(group);
    for (const std::unique_ptr<TOPCItem>& item : browsed.FItems) {
        std::unique_ptr<TTag> tag = device.CreateTag();
        // Repeated browse names in one branch would give one full name to two tags.
        const std::string name = GetTagFreeName(device, group, BrowseNameToName(item->FBrowseID));
        // Only this item is dropped: its tag is freed at the end of the pass and the remaining
        // items are still built.
        if (std::string refusal = NameRefusal(TNameKind::nkTag, name); !refusal.empty()) {
            Refused(std::move(refusal));
            continue;
        }
        tag->SetName(name);
        tag->SetFullName(CatalogueBuildersTagFullName(device, group, name));
        tag->SetDescription(item->FDescription);
        tag->SetAccessType(item->FAccessType);
        // The number is taken over unchanged, so the browsed data type codes and the TVarType
        // values have to agree.
        tag->SetVarType(static_cast<TVarType>(item->FDataType));
        tag->SetGroup(group);
        if (auto* da = dynamic_cast<TOPCDAClientTag*>(tag.get())) {
            da->SetItemID(item->FItemID);
        } else if (auto* ua = dynamic_cast<TOPCUAClientTag*>(tag.get())) {
            // This node is the browsed item and hides the tree node parameter of the same name.
            if (const auto* node = dynamic_cast<const TOPCUAItem*>(item.get())) {
                // Only an FIdType of 0 gives a numeric identifier; any other value is stored as a
                // string one. The identifier itself is kept as text in both cases.
                ua->FIdentType = node->FIdType == 0 ? uaitNumber : uaitString;
                ua->FIdent = VarToStr(node->FIdent);
                ua->FNameSpace = node->FIndex;
            }
            if (settings) ua->FSamplingInterval = settings->FUpdateRate;
        }
        // Added before the next item is named, so that the search for a free name can meet this
        // one.
        device.AddTag(tag.release());
    }
    // Child is the node just made, or null when this branch had none; the groups below then go
    // without nodes too.
    for (const std::unique_ptr<TOPCItemsGroup>& sub : browsed.FGroups)
        AddOPCBranch(device, child, group, *sub);
}

// ---- the USPD ----

void TCatalogueBuilders::AddUpiDeviceGroup(TUPIDevice& device, bool all) {
    // A whole build reuses counters already read; a partial one always opens the dialog, since its
    // choice is the Selected flags set there.
    if ((!all || !device.GetUspd()) && !FHost.ReadUspdCounters(device)) return;
    TUpiUspd* uspd = device.GetUspd();
    if (RunOn() || !uspd) return;
    TGroup* top = FForm.FGroup;
    TTreeNode* topNode = FHost.SelectedNode();
    // A level that is not selected makes no group and its contents move up to the nearest group
    // made. With a single channel selected, its tag goes straight into the window's selected
    // group.
    if (all || uspd->Selected) {
        std::string name;
        device.GetDeviceTypeString(name);
        if (!uspd->ObjectName.empty())
            name = fmt::sprintf(CatalogueBuildersTexts::UspdGroup, name, uspd->ObjectName);
        // topNode is passed by value as the parent node and then overwritten with the new group's
        // node, under which the counters go.
        top = AddGroup(device, top, topNode, name, false, &topNode);
        if (!top) return;
    }
    for (const auto& [number, counter] : uspd->Counters) {
        TGroup* counterGroup = top;
        TTreeNode* counterNode = topNode;
        if (all || counter->Selected) {
            counterGroup =
                AddGroup(device, top, topNode,
                         fmt::sprintf(CatalogueBuildersTexts::CounterGroup, counter->Name, counter->Serial),
                         false, &counterNode);
            // Skips the counter with all its groups and channels; the other counters are still
            // built.
            if (!counterGroup) continue;
        }
        for (const auto& [name, upiGroup] : counter->Groups) {
            TGroup* level = counterGroup;
            if (all || upiGroup->Selected) {
                // The new node is not asked for, as only tags go below this level.
                level = AddGroup(device, counterGroup, counterNode, name, false);
                if (!level) continue;
            }
            for (const std::unique_ptr<TUpiChannel>& channel : upiGroup->Channels) {
                if (!all && !channel->Selected) continue;
                std::unique_ptr<TTag> tag = device.CreateTag();
                if (auto* upiTag = dynamic_cast<TUPITag*>(tag.get())) upiTag->BindParam(*channel);
                tag->SetGroup(level);
                device.AddTag(tag.release());
            }
        }
    }
    FinishBuild(device);
}

// ---- Abak+ parameter bases ----

void TCatalogueBuilders::AddAbakConfig(TAbakDevice& device, bool all) {
    std::vector<TAbakPickedGroup> picked;
    if (!all) {
        picked = FHost.ChooseAbakGroups(device);
        if (picked.empty() || RunOn()) return;
    }
    // Each made group's node goes under the node of its parent group.
    std::map<const TGroup*, TTreeNode*> nodes{{FForm.FGroup, FHost.SelectedNode()}};
    const TAbakGroupAdded added = [&](TGroup& group) {
        const auto parent = nodes.find(group.GetParent());
        // A parent has to be reported before its subgroups; a group whose parent has no node here
        // gets none either, and null is stored for those below it.
        TTreeNode* under = parent == nodes.end() ? nullptr : parent->second;
        nodes[&group] = under ? FHost.Tree().AddGroupToTreeNode(under, &group) : nullptr;
    };
    Refused(all ? AddAbakFullConfig(device, added, FForm.FGroup)
                : AddAbakGroups(device, added, FForm.FGroup, picked));
    // The common finish for both forms: the list is refreshed once so the new tags show (a selection
    // re-applied without refresh after each picked item would leave it stale); the recomputed tag
    // names are the full names the tags were given.
    FinishBuild(device);
}

}  // namespace orvik
