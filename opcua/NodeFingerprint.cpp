/*
 * Fingerprints a text by pairing the standard library's string hash with a 64-bit FNV-1a hash of
 * its bytes.
 */
#include "opcua/NodeFingerprint.h"

#include <functional>

namespace orvik::nodelib {

TNameFingerprint NameFingerprint(const std::string& text) {
    std::uint64_t fnv = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : text) fnv = (fnv ^ c) * 0x100000001b3ull;
    return {static_cast<std::uint64_t>(std::hash<std::string>{}(text)), fnv};
}

}  // namespace orvik::nodelib
