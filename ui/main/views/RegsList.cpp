#include "ui/main/views/RegsList.h"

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
        if (running && column->ViewMode == dcvmEdit) continue;
        if (!running && column->ViewMode == dcvmRun) continue;
        if (!column->Visible) continue;
        if (lockedAndProtected && column->ConfigProtected) continue;
        plan.push_back(column);
    }
    return plan;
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
    if (!config) return shown;
    TDevicesList found(false);
    config->GetDevices().GetDevicesByGroupName(groupFullName, found);
    for (TDevice* device : found) shown.push_back(device);
    return shown;
}

}  // namespace orvik
