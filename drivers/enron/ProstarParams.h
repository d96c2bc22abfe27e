#pragma once
// The PR6100 parameter table: every register the user can bind a tag to, with its name, title and
// group, in the order the parameter lists show them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/Variants.h"

namespace orvik {

struct TProstarParam {
    std::uint16_t Addr;
    bool ReadOnly;
    const char* Name;
    const char* Description;
    TVarType vType;
    const char* GroupName;
};

std::span<const TProstarParam> ProstarParams();
// The first entry at that register, or null.
const TProstarParam* FindProstarParam(std::uint16_t address);
// Group names in order of first appearance.
const std::vector<std::string>& ProstarGroups();

}  // namespace orvik
