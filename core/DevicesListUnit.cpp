/*
 * Walks FDevices from front to back to answer look-ups and counts, and hands a run's start, stop
 * and name updates on to the devices one at a time. FPoolCreated carries over from Start to Stop,
 * so the pool is freed once for each time it was made. A stop request breaks off Start, and
 * UpdateTagsNames when asked to check, by an exception that leaves the devices already handled as
 * they are.
 */
#include "core/DevicesListUnit.h"

#include <algorithm>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/TasksPoolHooks.h"

namespace orvik {

long TDevicesList::FindDeviceByFullName(const std::string& name) const {
    for (std::size_t i = 0; i < FDevices.GetCount(); ++i)
        if (FDevices.GetItem(i)->GetFullName() == name) return static_cast<long>(i);
    return -1;
}

TDevice* TDevicesList::GetDeviceByTag(const TTag* tag) const {
    for (TDevice* device : FDevices)
        if (device->GetTags().IndexOfObject(tag) >= 0) return device;
    return nullptr;
}

std::unique_ptr<TDevicesList> TDevicesList::GetDevicesByDeviceType(TDeviceType deviceType) const {
    // The list does not own its devices: freeing it leaves them alone, and its pointers last only
    // as long as the devices do.
    auto list = std::make_unique<TDevicesList>(false);
    for (TDevice* device : FDevices)
        if (device->GetDeviceType() == deviceType) list->Add(device);
    return list;
}

void TDevicesList::GetDevicesByGroupName(const std::string& groupName, TDevicesList& list) const {
    list.Clear();
    TConfiguration* config = Configuration();
    std::vector<TGroup*> folders;
    if (config) {
        TGroupList& groups = config->GetGroupsList();
        if (TGroup* folder = groups.FindGroup(groupName)) {
            folders.push_back(folder);
            groups.GetGroupChilds(folder, folders);
        } else {
            // An unknown name, like the empty one, selects all folders; only the empty name also
            // brings in the devices that have no folder.
            groups.GetGroupChilds(nullptr, folders);
        }
    }
    if (folders.empty()) {
        for (TDevice* device : FDevices)
            if (!device->GetHidden()) list.Add(device);
        return;
    }
    if (groupName.empty())
        for (TDevice* device : FDevices)
            if (!device->GetOwner() && !device->GetHidden()) list.Add(device);
    for (const TGroup* folder : folders) {
        // The folders set the outer order and the device list the inner one, so D3 of F.G follows
        // D2 of F even when D3 was added first.
        const std::string fullName = folder->GetFullName();
        for (TDevice* device : FDevices)
            if (device->GetOwner() && device->GetOwner()->GetFullName() == fullName) list.Add(device);
    }
}

std::string TDevicesList::GetFreeName(const TDeviceGroup* owner) const {
    const std::string prefix = owner ? owner->GetFullName() + "." : std::string();
    // Ends at the first gap: with numbers 1 and 3 taken, 1 is found, 2 is not, and 2 is returned.
    // The prefix serves the comparison only and is not part of the result.
    for (int n = 1;; ++n) {
        const std::string candidate = DeviceFreeNamePrefix + std::to_string(n);
        if (FindDeviceByFullName(prefix + candidate) < 0) return candidate;
    }
}

void TDevicesList::Start(bool manual) {
    const TTasksPoolHooks& hooks = TasksPoolHooks();
    if (!FPoolCreated && hooks.CreatePool) hooks.CreatePool();
    // Set before the devices start, so that a Stop after a start broken off halfway still frees
    // the pool.
    FPoolCreated = true;
    for (TDevice* device : FDevices) {
        CheckStopRequested();
        device->Start(manual);
    }
}

void TDevicesList::Stop() {
    for (TDevice* device : FDevices) device->Stop();
    if (!FPoolCreated) return;
    FPoolCreated = false;
    const TTasksPoolHooks& hooks = TasksPoolHooks();
    if (hooks.FreePool) hooks.FreePool();
}

void TDevicesList::UpdateGlobalTagsList() {
    auto& env = DeviceEnvironment();
    // Emptied once here, because each device below only appends its tags.
    if (TTagsList* global = env.GlobalTagsList ? env.GlobalTagsList() : nullptr) global->Clear();
    for (TDevice* device : FDevices) device->UpdateGlobalTagsList();
}

void TDevicesList::UpdateTagsNames(bool stopCheck) {
    for (TDevice* device : FDevices) {
        if (stopCheck) CheckStopRequested();
        device->UpdateTagsNames(stopCheck);
    }
}

void TDevicesList::UpdateMQTTTopicNames() {
    for (TDevice* device : FDevices) device->UpdateMQTTTopicNames();
}

void TDevicesList::AssignChannels() {
    for (TDevice* device : FDevices) device->AssignChannels();
}

std::size_t TDevicesList::GetAllTagsCount() const {
    std::size_t n = 0;
    for (TDevice* device : FDevices) n += device->GetAllTagsCount();
    return n;
}

std::size_t TDevicesList::GetMQTTTagsCount() const {
    std::size_t n = 0;
    for (TDevice* device : FDevices) n += device->GetMQTTTagsCount();
    return n;
}

std::size_t TDevicesList::GetOPCDATagsCount() const {
    std::size_t n = 0;
    // A negative count is taken as 0; cast as it is, -1 would become a huge unsigned number and
    // spoil the sum.
    for (TDevice* device : FDevices) n += static_cast<std::size_t>(std::max(0, device->GetOPCDATagsCount()));
    return n;
}

std::size_t TDevicesList::GetUnhiddenDevicesCount() const {
    return static_cast<std::size_t>(
        std::count_if(FDevices.begin(), FDevices.end(), [](TDevice* d) { return !d->GetHidden(); }));
}

std::size_t TDevicesList::GetUserTagsCount() const {
    std::size_t n = 0;
    for (TDevice* device : FDevices)
        if (!device->GetHidden()) n += device->GetUserTagsCount();
    return n;
}

}  // namespace orvik
