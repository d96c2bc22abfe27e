/*
 * Pins down the GUID text format, the message table and the HRESULT helpers. The GUID tests parse
 * mixed-case text, check each field, format it again, and then try malformed variants of the same
 * GUID. The HRESULT tests compare messages with literal texts rather than the shared constants, so
 * a changed wording shows up here.
 */
#include "com/ComTypes.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(ComGuid, TextRoundTripIsUpperCaseWhateverTheInputCase) {
    const std::string text = "{39c13a70-011e-11D0-9675-0020afd8adb3}";
    const auto g = StringToGUID(text);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Data1, 0x39C13A70u);
    EXPECT_EQ(g->Data2, 0x011Eu);
    EXPECT_EQ(g->Data3, 0x11D0u);
    // Data4 keeps the bytes in the order they are written, the first two before the last dash and
    // six after it.
    const std::uint8_t tail[8] = {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g->Data4[i], tail[i]) << i;
    EXPECT_EQ(GUIDToString(*g), "{39C13A70-011E-11D0-9675-0020AFD8ADB3}");
    EXPECT_EQ(GUIDToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(StringToGUID(GUIDToString(*g)), g);
}

// The entries fail at different checks: wrong length, a dash at 25 instead of 24, or a character
// that is not a digit. The space and the sign matter because number parsers such as strtoul accept
// them at the front.
TEST(ComGuid, BadTextIsRefused) {
    for (const char* bad : {
             "",
             "39C13A70-011E-11D0-9675-0020AFD8ADB3",     // no braces
             "{39C13A70-011E-11D0-9675-0020AFD8ADB3",    // no closing brace
             "{39C13A70-011E-11D0-9675-0020AFD8ADB3}x",  // trailing text
             "{39C13A70-011E-11D0-96750-020AFD8ADB3}",   // dash misplaced
             "{39C13A7G-011E-11D0-9675-0020AFD8ADB3}",   // not hex
             "{39C13A70-011E-11D0-9675-0020AFD8ADB }",   // space in place of a digit
             "{+9C13A70-011E-11D0-9675-0020AFD8ADB3}",   // sign
         })
        EXPECT_FALSE(StringToGUID(bad)) << bad;
}

// Some messages are asked for both as a plain Win32 code and as its HRESULT, such as 5 and
// 0x80070005, to show that the two share one entry.
TEST(ComHResult, FormatMessageKnowsTheCodesUsed) {
    const struct {
        std::uint32_t Code;
        const char* Text;
    } cases[] = {
        {0, "The operation completed successfully."},
        {5, "Access is denied."},
        {0x80070005u, "Access is denied."},
        {0x80004005u, "Unspecified error"},
        {0x80004002u, "No such interface supported"},
        {0x8007000Eu, "Not enough storage is available to complete this operation."},
        {0x80070057u, "The parameter is incorrect."},
        {0x8002000Au, "Out of present range."},
        {0x80020005u, "Type mismatch."},
        {0x80010108u, "The object invoked has disconnected from its clients."},
        {0x800706BAu, "The RPC server is unavailable."},
        {0x800401F3u, "Invalid class string"},
        {0x80040154u, "Class not registered"},
    };
    for (const auto& c : cases) {
        const auto text = FormatMessage(c.Code);
        // Stops here on a missing entry, because the next line dereferences the optional.
        ASSERT_TRUE(text) << std::hex << c.Code;
        EXPECT_EQ(*text, c.Text);
    }
    EXPECT_TRUE(FormatMessage(static_cast<std::uint32_t>(RPC_E_TOO_LATE)));
    // This code lies outside the Win32 facility, so it is looked up whole and finds no entry.
    EXPECT_FALSE(FormatMessage(0x80041234u));
    EXPECT_FALSE(FormatMessage(12345));
}

TEST(ComHResult, NamedCodesAndWin32Facility) {
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    // 1722 is 0x6BA, which with the facility bits becomes 0x800706BA.
    EXPECT_EQ(HRESULT_FROM_WIN32(1722), RPC_S_SERVER_UNAVAILABLE);
    // Zero needs its own case in the helper: with the facility bits added it would read as a
    // failure.
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    EXPECT_TRUE(FAILED(E_FAIL));
    // Success is any value that is not negative, so S_FALSE, which is 1, counts as success.
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_EQ(static_cast<std::uint32_t>(RPC_E_TOO_LATE), 0x80010119u);
}

}  // namespace
}  // namespace orvik
