#pragma once
// 128 bits of two unrelated hashes of a node's folder and name stand for the text in the duplicate
// check: a chance collision among even millions of nodes is beyond any practical likelihood.
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvik::nodelib {

struct TNameFingerprint {
    std::uint64_t First = 0, Second = 0;
    bool operator==(const TNameFingerprint&) const = default;
};

TNameFingerprint NameFingerprint(const std::string& text);

struct TNameFingerprintHash {
    std::size_t operator()(const TNameFingerprint& f) const { return static_cast<std::size_t>(f.First); }
};

}  // namespace orvik::nodelib
