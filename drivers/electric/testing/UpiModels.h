#pragma once
// A USPD model as a read leaves it, for window tests and pictures: two "Меркурий 230" meters numbered
// 1 and 2 (serials meterSerialBase + number unless the base is 0), each with the groups "Текущие
// значения" and "Энергия от сброса" of three channels, a channel named its group's name, then
// channelJoin, then its number.
#include <cstdint>
#include <memory>
#include <string>

#include "drivers/electric/UPIDeviceUnit.h"

namespace orvik::test {

inline std::unique_ptr<TUpiUspd> MakeTwoMeterUspd(std::uint32_t serial, const std::string& channelJoin,
                                                  std::uint32_t meterSerialBase = 0) {
    auto uspd = std::make_unique<TUpiUspd>();
    uspd->Serial = serial;
    for (std::uint16_t number : {1, 2}) {
        auto counter = std::make_unique<TUpiCounterUnit>();
        counter->Name = "Меркурий 230";
        counter->Number = number;
        if (meterSerialBase != 0) counter->Serial = meterSerialBase + number;
        TUpiCounterUnit* meter = uspd->AddCounter(std::move(counter));
        for (const char* name : {"Текущие значения", "Энергия от сброса"}) {
            auto group = std::make_unique<TUpiGroup>(meter);
            group->Name = name;
            TUpiGroup* in = meter->AddGroup(std::move(group));
            for (std::uint16_t channel : {1, 2, 3}) {
                auto c = std::make_unique<TUpiChannel>(in);
                c->Name = std::string(name) + channelJoin + std::to_string(channel);
                c->Number = channel;
                in->AddChannel(std::move(c));
            }
        }
    }
    return uspd;
}

}  // namespace orvik::test
