#pragma once
// Heat meters whose network number is a full 32-bit value: the number saved as the device's "id"
// attribute and the device that loads it back.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/XmlUnit.h"

namespace orvik::test {

template <class TMeter>
struct TIdRoundTrip {
    std::string Written;
    std::unique_ptr<TMeter> Loaded;
};

template <class TMeter>
TIdRoundTrip<TMeter> RoundTripId(std::uint32_t id) {
    TMeter device;
    device.Init();
    device.FID = id;
    TXmlDocument doc;
    TXmlNode element = doc.append_child("device");
    device.SaveSettings(*CreateXmlNode(element));
    TIdRoundTrip<TMeter> result{element.attribute("id").value(), std::make_unique<TMeter>()};
    result.Loaded->Init();
    result.Loaded->LoadSettings(element);
    return result;
}

}  // namespace orvik::test
