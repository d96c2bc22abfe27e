#pragma once
// The configuration's devices in their order, and the temporary device lists handed to the user
// interface. Starts and stops the devices of a run with the Modbus task pool around them, builds
// the run's global tag list and answers the look-ups and counts others need.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/DevicesUnit.h"
#include "foundation/ListUnit.h"

namespace orvik {

class TDeviceGroup;

inline constexpr const char* DeviceFreeNamePrefix = "Устройство №";

class TDevicesList {
public:
    explicit TDevicesList(bool ownsObjects = true) : FDevices(ownsObjects) {}
    TDevicesList(const TDevicesList&) = delete;
    TDevicesList& operator=(const TDevicesList&) = delete;

    // An owning list takes the device over.
    std::size_t Add(TDevice* device) { return FDevices.Add(device); }
    std::size_t Add(std::unique_ptr<TDevice> device) { return Add(device.release()); }
    void Delete(std::size_t index) { FDevices.Delete(index); }
    void Remove(TDevice* device) { FDevices.Remove(device); }
    // Takes the device out without freeing it.
    TDevice* Extract(TDevice* device) { return FDevices.Extract(device); }
    void Exchange(std::size_t a, std::size_t b) { FDevices.Exchange(a, b); }
    void Move(std::size_t from, std::size_t to) { FDevices.Move(from, to); }
    void Clear() { FDevices.Clear(); }
    std::size_t GetCount() const { return FDevices.GetCount(); }
    TDevice* GetDevice(std::size_t index) const { return FDevices.GetItem(index); }
    long IndexOf(const TDevice* device) const { return FDevices.IndexOf(device); }
    bool GetOwnsObjects() const { return FDevices.GetOwnObjects(); }
    auto begin() const { return FDevices.begin(); }
    auto end() const { return FDevices.end(); }

    // Exact (case-sensitive) full name; -1 when none.
    long FindDeviceByFullName(const std::string& name) const;
    TDevice* GetDeviceByTag(const TTag* tag) const;
    std::unique_ptr<TDevicesList> GetDevicesByDeviceType(TDeviceType deviceType) const;
    // The devices to show for a device folder of the configuration ("" is the top).
    void GetDevicesByGroupName(const std::string& groupName, TDevicesList& list) const;
    // "Устройство №n" for the least n whose full name (under owner, when given) no device bears.
    std::string GetFreeName(const TDeviceGroup* owner) const;

    // Run start: the Modbus task pool, then every device in list order. Stop: every device, then
    // the pool, once; a second Stop does not touch the pool again.
    void Start(bool manual);
    void Stop();

    void UpdateGlobalTagsList();
    // With stopCheck (the load's rebuild) a stop asked for meanwhile ends it (raises).
    void UpdateTagsNames(bool stopCheck = false);
    void UpdateMQTTTopicNames();
    void AssignChannels();

    std::size_t GetAllTagsCount() const;
    std::size_t GetDATagsCount() const { return GetAllTagsCount(); }
    std::size_t GetMQTTTagsCount() const;
    std::size_t GetOPCDATagsCount() const;
    std::size_t GetUnhiddenDevicesCount() const;
    std::size_t GetUserTagsCount() const;

private:
    TObjList<TDevice> FDevices;
    bool FPoolCreated = false;
};

}  // namespace orvik
