/*
 * Keeps parameters and the tags bound to them linked from both sides: the tag points at its
 * parameter through FParam, and the parameter lists the tag. BindParam sets up both halves and
 * UnbindParam undoes both. Each destructor cuts the link too, so either side may be freed first
 * without leaving a dangling pointer.
 */
#include "core/ParamUnit.h"

#include <fmt/printf.h>

#include "foundation/Exceptions.h"

namespace orvik::ParamUnit {

TParam::~TParam() {
    ReleaseTags();
}

// FParam is cleared directly, as UnbindParam would remove tags from the list while the loop is
// indexing it.
void TParam::ReleaseTags() {
    // The list holds only tags alive (a tag leaves it when freed), so each can be told.
    for (std::size_t i = 0; i < FTagsList.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TParamTag*>(FTagsList.GetItem(static_cast<long>(i))))
            tag->FParam = nullptr;
    FTagsList.Clear();
}

void TParam::SetName(const std::string& value) {
    FName = value;
    SetFullName();
}

void TParam::SetGroupName(const std::string& value) {
    FGroupName = value;
    SetFullName();
}

void TParam::SetFullName() {
    // Both setters rebuild this, so it stays empty until one of them is called.
    FFullName = fmt::sprintf("%s.%s", FGroupName, FName);
}

long TParamsList::Add(TParam* param) {
    return static_cast<long>(FList.Add(param));
}

void TParamsList::Delete(long index) {
    if (index >= 0) FList.Delete(static_cast<std::size_t>(index));
}

void TParamsList::Remove(TParam* param) {
    FList.Remove(param);
}

TParam* TParamsList::GetItem(long index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= FList.GetCount())
        throw Exception::Fmt(SIndexOutOfBounds, index);
    return FList.GetItem(static_cast<std::size_t>(index));
}

TParam* TParamsList::FindParam(const std::string& fullName) const {
    // With duplicate full names the first in list order wins.
    for (TParam* param : FList)
        if (param->GetFullName() == fullName) return param;
    return nullptr;
}

std::vector<std::pair<std::string, TParam*>> TParamsList::GetParamsList(const std::string& groupName) const {
    std::vector<std::pair<std::string, TParam*>> list;
    for (TParam* param : FList)
        if (param->GetGroupName() == groupName) list.emplace_back(param->GetName(), param);
    return list;
}

TParamTag::~TParamTag() {
    UnbindParam();
}

void TParamTag::UnbindParam() {
    if (!FParam) return;
    FParam->GetTagsList().Remove(this);
    FParam = nullptr;
}

// param must not be null. The old link goes first, so a tag sits in one list at a time; binding
// again to the same parameter moves it to the end. Name and description are taken only for a new
// tag, type and access each time.
void TParamTag::BindParam(TParam* param, bool newTag) {
    UnbindParam();
    FInternalName = param->GetFullName();
    if (newTag) {
        SetName(param->GetName());
        SetDescription(param->FDescription);
    }
    SetVarType(param->FType);
    if (!param->FReadBlock)
        SetAccessType(TTagAccessType::atWrite);
    else
        SetAccessType(param->FWriteBlock ? TTagAccessType::atFull : TTagAccessType::atRead);
    FParam = param;
    param->GetTagsList().Add(this);
}

const TSettingsTable<TTag>& TParamTag::Settings() {
    using R = TSettingRows<TTag, TParamTag>;
    static const R::TTable table =
        R::Table(&TSimpleTag::Settings(), {R::Text("intname", R::Field<&TParamTag::FInternalName>())});
    return table;
}

std::unique_ptr<TTag> TParamTag::CloneSelf() const {
    return CloneTag(*this);
}

void TParamTag::LoadSettings(const TXmlNode& node) {
    TSimpleTag::LoadSettings(node);
    // This restores the internal name only; FParam stays as it was until BindParam is called.
    Settings().Load(this, node);
}

void TParamTag::SaveSettings(INode& node) {
    TSimpleTag::SaveSettings(node);
    Settings().Save(this, node);
}

}  // namespace orvik::ParamUnit
