#pragma once
// The configuration tree's nodes, with no Qt: the root "Конфигурация", device groups, devices and
// the tag groups inside each device, built from the configuration and kept in step with it by the
// window's commands; and the selection a node gives the window (header, popups, items).
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvik {

class TConfiguration;
class TDevice;
class TDeviceGroup;
class TGroup;

namespace SystemTreeTexts {
inline constexpr const char* Root = "Конфигурация";
inline constexpr const char* Building = "Формирование дерева объектов";
inline constexpr const char* DeviceText = "%s (%s)";
inline constexpr const char* WithDescription = "%s - %s";
inline constexpr const char* GroupHeader = "%s, устройств %d";
inline constexpr const char* TagsTail = ", тегов - ";
inline constexpr const char* DescribedTagsTail = "), тегов - ";
inline constexpr const char* StopPoll = "Остановить опрос устройства";
inline constexpr const char* StartPoll = "Запустить опрос устройства";
inline constexpr const char* Collapse = "Свернуть";
inline constexpr const char* Expand = "Развернуть";
}  // namespace SystemTreeTexts

enum class TNodeKind { Root, DeviceGroup, Device, TagGroup };

struct TTreeNode {
    TNodeKind Kind = TNodeKind::Root;
    void* Object = nullptr;  // the device or group shown, not owned; none for the root
    std::string Text;
    int Image = -1;  // 0 a group, 1 a device
    bool Expanded = false;
    TTreeNode* Parent = nullptr;
    std::vector<std::unique_ptr<TTreeNode>> Children;

    TDevice* Device() const { return Kind == TNodeKind::Device ? static_cast<TDevice*>(Object) : nullptr; }
    TGroup* Group() const;
    int Row() const;
};

// What a model over the nodes hears, to tell its views.
class ITreeObserver {
public:
    virtual ~ITreeObserver() = default;
    virtual void BeginReset() = 0;
    virtual void EndReset() = 0;
    virtual void BeginInsert(TTreeNode* parent, int row) = 0;
    virtual void EndInsert() = 0;
    virtual void BeginRemove(TTreeNode* parent, int first, int last) = 0;
    virtual void EndRemove() = 0;
    virtual void BeginMove(TTreeNode* parent, int from, int to) = 0;
    virtual void EndMove() = 0;
    virtual void Changed(TTreeNode* node) = 0;
};

// The progress window's steps while the tree is built (empty: none).
struct TTreeProgress {
    std::function<void(const std::string& text, int maximum)> Show;
    std::function<void()> Step;
    std::function<void()> Close;
};

class TSystemTreeState {
public:
    TSystemTreeState();
    void SetObserver(ITreeObserver* observer) { FObserver = observer; }

    TTreeNode* Root() const { return FRoot.get(); }
    // Only the root.
    void Init();
    // The whole tree from the configuration: groups (parents first), then each shown device under
    // its owner group's node with its tag groups; the root expanded.
    void Build(TConfiguration& config, const TTreeProgress& progress = {});
    // Places the groups of the list under the parent, parents before children, list order among
    // siblings; a group whose parent never gets a node is left out. Consumes the list.
    void DrawGroupNode(TTreeNode* parent, std::vector<TGroup*>& groups,
                       const std::function<void()>& step = {});
    // Adds (or retitles) a device's node and redraws its tag groups.
    TTreeNode* DrawDeviceNode(TTreeNode* parent, TDevice* device, TTreeNode* node = nullptr);
    void DrawDeviceGroups(TDevice* device);
    TTreeNode* AddGroupToTreeNode(TTreeNode* parent, TGroup* group);
    // A new device group's node under the selected node (the root without one), ahead of its
    // device nodes.
    TTreeNode* InsertDeviceGroup(TTreeNode* selected, TDeviceGroup* group);
    void DeleteNode(TTreeNode* node);
    // Moves the node among its siblings to stand before the sibling at row before (counted before
    // the move; the sibling count puts it last).
    void MoveNode(TTreeNode* node, int before);
    // The node shows text from here on.
    void Retitle(TTreeNode* node, const std::string& text);
    TTreeNode* Find(const void* object) const;

    static TTreeNode* FirstDeviceGroupNode(const TTreeNode* parent);
    static TTreeNode* LastDeviceGroupNode(const TTreeNode* parent);
    static TTreeNode* FirstDeviceNode(const TTreeNode* parent);
    static TTreeNode* LastDeviceNode(const TTreeNode* parent);
    static TTreeNode* FirstGroupNode(const TTreeNode* parent);
    static TTreeNode* LastGroupNode(const TTreeNode* parent);
    // The device a node belongs to; none outside a device.
    static TDevice* GetDeviceFromTreeNode(const TTreeNode* node);
    static std::string DeviceText(TDevice& device);

private:
    TTreeNode* AddChild(TTreeNode* parent, std::unique_ptr<TTreeNode> node);
    void Forget(TTreeNode* node);

    std::unique_ptr<TTreeNode> FRoot;
    std::unordered_map<const void*, TTreeNode*> FIndex;
    ITreeObserver* FObserver = nullptr;
    std::function<void()> FStep;  // the progress step while Build runs
};

// What the selection needs to know besides the node.
struct TSelectionContext {
    bool ReadOnly = false;  // a run is on, or the configuration is locked
    bool Locked = false;
    bool Running = false;
    int Clients = 0;
    bool EnableChannelSwitch = false;     // "enablechannelswitch"
    bool EnableSwitchDevicePoll = false;  // "enableswitchdevicepoll"
    bool ListClickedLast = false;
};

struct TItemState {
    bool Visible = true;
    bool Enabled = true;
    std::optional<std::string> Caption;
};

struct TSelectionState {
    TDevice* Device = nullptr;
    TDeviceGroup* DeviceGroup = nullptr;
    TGroup* Group = nullptr;
    std::string Header;
    std::string TreePopup;  // empty: none
    std::string ListPopup;
    // By object name; an item not named keeps what it had.
    std::map<std::string, TItemState> Items;
    // The devices of a selected device group and the groups below it.
    std::vector<TDevice*> Devices;
};

// The selection a node gives: the selected objects, the header, the popups, the move items and
// the items of "Конфигурация" that fit. previous: the items as they are now (kept while locked).
TSelectionState DeriveSelection(const TTreeNode* node, const TSelectionContext& context,
                                const std::map<std::string, TItemState>& previous = {});

// The items of "Конфигурация" (and the device popups' CSV items) that follow the selection.
const std::vector<std::string>& ConfigMenuItemNames();

// The popup menus that carry an expand/collapse item, and their item.
const std::map<std::string, std::string>& ExpandCollapseItems();

}  // namespace orvik
