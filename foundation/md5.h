#pragma once
// MD5 digest (RFC 1321): the integrity prefix of enciphered configurations and password fields.
#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <string_view>

namespace orvik {

using TMD5Digest = std::array<std::uint8_t, 16>;

struct TMD5Context {
    std::array<std::uint32_t, 4> State{};
    std::uint64_t Count = 0;  // bytes hashed so far
    std::array<std::uint8_t, 64> Buffer{};
};

void MD5Init(TMD5Context& context);
void MD5Update(TMD5Context& context, const void* data, std::size_t size);
TMD5Digest MD5Final(TMD5Context& context);  // the context is wiped afterwards
void MD5Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* block);  // one 64-byte block

TMD5Digest MD5Buffer(const void* data, std::size_t size);
TMD5Digest MD5Buffer(std::span<const std::uint8_t> data);
// Of the text's UTF-16LE bytes (the text itself is UTF-8); raises EConvertError on invalid UTF-8.
TMD5Digest MD5String(std::string_view text);
// Of the string's bytes as they are.
TMD5Digest MD5AnsiString(std::string_view text);
// Of the stream's whole content from its start, read in chunks of 4096 bytes; the stream's read
// position is restored afterwards.
TMD5Digest MD5Stream(std::istream& stream);

std::string MD5DigestToStr(const TMD5Digest& digest);  // 32 upper-case hex digits
bool MD5DigestCompare(const TMD5Digest& a, const TMD5Digest& b);

}  // namespace orvik
