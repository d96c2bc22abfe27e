#pragma once
// The parameter catalogue of an SPbus model: its channel kinds, its parameters and their array
// elements. Each model's catalogue is a data file compiled in and read once per process into an
// immutable table that every device of the model shares.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Variants.h"

namespace orvik {

enum TSpChannelType : std::uint8_t {
    spSystem = 0,
    spAdd = 1,
    spMain = 2,
    spPipe = 3,
    spConsumer = 4,
    spReg = 5
};

struct TSpBusParam {
    std::int32_t Param = 0;
    std::int32_t ParamIndex = -1;  // -1: a whole parameter
    bool ReadOnly = false;
    TSpChannelType ChannelType = spSystem;
    std::string Name;
    std::string Description;
    TVarType vType = varOleStr;
};

struct TSpChannelKind {
    std::string Name;
    TSpChannelType Type = spSystem;
    int Count = 0;  // channel numbers 1..Count; 0 for a kind without numbers
};

namespace SpBusCatalogueTexts {
inline constexpr const char* BadLine = "Каталог \"%s\", строка %d: %s";
inline constexpr const char* Missing = "Нет каталога параметров \"%s\"";
}  // namespace SpBusCatalogueTexts

// An item of the picker lists: "<name> - <description>" and its entry.
using TSpBusListItem = std::pair<std::string, const TSpBusParam*>;

class TSpBusCatalogue {
public:
    // Reads a catalogue file's text; raises on a malformed line, naming the file and line.
    static std::shared_ptr<const TSpBusCatalogue> Parse(std::string_view text, const std::string& fileName);
    // The compiled-in catalogue named by a model's type string, read at the first call; raises when
    // there is none.
    static std::shared_ptr<const TSpBusCatalogue> ForModel(const std::string& typeString);

    // First match, or null.
    const TSpBusParam* FindParam(int param) const;
    const TSpBusParam* FindSubParam(int param, int index) const;
    std::vector<TSpBusListItem> GetParamsList(TSpChannelType type) const;
    std::vector<TSpBusListItem> GetSubParamsList(int param) const;
    const std::vector<TSpChannelKind>& GetChannelsList() const { return FChannels; }
    int GetChannelsCount(TSpChannelType type) const;

    const std::vector<TSpBusParam>& GetParams() const { return FParams; }
    const std::vector<TSpBusParam>& GetSubParams() const { return FSubParams; }

private:
    std::vector<TSpChannelKind> FChannels;
    std::vector<TSpBusParam> FParams;     // whole parameters in catalogue order
    std::vector<TSpBusParam> FSubParams;  // array elements in catalogue order
    friend class TSpBusCatalogueReader;
};

}  // namespace orvik
