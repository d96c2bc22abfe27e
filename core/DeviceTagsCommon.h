#pragma once
// Steps many drivers take the same way over the public face of a device: copying the user tags of
// another device, saving and loading user tags with their group names, loading the settings of tags
// and blocks made in code, and dropping the connection when the poll is switched off.
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "core/DevicesUnit.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"

namespace orvik {

// Copies each tag of a visible group into this device's group of the same full name; tags whose
// group this device lacks are left out.
inline void AssignVisibleTags(TDevice& device, const TTagsList& from) {
    for (std::size_t i = 0; i < from.GetCount(); ++i) {
        const TTag* source = from.GetItem(static_cast<long>(i));
        if (!source->GetGroup() || !source->GetGroup()->GetVisible()) continue;
        TGroup* group = device.GetGroups().FindGroup(source->GetGroup()->GetFullName());
        if (!group) continue;
        std::unique_ptr<TTag> tag = device.CreateTag();
        tag->Assign(*source);
        tag->SetGroup(group);
        tag->SetFullName(device.GetFullName() + "." + group->GetFullName() + "." + tag->GetName());
        device.AddTag(tag.release());
    }
}

// Loads the user tags of a "tags" list whose elements name their group; a tag `keep` refuses is left
// out, one of a group the device lacks goes where TDevice::GroupOfLoadedTag says. Reports progress
// once per tag taken.
inline void LoadGroupedTags(TDevice& device, const TXmlNode& tags,
                            const std::function<bool(TTag&)>& keep = nullptr) {
    auto& env = DeviceEnvironment();
    for (TXmlNode child : tags.children()) {
        if (child.type() != pugi::node_element) continue;
        std::unique_ptr<TTag> tag = device.CreateTag();
        tag->LoadSettings(child);
        if (keep && !keep(*tag)) continue;
        TGroup* group = device.GroupOfLoadedTag(GetAttributeValue(child, "group", ""), tag->GetName());
        tag->SetGroup(group);
        tag->SetFullName(device.GetFullName() + "." + group->GetFullName() + "." + tag->GetName());
        device.AddTag(tag.release());
        if (env.UpdateProgress) env.UpdateProgress();
    }
}

// Whether the tag sits in a group the user sees; a device's own groups are hidden.
inline bool InVisibleGroup(const TTag& tag) {
    return tag.GetGroup() && tag.GetGroup()->GetVisible();
}

// Saves tags into a "tags" list, a "tag" element each (naming its group, which LoadGroupedTags goes
// by); a tag `keep` refuses is left out. Reports progress once per tag saved.
inline void SaveGroupedTags(INode& writer, const TTagsList& tags,
                            const std::function<bool(const TTag&)>& keep = nullptr) {
    INodePtr list = writer.AppendArray("tags");
    if (!list) return;
    auto& env = DeviceEnvironment();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        if (keep && !keep(*tag)) continue;
        if (INodePtr node = list->AppendNode("tag")) tag->SaveSettings(*node);
        if (env.UpdateProgress) env.UpdateProgress();
    }
}

// Loads the settings of tags made in code from the elements of a "tags" list in the same order,
// each tag keeping its group; surplus elements or tags are left alone. Reports progress per tag.
inline void LoadTagsInOrder(TTagsList& tags, const TXmlNode& list) {
    auto& env = DeviceEnvironment();
    const std::vector<TXmlNode> nodes = ChildElements(list);
    for (std::size_t i = 0; i < std::min(nodes.size(), tags.GetCount()); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        TGroup* group = tag->GetGroup();
        tag->LoadSettings(nodes[i]);
        tag->SetGroup(group);
        if (env.UpdateProgress) env.UpdateProgress();
    }
}

// The same for blocks made in code and a "blocks" list.
inline void LoadBlocksInOrder(TBlocksList& blocks, const TXmlNode& list) {
    const std::vector<TXmlNode> nodes = ChildElements(list);
    for (std::size_t i = 0; i < std::min(nodes.size(), blocks.GetCount()); ++i)
        blocks.GetItem(static_cast<long>(i))->LoadSettings(nodes[i]);
}

// The poll switched off while the device reads as connected: the read blocks of the configuration
// (not the temporary ones) are to be read afresh, `markTagsUncertain` marks the tags, and the
// device reads as disconnected on both channels.
inline void DisconnectOnPollOff(TDevice& device, const std::function<void()>& markTagsUncertain) {
    if (TagBool(device.GetEnableTag()) || !TagBool(device.GetConnectedTag())) return;
    for (TBlock* block : device.GetReadBlocks()) {
        if (block->FTemporary) continue;
        block->FQuality = OPC_QUALITY_UNCERTAIN;
        block->WriteLastPollTime(0);
        block->FPolledOnce = false;
    }
    markTagsUncertain();
    device.GetConnectedTag()->SetValue(TVariant(false));
    device.SetConnectionsState(0, false);
    device.SetConnectionsState(1, false);
}

}  // namespace orvik
