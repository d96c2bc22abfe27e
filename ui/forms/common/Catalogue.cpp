/*
 * Adapts several drivers' parameter lists to one interface in which a parameter is known by its
 * position. GetParams hands out positions with their texts, the getters and Bind take a position
 * back, and FindParam goes the other way, from a tag's stored name or address to a position.
 * MakeCatalogue picks the adapter by the device's class. An adapter holds only references to its
 * device, so the device must outlive it, and positions must come from the same catalogue.
 */
#include "ui/forms/common/Catalogue.h"

#include "core/DeviceWithParams.h"
#include "core/ParamUnit.h"
#include "core/TagsUnit.h"
#include "drivers/enron/ProstarUnit.h"
#include "drivers/modbus/ModbusRegister.h"
#include "drivers/wake/WAKEDevice.h"
#include "ui/forms/common/MeterCatalogues.h"

namespace orvik {

// An empty catalogue gives no position at all, because position 0 would then name a parameter that
// does not exist.
std::optional<std::size_t> ICatalogue::GetFirstParam() const {
    if (GetCount() == 0) return std::nullopt;
    return std::size_t{0};
}

// The device creates the tag, so its class is the one that device's Bind expects; the virtual Bind
// then fills it, with newTag set so that it also takes the new-tag values.
std::unique_ptr<TTag> ICatalogue::MakeTag(std::size_t param) const {
    std::unique_ptr<TTag> tag = FDevice.CreateTag();
    Bind(*tag, param, true);
    return tag;
}

std::unique_ptr<TTag> ICatalogue::MakeGroupTag(std::size_t param) const {
    return MakeTag(param);
}

namespace {

class TParamsCatalogue : public ICatalogue {
public:
    explicit TParamsCatalogue(TParamsDevice& device) : ICatalogue(device), FParams(device) {}

    std::vector<std::string> GetGroups() const override { return FParams.GetParamsGroups(); }
    std::vector<TCatalogueItem> GetParams(const std::string& group) const override {
        std::vector<TCatalogueItem> items;
        for (const auto& [name, param] : FParams.GetParamsList(group))
            items.push_back({IndexOf(param), name});
        return items;
    }
    std::optional<std::size_t> FindParam(const TTag& tag) const override {
        const auto* bound = dynamic_cast<const DeviceWithParams::TParamTag*>(&tag);
        // A tag of another class carries no FIntName to look up, so it counts as unbound, the same
        // answer as a name the driver does not know.
        if (!bound) return std::nullopt;
        const TParamsDevice::TParam* param = FParams.FindParam(bound->FIntName);
        if (!param) return std::nullopt;
        return IndexOf(param);
    }
    std::size_t GetCount() const override { return FParams.GetParamsCount(); }
    std::string GetGroup(std::size_t param) const override { return Param(param).FGroupName; }
    std::string GetName(std::size_t param) const override { return Param(param).FName; }
    std::string GetDescription(std::size_t param) const override { return Param(param).FDescription; }
    bool GetWritable(std::size_t param) const override { return !Param(param).FReadOnly; }
    void Bind(TTag& tag, std::size_t param, bool newTag) const override {
        // A tag of another class is left untouched, and its position is then not even looked up.
        if (auto* bound = dynamic_cast<DeviceWithParams::TParamTag*>(&tag))
            bound->BindParam(&Param(param), newTag);
    }

private:
    // The pointer from the driver is dereferenced unchecked, so index must be below GetCount().
    const TParamsDevice::TParam& Param(std::size_t index) const {
        return *FParams.GetParam(static_cast<long>(index));
    }
    // Compares addresses, not names, so param must be a pointer from this same device's list; the
    // final 0 is also the first parameter's position and cannot signal a miss. Each call scans
    // from the start, so listing a group of 10 in a catalogue of 200 may take up to 2000
    // comparisons.
    std::size_t IndexOf(const TParamsDevice::TParam* param) const {
        for (std::size_t i = 0; i < FParams.GetParamsCount(); ++i)
            if (FParams.GetParam(static_cast<long>(i)) == param) return i;
        return 0;
    }

    TParamsDevice& FParams;
};

// Leaves both lookups, by name and by position, to the driver's own parameter list. Unlike the
// other adapters here it overrides Release, because its binding leaves a record outside the tag
// that has to be undone before the tag goes.
class TWAKECatalogue : public ICatalogue {
public:
    explicit TWAKECatalogue(TWAKEDevice& device) : ICatalogue(device), FWake(device) {}

    std::vector<std::string> GetGroups() const override { return FWake.GetParamsGroups(); }
    std::vector<TCatalogueItem> GetParams(const std::string& group) const override {
        std::vector<TCatalogueItem> items;
        for (const auto& [name, param] : List().GetParamsList(group))
            items.push_back({static_cast<std::size_t>(List().IndexOf(param)), name});
        return items;
    }
    std::optional<std::size_t> FindParam(const TTag& tag) const override {
        const auto* bound = dynamic_cast<const ParamUnit::TParamTag*>(&tag);
        if (!bound) return std::nullopt;
        const ParamUnit::TParam* param = List().FindParam(bound->FInternalName);
        // The null test has to come before IndexOf: its result is cast to an unsigned position,
        // where a negative number would turn into a huge one.
        if (!param) return std::nullopt;
        return static_cast<std::size_t>(List().IndexOf(param));
    }
    std::size_t GetCount() const override { return List().GetCount(); }
    std::string GetGroup(std::size_t param) const override { return Param(param).GetGroupName(); }
    std::string GetName(std::size_t param) const override { return Param(param).GetName(); }
    std::string GetDescription(std::size_t param) const override { return Param(param).FDescription; }
    bool GetWritable(std::size_t param) const override { return Param(param).FWriteBlock != nullptr; }
    // The binding records the tag in its parameter's list; the tag leaves it when bound again,
    // released or freed.
    void Bind(TTag& tag, std::size_t param, bool newTag) const override {
        if (auto* bound = dynamic_cast<ParamUnit::TParamTag*>(&tag)) bound->BindParam(&Param(param), newTag);
    }
    void Release(TTag& tag) const override {
        if (auto* bound = dynamic_cast<ParamUnit::TParamTag*>(&tag)) bound->UnbindParam();
    }

private:
    // A const method can return a mutable list because FWake is a reference, and const on the
    // adapter does not extend to the device. Bind depends on this, as it passes a non-const
    // parameter to the tag.
    ParamUnit::TParamsList& List() const { return FWake.GetParams(); }
    ParamUnit::TParam& Param(std::size_t index) const { return *List().GetItem(static_cast<long>(index)); }

    TWAKEDevice& FWake;
};

// Works on plain Modbus registers, which hold no parameter name: the register address is the only
// link between a tag and its table row. Bind therefore copies the row's values into the tag, and
// FindParam later recovers the row from FAddr.
class TProstarCatalogue : public ICatalogue {
public:
    explicit TProstarCatalogue(TProstarPR6100& device) : ICatalogue(device), FDrive(device) {}

    std::vector<std::string> GetGroups() const override { return FDrive.GetGroupsList(); }
    std::vector<TCatalogueItem> GetParams(const std::string& group) const override {
        std::vector<TCatalogueItem> items;
        for (const auto& [text, param] : FDrive.GetParamsList(group)) items.push_back({IndexOf(param), text});
        return items;
    }
    std::optional<std::size_t> FindParam(const TTag& tag) const override {
        const auto* reg = dynamic_cast<const TModbusRegister*>(&tag);
        if (!reg) return std::nullopt;
        const TProstarParam* param = FDrive.FindParam(reg->FAddr);
        if (!param) return std::nullopt;
        return IndexOf(param);
    }
    std::size_t GetCount() const override { return FDrive.GetParamsCount(); }
    std::string GetGroup(std::size_t param) const override { return Param(param).GroupName; }
    std::string GetName(std::size_t param) const override { return Param(param).Name; }
    std::string GetDescription(std::size_t param) const override { return Param(param).Description; }
    bool GetWritable(std::size_t param) const override { return !Param(param).ReadOnly; }
    void Bind(TTag& tag, std::size_t param, bool newTag) const override {
        auto* reg = dynamic_cast<TModbusRegister*>(&tag);
        if (!reg) return;
        const TProstarParam& p = Param(param);
        reg->FAddr = p.Addr;
        reg->SetVarType(p.vType);
        // A writable register keeps the access the user chose.
        if (p.ReadOnly) reg->SetAccessType(TTagAccessType::atRead);
        // Address, type and forced read access are applied at every binding. Rebinding an existing
        // tag stops here, so it keeps the name and description it already has.
        if (!newTag) return;
        reg->SetName(p.Name);
        reg->SetDescription(p.Description);
    }

private:
    const TProstarParam& Param(std::size_t index) const { return *FDrive.GetParam(index); }
    // Pointer subtraction gives the position directly: the address of the third element yields 2.
    // It is valid only for a pointer into the ProstarParams() array, so callers rule out null
    // first, and GetParam(index) must follow the same order for a position to lead back to its
    // row.
    static std::size_t IndexOf(const TProstarParam* param) {
        return static_cast<std::size_t>(param - ProstarParams().data());
    }

    TProstarPR6100& FDrive;
};

}  // namespace

std::unique_ptr<ICatalogue> MakeParamsCatalogue(TParamsDevice& device) {
    return std::make_unique<TParamsCatalogue>(device);
}

std::unique_ptr<ICatalogue> MakeWAKECatalogue(TWAKEDevice& device) {
    return std::make_unique<TWAKECatalogue>(device);
}

std::unique_ptr<ICatalogue> MakeProstarCatalogue(TProstarPR6100& device) {
    return std::make_unique<TProstarCatalogue>(device);
}

// The first matching cast wins, so a device class that fits more than one test is served by the
// earlier adapter. A device that fits none goes to MakeMeterCatalogue, whose result is passed on
// unchanged; callers must be ready for a null pointer.
std::unique_ptr<ICatalogue> MakeCatalogue(TDevice& device) {
    if (auto* params = dynamic_cast<TParamsDevice*>(&device)) return MakeParamsCatalogue(*params);
    if (auto* wake = dynamic_cast<TWAKEDevice*>(&device)) return MakeWAKECatalogue(*wake);
    if (auto* drive = dynamic_cast<TProstarPR6100*>(&device)) return MakeProstarCatalogue(*drive);
    return MakeMeterCatalogue(device);
}

}  // namespace orvik
