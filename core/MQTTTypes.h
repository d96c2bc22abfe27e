#pragma once
// MQTT enumerations the tag settings use (the broker link fills in the rest).
#include <atomic>
#include <cstdint>

namespace orvik {

enum class TMQTTNamingRule : std::uint8_t { mqttNameManual = 0, mqttNameFull = 1, mqttNameHash = 2 };
enum class TStringType : std::uint8_t { stASCII = 0, stUnicode = 1, stUTF8 = 2 };
enum class TMQTTDataFormat : std::uint8_t { mqttdfNone = 0, mqttdfLSB = 1, mqttdfMSB = 2 };

// A tag's publication state that the broker link writes under its own lock and the tag's updating
// threads read without it: one word, read and written whole, copied and compared as its value.
template <typename T>
class TMQTTRunState {
public:
    TMQTTRunState() : FValue(T()) {}
    explicit TMQTTRunState(T value) : FValue(value) {}
    TMQTTRunState(const TMQTTRunState& other) : FValue(other.Get()) {}
    TMQTTRunState& operator=(const TMQTTRunState& other) {
        FValue.store(other.Get(), std::memory_order_relaxed);
        return *this;
    }
    TMQTTRunState& operator=(T value) {
        FValue.store(value, std::memory_order_relaxed);
        return *this;
    }
    T Get() const { return FValue.load(std::memory_order_relaxed); }
    T Exchange(T value) { return FValue.exchange(value, std::memory_order_acq_rel); }
    operator T() const { return Get(); }  // read as the plain field it stands for
    friend bool operator==(const TMQTTRunState& a, const TMQTTRunState& b) { return a.Get() == b.Get(); }

private:
    std::atomic<T> FValue;
};

}  // namespace orvik
