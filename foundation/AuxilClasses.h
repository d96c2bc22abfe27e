#pragma once
// GUID identities and the base of everything identified by one (channels, MQTT brokers, remote
// server connections).
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvik {

struct TGuid {
    std::array<std::uint8_t, 16> Bytes{};  // Data1..Data3 little-endian as Windows lays them out

    static TGuid Create();  // from the OS generator
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
    std::string ToString() const;
    // Accepts the braced or bare form in any case; false on anything else.
    static bool TryParse(std::string_view text, TGuid& out);
    bool IsNull() const;
    auto operator<=>(const TGuid&) const = default;
};

class TUniqueObject {
public:
    TUniqueObject();
    virtual ~TUniqueObject() = default;

    const TGuid& GetUniqueNumber() const { return FUniqueNumber; }
    void SetUniqueNumber(const TGuid& value) { FUniqueNumber = value; }

    // A new, empty object of the same concrete class.
    virtual std::unique_ptr<TUniqueObject> CreateUnique() const = 0;
    // Copies the identity; descendants extend it (and raise on a source of the wrong class).
    virtual void Assign(const TUniqueObject& source);
    // A clone for editing keeps the identity; a copy that becomes a second object gets a new one.
    std::unique_ptr<TUniqueObject> CloneSelf(bool newUniqueNumber) const;

protected:
    TUniqueObject(const TUniqueObject&) = default;
    TUniqueObject& operator=(const TUniqueObject&) = default;

private:
    TGuid FUniqueNumber;
};

}  // namespace orvik

template <>
struct std::hash<orvik::TGuid> {
    std::size_t operator()(const orvik::TGuid& g) const noexcept {
        std::size_t h = 1469598103934665603ULL;
        for (auto b : g.Bytes) h = (h ^ b) * 1099511628211ULL;
        return h;
    }
};
