#pragma once
// The list half of the main window, with no Qt: which columns a list shows in a mode, and a cell's
// text read by its column's property name.
#include <optional>
#include <string>
#include <vector>

#include "ui/main/window/ViewSettings.h"

namespace orvik {

class TDevice;
class TTag;

// The columns of a list in display order: visible ones for the mode (run or edit), without the
// protected ones while the configuration is locked and view-protected.
std::vector<TDeviceColumn*> PlanColumns(const TDeviceColumnsList& list, bool running,
                                        bool lockedAndProtected);

// A row of the list: a tag or a device; its cell for a column (none: the property is unreadable,
// the cell stays empty in its own column).
std::optional<std::string> CellText(TTag* tag, const TDeviceColumn& column);
std::optional<std::string> CellText(TDevice* device, const TDeviceColumn& column);

// The devices a list shows for a device group (its devices and those of every group below it), or
// for no group: the devices outside any group, then the grouped ones.
std::vector<TDevice*> DevicesToShow(const std::string& groupFullName);

}  // namespace orvik
