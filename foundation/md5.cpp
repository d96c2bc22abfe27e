/*
 * Computes MD5 digests of buffers, strings and streams. The context carries the running state, the
 * byte count and the unfinished 64-byte block from one call to the next, so input may arrive in
 * pieces of any size. MD5Init must come first, then any number of MD5Update calls, then MD5Final,
 * which pads the data and gives the digest. The one-shot functions wrap that sequence, and
 * MD5String first turns its UTF-8 text into UTF-16LE bytes.
 */
#include "foundation/md5.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/Exceptions.h"

namespace orvik {
namespace {

constexpr const char* InvalidUtf8Text = "MD5String: invalid UTF-8 text";

// Rotates left; n must lie in 1 to 31, since a shift by 32 is undefined. The table below keeps to
// 4 to 23. Example: 0x80000001 rotated by 4 gives 0x00000018.
constexpr std::uint32_t Rol(std::uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// Per-round shift amounts and the sine table of RFC 1321.
constexpr unsigned kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// UTF-8 to UTF-16LE bytes; strict, since a digest of a guessed text would be a wrong digest.
std::vector<std::uint8_t> Utf8ToUtf16Le(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Two output bytes per input byte is the upper bound, reached by ASCII; longer sequences need
    // fewer.
    out.reserve(text.size() * 2);
    auto put = [&out](std::uint32_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    const auto bad = [] { return EConvertError(InvalidUtf8Text); };
    for (std::size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len;
        std::uint32_t cp;
        // The lead byte fixes the length. Stray continuation bytes (0x80 to 0xBF), 0xC0 and 0xC1,
        // which could only start overlong forms, and 0xF5 upwards fall through to the error.
        if (b0 < 0x80) {
            len = 1;
            cp = b0;
        } else if (b0 >= 0xC2 && b0 < 0xE0) {
            len = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 < 0xF0) {
            len = 3;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 < 0xF5) {
            len = 4;
            cp = b0 & 0x07;
        } else
            throw bad();
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > text.size()) throw bad();
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) throw bad();
            cp = (cp << 6) | (b & 0x3F);
        }
        // Refuses overlong forms, values above 0x10FFFF and lone surrogates. Two-byte forms need
        // no check, as a lead of 0xC2 or more already gives at least 0x80.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            throw bad();
        if (cp >= 0x10000) {
            // Splits into a surrogate pair. U+1F600 becomes 0xF600, whose upper bits 0x3D give
            // 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    return out;
}

}  // namespace

void MD5Init(TMD5Context& context) {
    // Not optional: a default-built context has zeros here and would yield a different digest.
    context.State = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    context.Count = 0;
    context.Buffer.fill(0);
}

void MD5Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* block) {
    std::uint32_t x[16];
    // Words are put together byte by byte, low byte first, so the result depends on neither the
    // host's byte order nor the block's alignment.
    for (int i = 0; i < 16; ++i)
        x[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8 |
               std::uint32_t(block[4 * i + 2]) << 16 | std::uint32_t(block[4 * i + 3]) << 24;
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        std::uint32_t f;
        unsigned g;
        // Each group of 16 steps has its own mixing function and visits all 16 words once in its
        // own order; the second group starts with words 1, 6 and 11.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The four values shift round by one place. The old d is saved because it becomes a, but a
        // itself is overwritten last, as the sum still needs it.
        const std::uint32_t t = d;
        d = c;
        c = b;
        b = b + Rol(a + f + kSine[i] + x[g], kShift[i]);
        a = t;
    }
    // The block's result is added to the state it started from, modulo 2^32, which chains the
    // blocks together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Update(TMD5Context& context, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Bytes waiting in the buffer, taken from the count before it grows; reading it afterwards
    // would give the wrong offset.
    std::size_t used = static_cast<std::size_t>(context.Count % 64);
    context.Count += size;
    if (used != 0) {
        // Tops up a waiting block first. With 60 bytes waiting and 100 coming, 4 complete the
        // block, 64 are hashed straight from the input and 32 are kept.
        const std::size_t take = std::min(size, 64 - used);
        std::memcpy(context.Buffer.data() + used, p, take);
        used += take;
        p += take;
        size -= take;
        if (used < 64) return;
        MD5Transform(context.State, context.Buffer.data());
    }
    for (; size >= 64; p += 64, size -= 64) MD5Transform(context.State, p);
    // The buffer is empty by now, so the rest goes to its start. The check also keeps memcpy from
    // getting the null pointer an empty vector may return.
    if (size != 0) std::memcpy(context.Buffer.data(), p, size);
}

TMD5Digest MD5Final(TMD5Context& context) {
    // Taken before padding, because the MD5Update call below raises Count as well.
    const std::uint64_t bits = context.Count * 8;
    std::uint8_t pad[72] = {0x80};
    const std::size_t used = static_cast<std::size_t>(context.Count % 64);
    // Pads up to 56 bytes within a block, leaving 8 for the length: 55 used bytes need 1, while 56
    // need 64. That maximum plus the length fills pad's 72 bytes exactly.
    const std::size_t padLen = used < 56 ? 56 - used : 120 - used;
    for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    MD5Update(context, pad, padLen + 8);
    TMD5Digest digest;
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            digest[4 * i + k] = static_cast<std::uint8_t>(context.State[i] >> (8 * k));
    // Also clears the starting state, so the context needs MD5Init before it is used again.
    context = TMD5Context{};
    return digest;
}

TMD5Digest MD5Buffer(const void* data, std::size_t size) {
    TMD5Context context;
    MD5Init(context);
    MD5Update(context, data, size);
    return MD5Final(context);
}

TMD5Digest MD5Buffer(std::span<const std::uint8_t> data) {
    return MD5Buffer(data.data(), data.size());
}

TMD5Digest MD5String(std::string_view text) {
    // The digest therefore differs from MD5AnsiString even for ASCII: "a" is hashed as the bytes
    // 61 00.
    const std::vector<std::uint8_t> utf16 = Utf8ToUtf16Le(text);
    return MD5Buffer(utf16.data(), utf16.size());
}

TMD5Digest MD5AnsiString(std::string_view text) {
    return MD5Buffer(text.data(), text.size());
}

TMD5Digest MD5Stream(std::istream& stream) {
    // tellg gives -1 on a failed stream, so the flags, perhaps left by an earlier read to the end,
    // are cleared first.
    stream.clear();
    const std::istream::pos_type saved = stream.tellg();
    stream.seekg(0, std::ios::beg);
    TMD5Context context;
    MD5Init(context);
    char chunk[4096];
    while (stream) {
        stream.read(chunk, sizeof chunk);
        // The last, short read sets the fail flag but still delivers bytes, so the count decides:
        // 5000 bytes come as 4096 and then 904.
        const std::streamsize n = stream.gcount();
        if (n <= 0) break;
        MD5Update(context, chunk, static_cast<std::size_t>(n));
    }
    // Reading to the end left the fail flag set, and seekg would do nothing until it is cleared.
    stream.clear();
    if (saved != std::istream::pos_type(-1)) stream.seekg(saved);
    return MD5Final(context);
}

std::string MD5DigestToStr(const TMD5Digest& digest) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(32);
    for (const std::uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

bool MD5DigestCompare(const TMD5Digest& a, const TMD5Digest& b) {
    return a == b;
}

}  // namespace orvik
