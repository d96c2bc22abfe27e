#include "foundation/AuxilClasses.h"

#include <uuid/uuid.h>

#include <fmt/format.h>

#include "foundation/AuxilFunctions.h"

namespace orvik {

TGuid TGuid::Create() {
    uuid_t u;
    uuid_generate(u);
    TGuid g;
    // uuid_t is in network (big-endian) order; the first three fields are stored little-endian.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) g.Bytes[static_cast<size_t>(i)] = u[order[i]];
    return g;
}

std::string TGuid::ToString() const {
    const auto& b = Bytes;
    return fmt::format(
        "{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
        "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
        b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

bool TGuid::TryParse(std::string_view text, TGuid& out) {
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return false;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return false;
    std::array<std::uint8_t, 16> bigEndian{};
    size_t n = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            c = UpperAscii(c);
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bigEndian[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) out.Bytes[static_cast<size_t>(i)] = bigEndian[static_cast<size_t>(order[i])];
    return true;
}

bool TGuid::IsNull() const {
    for (auto b : Bytes)
        if (b) return false;
    return true;
}

TUniqueObject::TUniqueObject() : FUniqueNumber(TGuid::Create()) {}

void TUniqueObject::Assign(const TUniqueObject& source) {
    FUniqueNumber = source.FUniqueNumber;
}

std::unique_ptr<TUniqueObject> TUniqueObject::CloneSelf(bool newUniqueNumber) const {
    auto copy = CreateUnique();
    copy->Assign(*this);
    if (newUniqueNumber) copy->FUniqueNumber = TGuid::Create();
    return copy;
}

}  // namespace orvik
