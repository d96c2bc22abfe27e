#pragma once
// The registries that find a settings form by device type: the device, tag and group forms each keep
// one, filled once at start-up (RegisterUi) before any window exists and only read afterwards, on the
// main thread. A creator is a function object of the form's kind; the registry knows nothing of
// widgets, so it lives with the logic.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/DeviceTypes.h"
#include "foundation/Exceptions.h"

namespace orvik {

namespace FormRegistryTexts {
inline constexpr const char* Duplicate = "Форма для типа устройства %s уже зарегистрирована";
inline constexpr const char* EmptyCreator = "Пустая функция создания формы для типа устройства %s";
}  // namespace FormRegistryTexts

// How an error names a type: its type string and its number ("modbus (1)"), or the number alone.
std::string DeviceTypeForMessage(TDeviceType type);

template <class TCreator>
class TFormRegistry {
public:
    TFormRegistry() = default;
    // A registry that starts with one entry (a fallback the unit always has).
    TFormRegistry(TDeviceType type, TCreator creator) { Add(type, std::move(creator)); }

    // A type is served by one form: a second registration raises, naming the type, and so does an
    // empty creator.
    void Add(TDeviceType type, TCreator creator) {
        if (!creator) throw Exception::Fmt(FormRegistryTexts::EmptyCreator, DeviceTypeForMessage(type));
        if (!FCreators.emplace(type, std::move(creator)).second)
            throw Exception::Fmt(FormRegistryTexts::Duplicate, DeviceTypeForMessage(type));
    }
    // Puts creator in place of the type's entry and gives back the one it replaced (empty: none); an
    // empty creator removes the entry. Tests use it through TScopedFormCreator.
    TCreator Replace(TDeviceType type, TCreator creator) {
        TCreator previous;
        if (auto found = FCreators.find(type); found != FCreators.end()) {
            previous = std::move(found->second);
            FCreators.erase(found);
        }
        if (creator) FCreators.emplace(type, std::move(creator));
        return previous;
    }
    // The type's creator; null when none is registered.
    const TCreator* Find(TDeviceType type) const {
        const auto found = FCreators.find(type);
        return found == FCreators.end() ? nullptr : &found->second;
    }
    // Every type that has a form, in the order of the enumeration.
    std::vector<TDeviceType> Types() const {
        std::vector<TDeviceType> types;
        types.reserve(FCreators.size());
        for (const auto& entry : FCreators) types.push_back(entry.first);
        return types;
    }

private:
    std::map<TDeviceType, TCreator> FCreators;
};

// A registration for one scope: the type's previous entry (or none) is back when the scope ends.
template <class TCreator>
class TScopedFormCreator {
public:
    TScopedFormCreator(TFormRegistry<TCreator>& registry, TDeviceType type, TCreator creator)
        : FRegistry(registry), FType(type), FPrevious(registry.Replace(type, std::move(creator))) {}
    ~TScopedFormCreator() { FRegistry.Replace(FType, std::move(FPrevious)); }
    TScopedFormCreator(const TScopedFormCreator&) = delete;
    TScopedFormCreator& operator=(const TScopedFormCreator&) = delete;

private:
    TFormRegistry<TCreator>& FRegistry;
    TDeviceType FType;
    TCreator FPrevious;
};

}  // namespace orvik
