#pragma once
// What the SPbus model tests share: the catalogue's groups in order, element indexes, and a run of
// one model device with one tag on the simulator's line.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drivers/heat/SPbusDevice.h"
#include "tests/support/SerialDeviceRun.h"

namespace orvik::test {

struct TGroupCount {
    TSpChannelType kind;
    int params, elements;
    bool operator==(const TGroupCount&) const = default;
};

// The catalogue's groups as they follow one another, each with its parameters and elements.
inline std::vector<TGroupCount> GroupsInOrder(const TSpBusCatalogue& catalogue) {
    std::vector<TGroupCount> groups;
    for (const TSpBusParam& p : catalogue.GetParams()) {
        if (groups.empty() || groups.back().kind != p.ChannelType) groups.push_back({p.ChannelType, 0, 0});
        ++groups.back().params;
    }
    for (TGroupCount& group : groups)
        for (const TSpBusParam& e : catalogue.GetSubParams())
            if (e.ChannelType == group.kind) ++group.elements;
    return groups;
}

inline std::vector<int> Indexes(const TSpBusCatalogue& catalogue, int param) {
    std::vector<int> indexes;
    for (const auto& [text, entry] : catalogue.GetSubParamsList(param)) indexes.push_back(entry->ParamIndex);
    return indexes;
}

// A model device on the SPbus simulator's line, its tags bound to catalogue entries.
class TSpBusModelRun : public TSerialDeviceRun {
public:
    explicit TSpBusModelRun(std::string deviceName) : FDeviceName(std::move(deviceName)) {}

    struct TTagSpec {
        const char* name;
        int channel, param, index;
    };
    template <typename TDev>
    TSpBusDevice& StartOn(const std::string& path, const TTagSpec& row) {
        return StartDevice<TDev>(path, "Канал SPbus", FDeviceName, [&](TDev& device) {
            device.FSelfID = -1;
            auto group = std::make_unique<TGroup>(true);
            group->SetName("G");
            TGroup* g = group.get();
            device.GetGroups().Add(group.release());
            auto tag = std::make_unique<TSpBusParamTag>();
            tag->SetName(row.name);
            tag->FChannel = row.channel;
            tag->FParam = row.param;
            tag->FParamIndex = row.index;
            tag->SetPeriod(0, 200);
            ASSERT_TRUE(device.BindTag(*tag));
            tag->SetVarType(row.index == -1 ? device.FindParam(row.param)->vType
                                            : device.FindSubParam(row.param, row.index)->vType);
            tag->SetGroup(g);
            device.AddTag(tag.release());
        });
    }

protected:
    void TearDown() override {
        Processing.reset();
        if (Channel) Channel->Stop();
        TSerialDeviceRun::TearDown();
    }
    // The bytes received on the line, in the traffic log's hex form.
    std::string Received(const std::string& path) {
        std::string bytes;
        for (const auto& line : Log.Find(path + ";REC;")) {
            const std::size_t at = line.Text.find(';', path.size() + 5);
            if (at == std::string::npos) continue;
            bytes += (bytes.empty() ? "" : " ") + line.Text.substr(at + 1);
        }
        return bytes;
    }

private:
    std::string FDeviceName;
};

}  // namespace orvik::test
