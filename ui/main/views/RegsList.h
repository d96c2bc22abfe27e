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

// One shown column as the list lays it out.
struct TColumnFit {
    int Width = 0;          // in the settings
    int Default = 0;        // what a fresh settings object gives it; a width equal to it nobody chose
    int Content = 0;        // what its caption and the cells on screen need
    int Shown = 0;          // what it has now (0 for a list just filled)
    bool FreeText = false;  // the column of free text, which takes the room the others leave
};

// The widths to show. A width the user chose stays as it is. A default one is at least as wide as the
// caption and cells need (the defaults were set for a narrower font) and never narrows while the list
// stays, so changing values do not make it jump. The first free-text column then fills the room the
// others leave.
std::vector<int> FitColumnWidths(const std::vector<TColumnFit>& columns, int room);

// The default width of the column of that property in the list of that section; 0 for none.
int DefaultColumnWidth(const std::string& section, const std::string& propertyName);

// The column of free text: the description.
bool IsFreeTextColumn(const TDeviceColumn& column);

// A row of the list: a tag or a device; its cell for a column (none: the property is unreadable,
// the cell stays empty in its own column).
std::optional<std::string> CellText(TTag* tag, const TDeviceColumn& column);
std::optional<std::string> CellText(TDevice* device, const TDeviceColumn& column);

// The devices a list shows for a device group (its devices and those of every group below it), or
// for no group: the devices outside any group, then the grouped ones.
std::vector<TDevice*> DevicesToShow(const std::string& groupFullName);

}  // namespace orvik
