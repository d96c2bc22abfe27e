/*
 * Checks the MD5 functions against known digests, against the system's md5sum and against each
 * other. The whole-buffer digest is the reference for the chunked and stream forms, and
 * hand-written UTF-16LE bytes are the reference for the string form.
 */
#include "foundation/md5.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "foundation/Exceptions.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

TEST(MD5, Rfc1321Suite) {
    struct Case {
        std::string text, digest;
    };
    // The lengths matter too: 62 characters leave no room for the length field, so the padding
    // spills into a second block, and 80 fill one block and leave 16 bytes.
    for (const auto& c : std::vector<Case>{
             {"", "D41D8CD98F00B204E9800998ECF8427E"},
             {"a", "0CC175B9C0F1B6A831C399E269772661"},
             {"abc", "900150983CD24FB0D6963F7D28E17F72"},
             {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
             {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
             {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
              "D174AB98D277D9F5A5611C2C9F419D9F"},
             {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
              "57EDF4A22BE3C955AC49DA2E2107B67A"},
         })
        EXPECT_EQ(MD5DigestToStr(MD5AnsiString(c.text)), c.digest) << c.text;
}

TEST(MD5, AgreesWithSystemTool) {
    int status = -1;
    // printf adds no line end, which would otherwise be hashed as a fourth byte.
    const std::string out = test::RunCommand("printf 'abc' | md5sum", &status);
    ASSERT_EQ(status, 0);
    std::string digest = MD5DigestToStr(MD5AnsiString("abc"));
    // md5sum prints lower-case digits. The cast to unsigned char is there because tolower is
    // undefined for negative values.
    for (auto& ch : digest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(out.substr(0, 32), digest);
}

TEST(MD5, ChunkedUpdatesAndStreamsGiveTheWholeDigest) {
    std::string data;
    for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7 + i / 13);
    const TMD5Digest whole = MD5Buffer(data.data(), data.size());
    // Chunks that start, fill and straddle the 64-byte block buffer.
    for (const std::size_t chunk : {1u, 55u, 63u, 64u, 65u, 4097u}) {
        TMD5Context context;
        MD5Init(context);
        // The last piece is cut to what remains: with 4097 the pieces are 4097, 4097 and 1806
        // bytes.
        for (std::size_t off = 0; off < data.size(); off += chunk)
            MD5Update(context, data.data() + off, std::min(chunk, data.size() - off));
        EXPECT_TRUE(MD5DigestCompare(MD5Final(context), whole)) << chunk;
    }
    // A stream is hashed from its start whatever its position, and the position is kept.
    std::istringstream stream(data);
    stream.seekg(1234);
    EXPECT_EQ(MD5Stream(stream), whole);
    EXPECT_EQ(stream.tellg(), std::istream::pos_type(1234));
    // An empty stream must give the digest of no bytes at all, the first one in the suite above.
    std::istringstream empty;
    EXPECT_EQ(MD5DigestToStr(MD5Stream(empty)), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(MD5, StringDigestIsOfUtf16Bytes) {
    // "aЯ😀": one ASCII letter, one Cyrillic letter, one character beyond the BMP (a surrogate pair).
    const std::string utf16("a\0\x2F\x04\x3D\xD8\x00\xDE", 8);
    // The expected bytes are 61 00, 2F 04, 3D D8 and 00 DE, each unit low byte first. Their length
    // is given explicitly because the zero bytes would otherwise end the string early.
    EXPECT_EQ(MD5String("a\xD0\xAF\xF0\x9F\x98\x80"), MD5Buffer(utf16.data(), utf16.size()));
    // 0xD0 announces a two-byte sequence, but the text ends there.
    EXPECT_THROW(MD5String("\xD0"), EConvertError);
}

}  // namespace
}  // namespace orvik
