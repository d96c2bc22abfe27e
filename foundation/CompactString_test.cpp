/*
 * Checks that a compact string reads, compares, copies and moves like the plain text it was made
 * from, and that it gives its memory back. The first half sends values built in different ways
 * through the same checks. The second half watches the address returned by str() to see whether
 * the allocation was reused or dropped.
 */
#include "foundation/CompactString.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvik {
namespace {

TEST(CompactString, BehavesAsItsTextAndFreesItWhenEmptied) {
    struct Case {
        TCompactString value;
        std::string text;
    };
    const std::string fromString = "шина/т1";
    // The first four rows reach the empty state from different types, a null pointer included. The
    // last row is a view into the middle of a longer text, so no zero byte marks its end and the
    // length has to be respected.
    const std::vector<Case> cases = {
        {TCompactString(), ""},
        {TCompactString(""), ""},
        {TCompactString(std::string()), ""},
        {TCompactString(static_cast<const char*>(nullptr)), ""},
        {TCompactString("topic"), "topic"},
        {TCompactString(fromString), fromString},
        {TCompactString(std::string_view("abcdef").substr(1, 3)), "bcd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TCompactString& v = c.value;
        EXPECT_EQ(v.str(), c.text);
        EXPECT_EQ(static_cast<const std::string&>(v), c.text);
        EXPECT_EQ(v.empty(), c.text.empty());
        EXPECT_EQ(v.size(), c.text.size());
        EXPECT_EQ(v.length(), c.text.size());
        EXPECT_STREQ(v.c_str(), c.text.c_str());
        EXPECT_EQ(std::string_view(v.data(), v.size()), c.text);
        // Comparisons with each kind of text, both ways round, equal and not.
        EXPECT_TRUE(v == c.text && c.text == v && v == std::string_view(c.text) && v == c.text.c_str());
        EXPECT_TRUE(v == TCompactString(c.text) && c.text.c_str() == v);
        const std::string other = c.text + "x";
        // The class writes only operator==; C++20 derives != and the swapped operand order from
        // it.
        EXPECT_TRUE(v != other && other != v && v != std::string_view(other) && v != other.c_str());
        EXPECT_TRUE(v != TCompactString(other));

        // A copy is independent of its source.
        TCompactString copy = v;
        copy = c.text + "!";
        EXPECT_EQ(v, c.text);
        EXPECT_EQ(copy, c.text + "!");
        TCompactString assigned;
        assigned = v;
        EXPECT_EQ(assigned, v);
        TCompactString moved = std::move(assigned);
        EXPECT_EQ(moved, v);
    }

    TCompactString s = "value";
    const std::string* storage = &s.str();
    s = "other";  // a non-empty text reuses the allocation
    EXPECT_EQ(&s.str(), storage);

    // Every way of making it empty lands on the shared empty text, the same as a fresh one.
    const std::string& none = TCompactString().str();
    std::vector<void (*)(TCompactString&)> emptiers = {
        [](TCompactString& t) { t = ""; },
        [](TCompactString& t) { t = std::string(); },
        [](TCompactString& t) { t = std::string_view(); },
        [](TCompactString& t) { t = TCompactString(); },
        [](TCompactString& t) { t.clear(); },
    };
    for (auto empty : emptiers) {
        // Filled again on each pass, so every emptier starts with a string to free.
        s = "value";
        empty(s);
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(&s.str(), &none);
    }
}

}  // namespace
}  // namespace orvik
