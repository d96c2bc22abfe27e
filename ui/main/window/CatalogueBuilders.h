#pragma once
// The commands that make tag groups and tags from what a device knows of itself instead of by hand:
// a driver's parameter catalogue, the address space of a browsed OPC server, a USPD's counters. They
// work on the window's selection (TMainFormBase) and reach the tree and the dialogs through
// ICatalogueBuildHost. Main thread only; nothing is added while a run is on.
#include <optional>
#include <string>
#include <vector>

#include "ui/forms/flow/AbakFormsTables.h"
#include "ui/main/window/MainFormBase.h"

namespace orvik {

class ICatalogue;
class TAbakDevice;
class TOPCClientDevice;
class TOPCItemsGroup;
class TOPCServerClient;
class TSystemTreeState;
class TUPIDevice;
struct TTreeNode;

namespace CatalogueBuildersTexts {
inline constexpr const char* NoServer = "Не задан OPC сервер!";
inline constexpr const char* BadServer = "Некорректная привязка к OPC серверу!";
inline constexpr const char* CopyPrefix = "Копия ";
inline constexpr const char* UspdGroup = "%s (%s)";
inline constexpr const char* CounterGroup = "%s (%u)";
}  // namespace CatalogueBuildersTexts

// What the builders need of the window beyond the command core.
class ICatalogueBuildHost {
public:
    virtual ~ICatalogueBuildHost() = default;
    virtual TSystemTreeState& Tree() = 0;
    // The tree's selected node; none when nothing is selected.
    virtual TTreeNode* SelectedNode() const = 0;
    // The node becomes the selection again and the window follows it (the list too with refresh).
    virtual void SelectNode(TTreeNode* node, bool refresh) = 0;
    // The catalogue group picked in the groups dialog, registered while shown; none on Cancel.
    virtual std::optional<std::string> ChooseCatalogueGroup(TDevice& device) = 0;
    // Browses the server behind the wait window: all of it or one level. False: nothing to build.
    virtual bool BrowseServer(TOPCServerClient& server, bool full) = 0;
    // The branch picked in the browse window in group mode, registered while shown; none on Cancel
    // or without a branch chosen.
    virtual TOPCItemsGroup* ChooseServerGroup(TOPCServerClient& server) = 0;
    // The counters dialog, registered while shown; true on OK with the choice in the model's
    // Selected flags.
    virtual bool ReadUspdCounters(TUPIDevice& device) = 0;
    // The groups and subgroups of the device's parameter base picked in the entry picker's group
    // mode, registered while shown; none on Cancel.
    virtual std::vector<TAbakPickedGroup> ChooseAbakGroups(TAbakDevice& /*device*/) { return {}; }
};

// A browse name as a tag or group name: "." would split the full name, so it becomes "_".
std::string BrowseNameToName(const std::string& browseName);

class TCatalogueBuilders {
public:
    TCatalogueBuilders(TMainFormBase& form, ICatalogueBuildHost& host);

    // The commands, by the selected device's kind; other kinds do nothing.
    void AddDeviceAllGroups();
    void AddDeviceConfigGroup();

    // ---- the steps the builders share (and those of other kinds build on) ----
    // A new group of the device's kind named name under parent, made unique against the device's
    // groups and then, when asked, its system groups; added to the device and, when node is given,
    // with its node under it (then made holds the new node). None when the group name rule refuses
    // the unique name (a browsed name too long, say): nothing is added and the reason is kept for
    // the command's one box; the caller leaves out what would go below it.
    TGroup* AddGroup(TDevice& device, TGroup* parent, TTreeNode* node, const std::string& name,
                     bool againstSystemGroups, TTreeNode** made = nullptr);
    // One catalogue group as a tag group under the selection, with one bound tag per parameter.
    void AddCatalogueGroup(TDevice& device, const ICatalogue& catalogue, const std::string& group);
    // After a build: the device's tag names, the selection again with refresh, the changed mark.
    void FinishBuild(TDevice& device);
    // A run was started (the builders add nothing then).
    static bool RunOn();
    // The first reason a name the build would give was refused, kept for the box at its end.
    void Refused(std::string reason);
    // After a command: the kept reason in one error box, then forgotten.
    void TellRefused();

    // ---- the kinds ----
    void AddCatalogueFullConfig(TDevice& device, const ICatalogue& catalogue);
    void AddCatalogueOneGroup(TDevice& device, const ICatalogue& catalogue);
    void AddOPCFullConfig(TOPCClientDevice& device);
    void AddOPCGroup(TOPCClientDevice& device);
    // The browsed branch as a group under parent with a tag per item, its node under node, and so on
    // down its branches.
    void AddOPCBranch(TOPCClientDevice& device, TTreeNode* node, TGroup* parent,
                      const TOPCItemsGroup& browsed);
    void AddUpiDeviceGroup(TUPIDevice& device, bool all);
    // The whole parameter base, or the groups picked from it, under the selected group, each made
    // group's node under its parent's.
    void AddAbakConfig(TAbakDevice& device, bool all);

private:
    // The device's bound server, or none after telling the user why.
    TOPCServerClient* ServerOf(TOPCClientDevice& device);

    TMainFormBase& FForm;
    ICatalogueBuildHost& FHost;
    std::string FRefused;
};

}  // namespace orvik
