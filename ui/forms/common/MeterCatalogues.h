#pragma once
// The catalogues of the meter drivers that keep their own parameter lists instead of the shared
// parameter base: the electricity meters (the Mercury 230 and the SET family, the Mercury 200 kinds,
// the CE303) and the heat meters (the VKT-7, the Pulsar over Modbus). Each item shows the
// parameter's short name, and a tag is found again by the parameter's full name it keeps.
#include <memory>

#include "ui/forms/common/Catalogue.h"

namespace orvik {

class TElectricCounter;
class TIEC61107Device;
class TMercury20x;
class TPulsarModbusCounter;
class TVKT7Device;

// A tag made for a whole group is named after the parameter's description, which tells one meter
// value from another better than the short name.
std::unique_ptr<ICatalogue> MakeElectricCounterCatalogue(TElectricCounter& device);
std::unique_ptr<ICatalogue> MakeMerc200Catalogue(TMercury20x& device);
std::unique_ptr<ICatalogue> MakeIEC61107Catalogue(TIEC61107Device& device);
// The binding records the tag in its parameter's tag list, which the tag leaves when bound again,
// released or freed.
std::unique_ptr<ICatalogue> MakeVKT7Catalogue(TVKT7Device& device);
std::unique_ptr<ICatalogue> MakePulsarModbusCatalogue(TPulsarModbusCounter& device);
// The meter adapter that serves the device's kind; none for another kind.
std::unique_ptr<ICatalogue> MakeMeterCatalogue(TDevice& device);

}  // namespace orvik
