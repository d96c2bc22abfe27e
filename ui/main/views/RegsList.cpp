/*
 * Decides what a list in the main window holds and how wide its columns are, apart from any
 * widget. PlanColumns picks the columns for a mode, FitColumnWidths turns their measured sizes
 * into widths, and CellText reads one cell. Results hold pointers to columns and devices that
 * belong to the settings and the configuration, so they must not outlive those.
 */
#include "ui/main/views/RegsList.h"

#include <algorithm>

#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"

namespace orvik {

std::vector<TDeviceColumn*> PlanColumns(const TDeviceColumnsList& list, bool running,
                                        bool lockedAndProtected) {
    std::vector<TDeviceColumn*> plan;
    for (int i = 0; i < list.GetCount(); ++i) {
        TDeviceColumn* column = list.GetItem(i);
        // A column whose mode is neither edit nor run passes both tests and shows in either mode.
        if (running && column->ViewMode == dcvmEdit) continue;
        if (!running && column->ViewMode == dcvmRun) continue;
        if (!column->Visible) continue;
        if (lockedAndProtected && column->ConfigProtected) continue;
        plan.push_back(column);
    }
    return plan;
}

namespace {
constexpr const char* FreeTextProperty = "Description";
}  // namespace

// Two passes: first each column's own width, then the spare room. Widths come back in the order of
// the input. With room 500, a plain column of 70 and a free-text one of 150 use 220, so the second
// gets the other 280 and becomes 430.
std::vector<int> FitColumnWidths(const std::vector<TColumnFit>& columns, int room) {
    std::vector<int> widths;
    widths.reserve(columns.size());
    int used = 0;
    for (const TColumnFit& column : columns) {
        int width = column.Width;
        // Equality with the default is the only sign that nobody chose the width, so a user's
        // width that happens to equal it is fitted too.
        if (column.Width == column.Default) {
            width = std::max(column.Default, column.Content);
            // The free-text column's present width holds the room it was given: it may give that back.
            if (!column.FreeText) width = std::max(width, column.Shown);
        }
        widths.push_back(width);
        used += width;
    }
    const auto freeText = std::find_if(columns.begin(), columns.end(),
                                       [](const TColumnFit& column) { return column.FreeText; });
    // When the columns already fill or exceed the room, nothing is shrunk and their sum may be
    // wider than the room.
    if (freeText != columns.end() && used < room)
        widths[static_cast<std::size_t>(freeText - columns.begin())] += room - used;
    return widths;
}

int DefaultColumnWidth(const std::string& section, const std::string& propertyName) {
    // Built once: the defaults never change while the program runs.
    static const TAppViewSettings defaults;
    for (int i = 0; i < defaults.GetCount(); ++i) {
        const TDeviceColumnsList* list = defaults.GetList(i);
        if (list->GetSection() != section) continue;
        for (int c = 0; c < list->GetCount(); ++c)
            if (list->GetItem(c)->PropertyName == propertyName) return list->GetItem(c)->Width;
    }
    return 0;
}

bool IsFreeTextColumn(const TDeviceColumn& column) {
    return column.PropertyName == FreeTextProperty;
}

std::optional<std::string> CellText(TTag* tag, const TDeviceColumn& column) {
    if (!tag || !column.Visible) return std::nullopt;
    return tag->GetPropertyText(column.PropertyName);
}

std::optional<std::string> CellText(TDevice* device, const TDeviceColumn& column) {
    if (!device || !column.Visible) return std::nullopt;
    return device->GetPropertyText(column.PropertyName);
}

std::vector<TDevice*> DevicesToShow(const std::string& groupFullName) {
    std::vector<TDevice*> shown;
    TConfiguration* config = Configuration();
    // Without a configuration the list is simply empty, so callers need no check of their own.
    if (!config) return shown;
    TDevicesList found(false);
    config->GetDevices().GetDevicesByGroupName(groupFullName, found);
    for (TDevice* device : found) shown.push_back(device);
    return shown;
}

}  // namespace orvik
