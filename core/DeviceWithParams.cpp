/*
 * Ties user tags to a catalogue of parameters by the full name each tag stores. Init builds the
 * catalogue; at run start InitBlocksOnStart looks up each tag's name and puts the tag into the
 * read and write blocks of the parameter found. PrepareWriteBlocks later turns queued write tags
 * into enabled write blocks. The parameter list owns the entries, while the dictionary and the
 * tags hold plain pointers into it.
 */
#include "core/DeviceWithParams.h"

#include <algorithm>
#include <limits>

#include <fmt/printf.h>

#include "foundation/Exceptions.h"

namespace orvik {

namespace DeviceWithParams {

TParam::TParam(std::string name, std::string groupName, std::string description, bool readOnly,
               std::uint16_t type, int index, bool pollOnce)
    : FName(std::move(name)),
      FGroupName(std::move(groupName)),
      FDescription(std::move(description)),
      FReadOnly(readOnly),
      FType(type),
      FIndex(index),
      FPollOnce(pollOnce) {}

std::string TParam::GetFullName() const {
    return FGroupName.empty() ? FName : fmt::sprintf("%s.%s", FGroupName, FName);
}

// Records the name only; FParam stays as it was until InitBlocksOnStart resolves that name. With
// newTag false the tag keeps its own name, description and poll-once flag, but type and access
// still follow the parameter.
void TParamTag::BindParam(const TParam* param, bool newTag) {
    FIntName = param->GetFullName();
    if (newTag) {
        SetName(param->FName);
        SetDescription(param->FDescription);
        FPollOnce = param->FPollOnce;
    }
    SetVarType(param->FType);
    SetAccessType(param->FReadOnly ? TTagAccessType::atRead : TTagAccessType::atFull);
}

const TSettingsTable<TTag>& TParamTag::Settings() {
    using R = TSettingRows<TTag, TParamTag>;
    static const R::TTable table =
        R::Table(&TTag::Settings(), {R::Text("intname", R::Field<&TParamTag::FIntName>())});
    return table;
}

std::unique_ptr<TTag> TParamTag::CloneSelf() const {
    return CloneTag(*this);
}

void TParamTag::LoadSettings(const TXmlNode& node) {
    TTag::LoadSettings(node);
    Settings().Load(this, node);
    // The loaded name may differ from the one bound before, so the old pointer is dropped until
    // the next run start.
    FParam = nullptr;
}

void TParamTag::SaveSettings(INode& node) {
    TTag::SaveSettings(node);
    Settings().Save(this, node);
}

}  // namespace DeviceWithParams

void TParamsDevice::Init() {
    TSimplePollDevice::Init();
    GenerateParams();
}

void TParamsDevice::GenerateParams() {
    // Tags keep pointers to parameters only within a run; none is running while the catalogue is
    // (re)built.
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TParamTag*>(FTags.GetItem(static_cast<long>(i)))) tag->FParam = nullptr;
    FParamsGroups.clear();
    // Its values point at objects the list owns, so both are emptied together; otherwise FindParam
    // could return a deleted parameter.
    FDictionary.clear();
    FParams.Clear();
}

TParamsDevice::TParam* TParamsDevice::AddParam(std::unique_ptr<TParam> param) {
    const std::string fullName = param->GetFullName();
    // Checked before anything changes, so a refused parameter leaves the catalogue as it was and
    // is freed by its unique_ptr.
    if (FDictionary.count(fullName)) throw Exception::Fmt(DeviceWithParams::SDuplicateParam, fullName);
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), param->FGroupName) == FParamsGroups.end())
        FParamsGroups.push_back(param->FGroupName);
    TParam* added = param.release();
    FParams.Add(added);
    FDictionary.emplace(fullName, added);
    return added;
}

TParamsDevice::TParam* TParamsDevice::FindParam(const std::string& fullName) const {
    const auto it = FDictionary.find(fullName);
    return it == FDictionary.end() ? nullptr : it->second;
}

TParamsDevice::TParam* TParamsDevice::GetParam(long index) const {
    // A negative index must be caught before the cast, which would turn -1 into a huge unsigned
    // value.
    return index < 0 ? nullptr : FParams.GetItem(static_cast<std::size_t>(index));
}

std::vector<std::pair<std::string, TParamsDevice::TParam*>> TParamsDevice::GetParamsList(
    const std::string& groupName) const {
    std::vector<std::pair<std::string, TParam*>> list;
    for (TParam* param : FParams)
        if (param->FGroupName == groupName) list.emplace_back(param->FName, param);
    return list;
}

TBlock* TParamsDevice::PrepareWriteBlock(TTag* tag) {
    auto* paramTag = dynamic_cast<TParamTag*>(tag);
    if (!paramTag || !paramTag->FParam) {
        ErrorMessage(fmt::sprintf(DeviceWithParams::SNoParamForTag, tag->GetFullName()));
        return nullptr;
    }
    return paramTag->FParam->FWriteBlock;
}

void TParamsDevice::InitBlocksOnStart() {
    // Starting value for the minimum below: tags of 5000 and 1000 bring a block to 1000, and a
    // block without tags keeps it.
    constexpr std::uint32_t never = std::numeric_limits<std::uint32_t>::max();
    for (TBlock* block : FReadBlocks) {
        block->SetPeriod(0, never);
        block->SetPeriod(1, never);
        block->GetTags().Clear();
    }
    for (TBlock* block : FWriteBlocks) block->GetTags().Clear();
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TParamTag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        // An unknown name leaves the tag unbound and in no block.
        tag->FParam = FindParam(tag->FIntName);
        if (!tag->FParam) continue;
        if (TBlock* block = tag->FParam->FReadBlock) {
            block->AddTag(tag);
            for (int slot = 0; slot < 2; ++slot)
                block->SetPeriod(slot, std::min(block->GetPeriod(slot), tag->GetPeriod(slot)));
        }
        if (TBlock* block = tag->FParam->FWriteBlock) block->AddTag(tag);
    }
    // Runs last, so the base works on blocks that already hold this run's tags and periods.
    TSimplePollDevice::InitBlocksOnStart();
}

void TParamsDevice::PrepareWriteBlocks() {
    TSimplePollDevice::PrepareWriteBlocks();
    while (!FWriteTags.GetIsEmpty()) {
        TTag* tag = FWriteTags.GetItem(0);
        // Removed before the checks, so a tag skipped by continue cannot keep the loop going
        // forever.
        FWriteTags.Delete(0);
        auto* paramTag = dynamic_cast<TParamTag*>(tag);
        if (!paramTag || !paramTag->FParam || !paramTag->FParam->FWriteBlock) continue;
        TBlock* block = paramTag->FParam->FWriteBlock;
        block->SetEnable(true);
        block->WriteLastPollTime(0);
    }
}

}  // namespace orvik
