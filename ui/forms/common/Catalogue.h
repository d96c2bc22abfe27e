#pragma once
// A device's parameter catalogue as the windows see it, whatever the driver keeps: the groups, the
// parameters of a group with the text a list shows for each, the parameter a tag is bound to, and
// the binding itself. The catalogue tag form and the commands that make tag groups from a catalogue
// work over this alone; an adapter per kind of catalogue says how its driver does each step.
//
// A parameter is named by its position in the catalogue, so nothing here points into a driver's list
// beyond the adapter's own reads.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

class TDevice;
class TParamsDevice;
class TProstarPR6100;
class TTag;
class TWAKEDevice;

// A parameter as a list shows it: its position in the catalogue and its item text.
struct TCatalogueItem {
    std::size_t Param = 0;
    std::string Text;
};

class ICatalogue {
public:
    virtual ~ICatalogue() = default;

    // The group names, in catalogue order.
    virtual std::vector<std::string> GetGroups() const = 0;
    // The parameters of a group in catalogue order, with their item texts.
    virtual std::vector<TCatalogueItem> GetParams(const std::string& group) const = 0;
    // The parameter the tag is bound to; none when no parameter answers the tag's binding.
    virtual std::optional<std::size_t> FindParam(const TTag& tag) const = 0;
    // The catalogue's first parameter; none for an empty catalogue.
    std::optional<std::size_t> GetFirstParam() const;
    virtual std::size_t GetCount() const = 0;

    virtual std::string GetGroup(std::size_t param) const = 0;
    virtual std::string GetName(std::size_t param) const = 0;
    virtual std::string GetDescription(std::size_t param) const = 0;
    // Whether a client may write the parameter; a parameter that is not writable is read-only.
    virtual bool GetWritable(std::size_t param) const = 0;

    // The driver's binding of a tag of the device's kind to the parameter: what it reads, its type
    // and access; newTag: the tag also takes what a new tag takes of it (its name, description...).
    virtual void Bind(TTag& tag, std::size_t param, bool newTag) const = 0;
    // A new tag of the device's kind bound to the parameter as a new tag.
    std::unique_ptr<TTag> MakeTag(std::size_t param) const;
    // A new tag as the commands that turn catalogue groups into tag groups make it: by default the
    // tag of MakeTag; a kind may name it otherwise.
    virtual std::unique_ptr<TTag> MakeGroupTag(std::size_t param) const;
    // Forgets whatever a binding recorded of the tag, before the tag is freed.
    virtual void Release(TTag& /*tag*/) const {}

protected:
    explicit ICatalogue(TDevice& device) : FDevice(device) {}
    TDevice& FDevice;  // not owned
};

// The catalogue of a TParamsDevice (the TRM138, the Televac gauges, the cryopump and the other
// kinds built on it): a tag is found by the parameter's full name, an item shows the name.
std::unique_ptr<ICatalogue> MakeParamsCatalogue(TParamsDevice& device);
// The WAKE devices' parameter list (the RT-2010): found by full name, items show the name, and a
// parameter with a write block is writable. Its binding records the tag in the parameter's tag list,
// which the tag leaves when bound again, released or freed.
std::unique_ptr<ICatalogue> MakeWAKECatalogue(TWAKEDevice& device);
// The PR6100 register table: a tag is found by its register address, an item shows
// "name (description)"; the binding sets the address, the type, and read access for a read-only
// register.
std::unique_ptr<ICatalogue> MakeProstarCatalogue(TProstarPR6100& device);
// The adapter that serves the device's kind; none for a device without a catalogue.
std::unique_ptr<ICatalogue> MakeCatalogue(TDevice& device);

}  // namespace orvik
