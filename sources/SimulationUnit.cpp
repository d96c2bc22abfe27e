/*
 * Gives tags that live off written values instead of a data channel. One ProcessQueue call is one
 * step: queued writes are gathered into FWriteTags, applied to their tags in order, answered with
 * a result, and then all tags are published. InitVariablesOnStart empties both write queues, so no
 * write left from an earlier run is applied. The save, load, assign and clone methods carry the
 * user tags along with the base settings.
 */
#include "sources/SimulationUnit.h"

#include "core/CSVUnit.h"
#include "core/Config.h"
#include "foundation/OPCQuality.h"

namespace orvik {

// ---- the tag ----

std::string TSimulationTag::MakeMainSettingsStringForCSV() {
    const TGroup* group = GetGroup();
    return MakeString(GetName()) + ";" + MakeTypeStringForCSV() + ";" +
           MakeString(group ? group->GetFullName() : std::string()) + ";" + MakeString(GetDescription());
}

std::unique_ptr<TTag> TSimulationTag::CloneSelf() const {
    return CloneTag(*this);
}

// ---- the device ----

TSimulationDevice::TSimulationDevice() {
    FDeviceType = dtSimulation;
}

void TSimulationDevice::SpecificInit() {
    FDeviceType = dtSimulation;
    FPermissions = ENABLE_IMPEXP | ENABLE_EDIT_DEVICE;
    FTask.reset();
    FCheckTask.reset();
}

void TSimulationDevice::MakeSystemTags() {
    FPollTag = CreateSystemTag("Poll", DeviceTexts::PollTagDesc, nullptr, nullptr, TTagAccessType::atFull,
                               TVariant(false), varBoolean);
    FDescTag = CreateSystemTag("Description", DeviceTexts::DescriptionTagDesc, nullptr, nullptr,
                               TTagAccessType::atRead, TVariant(FDescription), varOleStr);
}

void TSimulationDevice::Assign(const TDevice& source) {
    TImportCSVDevice::Assign(source);
    // A source of another device type yields a null cast, so just the base settings are taken over
    // from it.
    if (const auto* s = dynamic_cast<const TSimulationDevice*>(&source)) CopyUserTags(*s, {});
}

std::unique_ptr<TDevice> TSimulationDevice::CloneSelf() const {
    return CloneDevice(*this);
}

void TSimulationDevice::SaveSettings(INode& writer) {
    TImportCSVDevice::SaveSettings(writer);
    SaveUserTags(writer);
}

void TSimulationDevice::LoadSettings(const TXmlNode& node) {
    TImportCSVDevice::LoadSettings(node);
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    LoadUserTags(node);
}

void TSimulationDevice::InitVariablesOnStart() {
    FWriteTasks.Clear();
    FWriteTags.Clear();
    if (FDescTag) {
        FDescTag->InitValues(TVariant(std::string()));
        // MakeSystemTags used the description as it stood then; setting it here brings in the
        // current text at each start.
        FDescTag->SetValue(TVariant(FDescription));
    }
}

bool TSimulationDevice::ProcessQueue() {
    // Always connected and without a channel task: a client's task is taken at one step and
    // completed at the next.
    PrepareWriteBlocks();
    // The loop takes index 0 until the list is empty. A failed write must therefore reach the
    // Delete below as well, or the same tag would be tried forever.
    while (!FWriteTags.GetIsEmpty()) {
        TTag* tag = FWriteTags.GetItem(0);
        HRESULT result = HR_S_OK;
        try {
            tag->SetValue(tag->GetWriteValue());
            // Writing null is accepted: the result stays HR_S_OK and just the quality drops to
            // uncertain.
            tag->SetQuality(tag->GetRawValue().IsNull() ? OPC_QUALITY_UNCERTAIN : OPC_QUALITY_GOOD);
        } catch (const std::exception&) {
            // The writer learns that its value did not take; the fail action decides the value.
            tag->SetQuality(OPC_QUALITY_BAD);
            result = HR_E_FAIL;
        }
        SetErrorForTagWriteOperation(tag, result);
        FWriteTags.Delete(0);
    }
    // This covers all tags, not just the written ones, so a poll flag is spent even where the
    // value did not change. It follows the writes so that a bad one gets its fail value in the
    // same step.
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        tag->SetFailValue();
        tag->UpdateOnChange();
    }
    return false;
}

void RegisterSimulation() {
    RegisterDeviceCreator(dtSimulation, [] { return std::make_unique<TSimulationDevice>(); });
}

}  // namespace orvik
