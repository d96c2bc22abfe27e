#pragma once
// Devices that expose a fixed catalogue of named parameters. The driver builds the catalogue once
// (GenerateParams); user tags name a parameter by its full name and are bound to it, and put into
// its read and write blocks, at every run start. A read block is polled at the shortest period of
// the tags that need it; a parameter no tag uses is never read.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/SimplePollDevice.h"
#include "foundation/ListUnit.h"

namespace orvik {

namespace DeviceWithParams {

inline constexpr const char* SNoParamForTag = "Для тега \"%s\" не задан параметр";
inline constexpr const char* SDuplicateParam = "Duplicates not allowed: \"%s\"";

class TParamBlock : public TBlock {};

// One catalogue entry.
class TParam {
public:
    TParam(std::string name, std::string groupName, std::string description, bool readOnly,
           std::uint16_t type, int index, bool pollOnce);
    virtual ~TParam() = default;  // drivers extend it; the catalogue owns them through this base
    // "Group.Name", or the name alone without a group.
    std::string GetFullName() const;

    std::string FName;
    std::string FGroupName;
    std::string FDescription;
    bool FReadOnly = false;
    TParamBlock* FReadBlock = nullptr;   // not owned: the device's block lists own their blocks
    TParamBlock* FWriteBlock = nullptr;  // not owned
    std::uint16_t FType = 0;
    int FIndex = 0;  // the driver's own index (position in the device's data)
    bool FPollOnce = false;
};

class TParamTag : public TTag {
public:
    virtual void BindParam(const TParam* param, bool newTag);
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;

    const TParam* FParam = nullptr;  // bound at run start, valid for that run
    std::string FIntName;            // full name of the parameter ("intname")
};

}  // namespace DeviceWithParams

class TParamsDevice : public TSimplePollDevice {
public:
    using TParam = DeviceWithParams::TParam;
    using TParamTag = DeviceWithParams::TParamTag;

    // The catalogue is built right after the device's own set-up.
    void Init() override;
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TParamTag>(); }

    // Appends the parameter under its full name; a second parameter of that full name raises and
    // is not added.
    TParam* AddParam(std::unique_ptr<TParam> param);
    TParam* FindParam(const std::string& fullName) const;
    TParam* GetParam(long index) const;  // null outside the list
    std::size_t GetParamsCount() const { return FParams.GetCount(); }
    // Names of the parameters whose group name is exactly groupName, in catalogue order.
    std::vector<std::pair<std::string, TParam*>> GetParamsList(const std::string& groupName) const;
    const std::vector<std::string>& GetParamsGroups() const { return FParamsGroups; }

    // The write block of the tag's parameter; null, with an error message, for a tag without one.
    virtual TBlock* PrepareWriteBlock(TTag* tag);

protected:
    // The base empties the catalogue; drivers call it, then AddParam their parameters.
    virtual void GenerateParams();
    void InitBlocksOnStart() override;
    void PrepareWriteBlocks() override;

    TObjList<TParam> FParams{true};
    std::vector<std::string> FParamsGroups;
    std::unordered_map<std::string, TParam*> FDictionary;
};

}  // namespace orvik
