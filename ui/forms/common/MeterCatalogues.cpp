/*
 * Shows the parameter lists of five meter drivers through the one ICatalogue interface, where a
 * parameter is known by its index. A template adapter does the shared work, and a small struct for
 * each driver tells it how to fetch, find, describe and bind a parameter. The drivers' own lookups
 * give parameter pointers, which the adapter turns into indexes by searching the driver's list.
 * MakeMeterCatalogue picks the adapter from the device's run-time type. A catalogue keeps a
 * reference to its device, so the device must outlive it.
 */
#include "ui/forms/common/MeterCatalogues.h"

#include <string>
#include <vector>

#include "core/TagsUnit.h"
#include "drivers/electric/ElectricCounter.h"
#include "drivers/electric/IEC61107Unit.h"
#include "drivers/electric/Mercury200.h"
#include "drivers/heat/PulsarModbus.h"
#include "drivers/heat/Vkt7Device.h"

namespace orvik {

namespace {

// What differs between the meter catalogues: where a parameter sits, what it is called, and how a
// tag keeps and takes its binding. The rest is one adapter.
struct TMercuryKind {
    using Device = TElectricCounter;
    using Param = TMercuryParam;
    using Tag = TMercuryTag;
    static const Param* At(const Device& d, std::size_t i) { return d.GetParam(static_cast<long>(i)); }
    // The lookup key is the full name kept in the tag, so renaming the tag does not lose its
    // parameter.
    static const Param* Find(const Device& d, const Tag& t) { return d.FindParam(t.FIntName); }
    static std::string Group(const Param& p) { return p.GetGroupName(); }
    static std::string Name(const Param& p) { return p.GetIntName(); }
    static std::string Description(const Param& p) { return p.Description; }
    static bool Writable(const Param& p) { return !p.ReadOnly; }
    static void Bind(Tag& t, const Param& p, bool newTag) { t.BindParam(&p, newTag); }
};

struct TMerc200Kind {
    using Device = TMercury20x;
    using Param = TMerc200Param;
    using Tag = TMerc200Tag;
    static const Param* At(const Device& d, std::size_t i) { return d.GetParam(static_cast<long>(i)); }
    static const Param* Find(const Device& d, const Tag& t) { return d.FindParam(t.FIntName); }
    static std::string Group(const Param& p) { return p.GetGroupName(); }
    static std::string Name(const Param& p) { return p.GetIntName(); }
    static std::string Description(const Param& p) { return p.FDescription; }
    // This driver keeps an access type instead of a read-only flag; whatever is not atRead counts
    // as writable.
    static bool Writable(const Param& p) { return p.FAccess != TTagAccessType::atRead; }
    static void Bind(Tag& t, const Param& p, bool newTag) { t.BindParam(&p, newTag); }
};

struct TIEC61107Kind {
    using Device = TIEC61107Device;
    using Param = TIEC61107Param;
    using Tag = TIEC61107Tag;
    // The index is a position in the driver's ordered list, and one past its end gives null
    // instead of reading outside the list.
    static const Param* At(const Device& d, std::size_t i) {
        return i < d.GetParamsInOrder().size() ? d.GetParamsInOrder()[i] : nullptr;
    }
    // This tag class keeps the key in FParamName, which is matched to a parameter of the driver.
    static const Param* Find(const Device& d, const Tag& t) { return d.FindParam(t.FParamName); }
    static std::string Group(const Param& p) { return p.FGroupName; }
    static std::string Name(const Param& p) { return p.FIntName; }
    static std::string Description(const Param& p) { return p.FDescription; }
    static bool Writable(const Param& p) { return !p.FReadOnly; }
    static void Bind(Tag& t, const Param& p, bool newTag) { t.BindParam(&p, newTag); }
};

struct TVKT7Kind {
    using Device = TVKT7Device;
    using Param = TVKT7Param;
    using Tag = TVKT7Tag;
    static const Param* At(const Device& d, std::size_t i) { return d.GetParam(i); }
    // The tag's FInternalName is the key here, while the parameter's own FIntName is the short
    // name shown in the list.
    static const Param* Find(const Device& d, const Tag& t) { return d.FindParam(t.FInternalName); }
    static std::string Group(const Param& p) { return p.FGroupName; }
    static std::string Name(const Param& p) { return p.FIntName; }
    static std::string Description(const Param& p) { return p.FDescription; }
    static bool Writable(const Param& p) { return !p.FReadOnly; }
    // Bound by the catalogue's own Bind: the driver records the tag in the parameter it is given.
    static void Bind(Tag&, const Param&, bool) {}
};

struct TPulsarModbusKind {
    using Device = TPulsarModbusCounter;
    using Param = TPulsarModbusParam;
    using Tag = TPulsarModbusTag;
    static const Param* At(const Device& d, std::size_t i) { return d.GetParam(static_cast<long>(i)); }
    static const Param* Find(const Device& d, const Tag& t) { return d.FindParam(t.FInternalName); }
    static std::string Group(const Param& p) { return p.FGroupName; }
    static std::string Name(const Param& p) { return p.FIntName; }
    static std::string Description(const Param& p) { return p.FDescription; }
    static bool Writable(const Param& p) { return !p.FReadOnly; }
    // Unlike the other drivers' BindParam, this one takes the parameter by reference.
    static void Bind(Tag& t, const Param& p, bool newTag) { t.BindParam(p, newTag); }
};

// Kind must supply the types Device, Param and Tag and the static functions At, Find, Group, Name,
// Description, Writable and Bind. They are resolved at compile time, so a new driver needs a new
// struct and no change here.
template <class Kind>
class TMeterCatalogue : public ICatalogue {
public:
    using Device = typename Kind::Device;
    using Tag = typename Kind::Tag;

    // The base class gets the device as well; FMeter keeps it under its exact type, which the
    // driver's parameter calls need.
    explicit TMeterCatalogue(Device& device) : ICatalogue(device), FMeter(device) {}

    std::vector<std::string> GetGroups() const override { return FMeter.GetParamsGroups(); }
    // The driver lists names with parameter pointers, and each pointer is exchanged for its index.
    // A parameter that the index search does not find is left out of the items.
    std::vector<TCatalogueItem> GetParams(const std::string& group) const override {
        std::vector<TCatalogueItem> items;
        for (const auto& [name, param] : FMeter.GetParamsList(group)) {
            const std::optional<std::size_t> at = IndexOf(param);
            if (at) items.push_back({*at, name});
        }
        return items;
    }
    // Gives nothing for a tag of another class. A tag whose key matches no parameter ends the same
    // way, because IndexOf accepts the null that Find then returns.
    std::optional<std::size_t> FindParam(const TTag& tag) const override {
        const auto* bound = dynamic_cast<const Tag*>(&tag);
        if (!bound) return std::nullopt;
        return IndexOf(Kind::Find(FMeter, *bound));
    }
    std::size_t GetCount() const override { return FMeter.GetParamsCount(); }
    std::string GetGroup(std::size_t param) const override { return Kind::Group(At(param)); }
    std::string GetName(std::size_t param) const override { return Kind::Name(At(param)); }
    std::string GetDescription(std::size_t param) const override { return Kind::Description(At(param)); }
    bool GetWritable(std::size_t param) const override { return Kind::Writable(At(param)); }
    // A tag of another class is left as it is, with no error.
    void Bind(TTag& tag, std::size_t param, bool newTag) const override {
        if (auto* bound = dynamic_cast<Tag*>(&tag)) Kind::Bind(*bound, At(param), newTag);
    }

protected:
    // The index must be one the driver holds, such as those given by GetParams and FindParam,
    // because the pointer is dereferenced without a null check.
    const typename Kind::Param& At(std::size_t index) const { return *Kind::At(FMeter, index); }
    // Compares addresses, not names, so the pointer must come from this same device's list; a copy
    // of a parameter would not be found. The search is linear and runs once for each item that
    // GetParams lists.
    std::optional<std::size_t> IndexOf(const typename Kind::Param* param) const {
        if (!param) return std::nullopt;
        for (std::size_t i = 0; i < FMeter.GetParamsCount(); ++i)
            if (Kind::At(FMeter, i) == param) return i;
        return std::nullopt;
    }

    // A reference member stays non-const inside const methods, which lets the VKT-7 catalogue's
    // const Bind reach a parameter that the driver will change.
    Device& FMeter;
};

class TElectricCounterCatalogue : public TMeterCatalogue<TMercuryKind> {
public:
    using TMeterCatalogue::TMeterCatalogue;

    // Starts from the ordinary tag that MakeTag gives for the parameter and replaces just its
    // name. The parameter is still found afterwards, as the search uses the tag's FIntName.
    std::unique_ptr<TTag> MakeGroupTag(std::size_t param) const override {
        std::unique_ptr<TTag> tag = MakeTag(param);
        tag->SetName(At(param).Description);
        return tag;
    }
};

class TVKT7Catalogue : public TMeterCatalogue<TVKT7Kind> {
public:
    using TMeterCatalogue::TMeterCatalogue;

    // The binding records the tag in its parameter's list; the tag leaves it when bound again,
    // released or freed.
    void Bind(TTag& tag, std::size_t param, bool newTag) const override {
        // Fetches the parameter from the device itself, because At() gives a const one and the
        // driver has to add the tag to that parameter's list.
        if (auto* bound = dynamic_cast<TVKT7Tag*>(&tag)) bound->BindParam(FMeter.GetParam(param), newTag);
    }
    // The counterpart of Bind: it ends the binding while the tag object lives on.
    void Release(TTag& tag) const override {
        if (auto* bound = dynamic_cast<TVKT7Tag*>(&tag)) bound->UnbindParam();
    }
};

}  // namespace

std::unique_ptr<ICatalogue> MakeElectricCounterCatalogue(TElectricCounter& device) {
    return std::make_unique<TElectricCounterCatalogue>(device);
}

std::unique_ptr<ICatalogue> MakeMerc200Catalogue(TMercury20x& device) {
    return std::make_unique<TMeterCatalogue<TMerc200Kind>>(device);
}

std::unique_ptr<ICatalogue> MakeIEC61107Catalogue(TIEC61107Device& device) {
    return std::make_unique<TMeterCatalogue<TIEC61107Kind>>(device);
}

std::unique_ptr<ICatalogue> MakeVKT7Catalogue(TVKT7Device& device) {
    return std::make_unique<TVKT7Catalogue>(device);
}

std::unique_ptr<ICatalogue> MakePulsarModbusCatalogue(TPulsarModbusCounter& device) {
    return std::make_unique<TMeterCatalogue<TPulsarModbusKind>>(device);
}

// The first matching cast wins, and a cast to a base class also succeeds for the classes derived
// from it. A driver derived from one already in this chain therefore has to be tested before it to
// get an adapter of its own.
std::unique_ptr<ICatalogue> MakeMeterCatalogue(TDevice& device) {
    if (auto* meter = dynamic_cast<TElectricCounter*>(&device)) return MakeElectricCounterCatalogue(*meter);
    if (auto* meter = dynamic_cast<TMercury20x*>(&device)) return MakeMerc200Catalogue(*meter);
    if (auto* meter = dynamic_cast<TIEC61107Device*>(&device)) return MakeIEC61107Catalogue(*meter);
    if (auto* meter = dynamic_cast<TVKT7Device*>(&device)) return MakeVKT7Catalogue(*meter);
    if (auto* meter = dynamic_cast<TPulsarModbusCounter*>(&device)) return MakePulsarModbusCatalogue(*meter);
    return nullptr;
}

}  // namespace orvik
