/*
 * Checks the shared OPC helpers against fixed expectations: the result-code table and its lookups,
 * the names and support of value types, and the limits of an analog range. The tests are
 * independent of each other and need no running server, since the error lookups pass a null one.
 */
#include "servers/OpcUtils.h"

#include <gtest/gtest.h>

#include "com/OpcDa.h"
#include "servers/OpcErrorTexts.h"

namespace orvik {
namespace {

TEST(OpcUtils, ResultCodeNamesAndTexts) {
    EXPECT_EQ(std::size(OpcErrorTable), 59u);
    // FindError searches by halves, so an entry out of order could make codes in the table
    // unfindable. The strict comparison alone lets equal neighbours through.
    EXPECT_TRUE(std::is_sorted(std::begin(OpcErrorTable), std::end(OpcErrorTable),
                               [](const auto& a, const auto& b) { return a.Code < b.Code; }));
    const struct {
        std::uint32_t Code;
        const char* CodeStr;
    } names[] = {
        {0, "S_OK (0000)"},
        {0xC0040007u, "OPC_E_UNKNOWNITEMID (C0040007)"},
        {0x12345, "Unknown Error (12345)"},
        {0xC0048000u, "OPC_E_WRITEQUERY (C0048000)"},
    };
    for (const auto& c : names)
        EXPECT_EQ(OpcErrorToCodeStr(static_cast<HRESULT>(c.Code)), c.CodeStr) << c.Code;

    // The starting text shows that a failed lookup leaves the caller's string alone.
    std::string text = "kept";
    EXPECT_FALSE(StdOpcErrorToStr(static_cast<HRESULT>(0x40041004u), text));
    EXPECT_EQ(text, "kept");
    ASSERT_TRUE(StdOpcErrorToStr(static_cast<HRESULT>(0xC0040004u), text));
    EXPECT_EQ(
        text,
        "The server cannot convert the data between the\rrequested data type and the canonical data type.");

    // With no server to ask and no system message for the code, the last fallback prints the
    // number itself.
    EXPECT_EQ(GetOpcErrorString(nullptr, static_cast<HRESULT>(0x12345678)), "Unknown error code 12345678");
    EXPECT_EQ(GetOpcErrorString(nullptr, 5), "Access is denied.");        // the system's message
    EXPECT_EQ(GetOpcErrorString(nullptr, E_FAIL), "Unspecified error.");  // the table before the system
}

// Names and support are separate questions: 22 and 23 are supported but have no name, while 21 has
// a name and is not supported. The array 0x2005 is supported as a Double array but named
// "Unknown".
TEST(OpcUtils, TypeNamesAndSupportedTypes) {
    const struct {
        TVarType Type;
        const char* Name;
        bool Supported;
    } cases[] = {
        {0, "Empty", true},        {1, "Null", false},        {5, "Double", true},
        {0x2005, "Unknown", true}, {12, "Variant", false},    {13, "Unknown", false},
        {21, "Uint64", false},     {22, "Unknown", true},     {23, "Unknown", true},
        {272, "UnixTime", false},  {273, "LocalText", false}, {11, "Boolean", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DatatypeToStr(c.Type), c.Name) << c.Type;
        EXPECT_EQ(IsSupportedVarType(c.Type), c.Supported) << c.Type;
    }
}

TEST(OpcUtils, AnalogLimitsGiveTwoDoubles) {
    TAnalogLimits eu(-5, 10);
    EXPECT_EQ(eu.GetEUType(), OPC_ANALOG);
    const TVariant info = eu.GetEUInfo();
    ASSERT_TRUE(info.IsArray());
    ASSERT_EQ(info.ArrayItems().size(), 2u);
    EXPECT_EQ(info.ArrayItems()[0].AsDouble(), -5);
    EXPECT_EQ(info.ArrayItems()[1].AsDouble(), 10);
    // Mask 3 holds both bits, 1 for read and 2 for write; mask 1 lacks the write bit.
    EXPECT_TRUE(NativeAccessRights(3).Has(TAccessRight::iaWrite));
    EXPECT_FALSE(NativeAccessRights(1).Has(TAccessRight::iaWrite));
}

}  // namespace
}  // namespace orvik
