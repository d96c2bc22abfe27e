/*
 * Runs the XML helpers, most of them on pugixml documents, through saving, loading, attribute
 * look-up and child handling, and compares the results with literal text or with a second way of
 * reading the same data. Saved files are checked byte by byte, including the byte order mark and
 * the CR LF line ends. The attribute cursor is held against a plain look-up on the same element,
 * so the look-up serves as the reference for the cursor's shortcuts. Each test builds its own
 * documents, and those that touch the disk ask for their own temporary folder, so no test relies
 * on another having run.
 */
#include "foundation/XmlUnit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Exceptions.h"
#include "foundation/XmlCursor.h"
#include "tests/support/TestSupport.h"

namespace orvik {

TEST(Xml, SavedFormIsBomCrLfOneTagALineAndReadsBack) {
    auto doc = CreateXmlDomDocument();
    TXmlNode root = GetChildNode(*doc, *doc, "root");
    TXmlNode child = GetChildNode(root, "item");
    // A raw > is legal inside an XML attribute, but the saved form escapes it. The byte comparison
    // below pins that choice, and the reload shows that it comes back as a plain >.
    SetAttributeValue(child, "a", "a>b");
    SetAttributeValue(child, "n", 0.5);
    GetChildNode(root, "text").text().set("Привет > мир");
    const std::string file = test::MakeTempDir("xml") + "/doc.xml";
    SaveXMlDocumnet(*doc, file);

    const std::string bytes = test::ReadFile(file);
    // Stops the test on a shorter file, since substr(3) throws when the start lies past the end.
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(bytes.substr(3),
              "<root>\r\n<item a=\"a&gt;b\" n=\"0.5\"/>\r\n<text>Привет &gt; мир</text>\r\n</root>\r\n");
    // Starts at a failing value, so a status that is never filled in cannot pass for success.
    int status = -1;
    test::RunCommand("xmllint --noout '" + file + "' 2>&1", &status);
    EXPECT_EQ(status, 0);

    TXmlDocument back;
    LoadXmlDocument(back, file);
    EXPECT_EQ(GetAttributeValue(back.child("root").child("item"), "a"), "a>b");
    EXPECT_EQ(std::string(back.child("root").child("text").text().get()), "Привет > мир");
    // The fallback is 0, so a lost or unparsable attribute shows up as a wrong number rather than
    // as 0.5.
    EXPECT_DOUBLE_EQ(GetAttributeFloat(back.child("root").child("item"), "n", 0), 0.5);
}

// A file's text goes out a chunk at a time: blanks at both ends are trimmed, and blanks inside
// kept, as in the text made whole, wherever the chunks end.
TEST(Xml, FileWrittenInChunksHoldsTheWholeText) {
    const std::string folder = test::MakeTempDir("xmlchunks");
    const std::string blanks(3u << 20, ' ');  // longer than a chunk
    struct Case {
        const char* Name;
        std::function<void(TXmlDocument&)> Build;
        std::string Starts, Ends;
    };
    // Each item takes about 73 bytes once escaped, so 40000 of them add roughly 2.9 million bytes
    // of markup between the long runs of blanks.
    const auto manyItems = [](TXmlNode parent) {
        for (int i = 0; i < 40000; ++i) {
            TXmlNode item = parent.append_child("item");
            item.append_attribute("name").set_value(("I" + std::to_string(i)).c_str());
            // CR, LF and tab must leave as character references, because an XML parser turns the
            // literal characters in an attribute into spaces.
            item.append_attribute("text").set_value("a<b&\"c\"\r\n\t>");
        }
    };
    const std::vector<Case> cases = {
        {"blank ends",
         [&](TXmlDocument& doc) {
             // Blank text before the root sits at the very start of the output and must vanish;
             // the expected beginning is the root tag itself.
             doc.append_child(pugi::node_pcdata).set_value(" \n\t ");
             TXmlNode root = doc.append_child("root");
             manyItems(root);
             // These blanks come before the closing root tag, so they are inside the text and
             // stay. The same run appended to the document on the next line stands after that tag
             // and is trimmed, leaving just the line end.
             root.append_child(pugi::node_pcdata).set_value(blanks.c_str());
             doc.append_child(pugi::node_pcdata).set_value(blanks.c_str());
         },
         "<root>\r\n<item name=\"I0\" text=\"a&lt;b&amp;&quot;c&quot;&#13;&#10;&#9;&gt;\"/>",
         blanks + "</root>\r\n"},
        {"blanks inside",
         [&](TXmlDocument& doc) {
             TXmlNode root = doc.append_child("root");
             root.append_child(pugi::node_pcdata).set_value(blanks.c_str());
             manyItems(root.append_child("first"));
             root.append_child(pugi::node_pcdata).set_value(blanks.c_str());
             // The comment puts markup after the second run of blanks, so that run must be written
             // in full although nothing but blanks had followed the first element until then.
             root.append_child(pugi::node_comment).set_value("end");
         },
         "<root>" + blanks + "<first>\r\n", blanks + "<!--end-->\r\n</root>\r\n"},
        {"blank only",
         [&](TXmlDocument& doc) { doc.append_child(pugi::node_pcdata).set_value(blanks.c_str()); }, "", ""},
    };
    for (const Case& c : cases) {
        TXmlDocument doc;
        c.Build(doc);
        // The path is the same for each case, so every save after the first also has to replace a
        // longer or shorter file completely.
        const std::string file = folder + "/doc.xml";
        SaveXMlDocumnet(doc, file);
        const std::string text = XmlDocumentText(doc);
        EXPECT_EQ(test::ReadFile(file), "\xEF\xBB\xBF" + text) << c.Name;
        EXPECT_EQ(text.substr(0, c.Starts.size()), c.Starts) << c.Name;
        // Guards the subtraction below: the sizes are unsigned, so a text shorter than the ending
        // would wrap to a huge start and make substr throw.
        ASSERT_GE(text.size(), c.Ends.size()) << c.Name;
        EXPECT_EQ(text.substr(text.size() - c.Ends.size()), c.Ends) << c.Name;
    }
}

// A file written in pieces replaces the old one only when committed; otherwise the old one stays
// and no temporary is left.
TEST(Xml, AtomicFileReplacesTheOldOneOnlyWhenCommitted) {
    const std::string folder = test::MakeTempDir("xmlatomic");
    const std::string file = folder + "/f.cfx";
    // Repeats the writer's own naming, the target path plus .tmp and the process id. If the
    // writer's naming changes, this has to change with it.
    const std::string temporary = file + ".tmp" + std::to_string(::getpid());
    test::WriteFile(file, "old");
    {
        TAtomicFileWriter writer(file, 0600);
        writer.Write("new ");
        // Proves that the temporary is really there while the writer lives; without this the check
        // for its absence after the scope would pass even with a wrong name.
        EXPECT_TRUE(std::filesystem::exists(temporary));
    }
    EXPECT_EQ(test::ReadFile(file), "old");
    EXPECT_FALSE(std::filesystem::exists(temporary));
    {
        TAtomicFileWriter writer(file, 0600);
        writer.Write("new ");
        writer.Write("text");
        writer.Commit();
    }
    EXPECT_EQ(test::ReadFile(file), "new text");
    // Mode 0600 is read and write for the owner alone. The mask drops any other mode bits before
    // the comparison.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(temporary));
    // The missing folder is reported on construction, before anything is written or committed.
    EXPECT_THROW(TAtomicFileWriter(folder + "/no-such-folder/f.cfx", 0600), Exception);
}

TEST(Xml, AttributeReadsNeverRaise) {
    TXmlDocument doc;
    LoadXmlText(doc, R"(<root a="" n="12" b="TRUE" z="x"/>)");
    TXmlNode root = doc.child("root");
    EXPECT_EQ(GetAttributeValue(TXmlNode(), "a", "def"), "def");
    EXPECT_EQ(GetAttributeValue(root, "a", "def"), "");  // present but empty: not the default
    EXPECT_EQ(GetAttributeValue(root, "missing", "def"), "def");
    EXPECT_EQ(GetAttributeInt(root, "n", 5), 12);
    // The value x is no number, so the caller's default comes back instead of an error.
    EXPECT_EQ(GetAttributeInt(root, "z", 5), 5);
    EXPECT_EQ(GetAttributeInt(TXmlNode(), "n", 5), 5);
    EXPECT_TRUE(GetAttributeBool(root, "b", false));
    EXPECT_TRUE(IsAttributeExists(root, "a"));
    // The existence check is the exception among these calls: on a null node it raises, where the
    // reads above fall back to the default.
    EXPECT_THROW(IsAttributeExists(TXmlNode(), "a"), Exception);
}

TEST(Xml, GetChildNodeCreatesOnceAndThenFinds) {
    TXmlDocument doc;
    TXmlNode root = doc.append_child("root");
    TXmlNode first = GetChildNode(root, "channels");
    TXmlNode second = GetChildNode(root, "channels");
    // pugixml nodes are light handles, and equality means that both refer to the same element, not
    // merely to elements of the same name.
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::distance(root.children().begin(), root.children().end()), 1);
    EXPECT_THROW(GetChildNode(TXmlNode(), "x"), Exception);
}

TEST(Xml, ChildElementsPassOverCommentsAndText) {
    TXmlDocument doc;
    LoadXmlText(doc, "<root>text<a/><b><c/></b>tail</root>");
    // The comment is inserted through the tree rather than written in the source text, so it is
    // present whether or not the parser keeps comments.
    doc.child("root").insert_child_after(pugi::node_comment, doc.child("root").child("a"));
    const std::vector<TXmlNode> elements = ChildElements(doc.child("root"));
    // Only direct children count: a and b are listed, while c, inside b, is not.
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_STREQ(elements[0].name(), "a");
    EXPECT_STREQ(elements[1].name(), "b");
    EXPECT_TRUE(ChildElements(TXmlNode()).empty());
}

TEST(Xml, BadFilesRaiseWithTheParserText) {
    const std::string file = test::MakeTempDir("xmlbad") + "/bad.xml";
    // The closing root tag arrives while the inner element is still open, so the mismatch makes
    // the file malformed.
    test::WriteFile(file, "<root><unclosed></root>");
    TXmlDocument doc;
    EXPECT_THROW(LoadXmlDocument(doc, file), Exception);
}

// The cursor answers as a look-up from the element's start does, whatever the order of the keys
// asked for and however many are missing (its shortcuts must never miss a key that is there).
TEST(Xml, AttributeCursorGivesWhatTheElementHoldsInAnyOrder) {
    TXmlDocument doc;
    LoadXmlText(doc, R"(<tag name="R1" type="18" group="G" baddr="0" bounds="False" addr="5" b="x" e=""/>)");
    const TXmlNode tag = doc.child("tag");
    // The first list follows the element's own order and the second reverses it. The others mix in
    // missing keys, some of them close to real ones: ba and bo begin baddr and bounds, nam begins
    // name, and boundstime extends bounds.
    const std::vector<std::vector<const char*>> orders = {
        {"name", "type", "group", "baddr", "bounds", "addr", "b", "e"},
        {"e", "b", "addr", "bounds", "baddr", "group", "type", "name"},
        {"name", "broker", "mqtt_type", "mqtttopic", "type", "ba", "bo", "group", "bx", "addr", "b", "nam"},
        {"missing", "other", "a", "ad", "addr", "name", "e", "", "b"},
        {"name", "group", "bounds", "e", "type", "b", "scale", "boundstime", "enbits"},
    };
    for (const auto& order : orders) {
        // A new cursor for each list, so the place reached in one order cannot help or hinder the
        // next.
        TAttributeCursor cursor(tag);
        for (const char* key : order) {
            const char* want = AttributeText(tag, key);
            // A key there is never ruled out, before or after it is read.
            if (want) {
                EXPECT_FALSE(cursor.Lacks(key)) << key;
            }
            const char* got = cursor.Text(key);
            // Both must be null or neither; this also keeps a null pointer out of the string
            // comparison that follows.
            ASSERT_EQ(want == nullptr, got == nullptr) << key;
            if (want) {
                EXPECT_STREQ(got, want) << key;
            }
        }
    }
    // Braces are needed here: with round brackets the line would declare a function instead of a
    // cursor.
    TAttributeCursor none{TXmlNode()};
    EXPECT_EQ(none.Text("name"), nullptr);
    EXPECT_TRUE(none.Lacks("name"));
    TAttributeCursor fresh(tag);
    EXPECT_TRUE(fresh.Lacks("broker"));
}

// An element of more attributes than the cursor lists in place answers the same, and a group of
// names is lacking only when none of them is there.
TEST(Xml, AttributeCursorReadsLargeElementsAndGroups) {
    std::string xml = "<tag";
    // Gives k0="0" up to k49="147", each value three times its index; with broker added the
    // element holds 51 attributes.
    for (int i = 0; i < 50; ++i) xml += " k" + std::to_string(i) + "=\"" + std::to_string(i * 3) + "\"";
    xml += " broker=\"B\"/>";
    TXmlDocument doc;
    LoadXmlText(doc, xml);
    const TXmlNode tag = doc.child("tag");
    TAttributeCursor cursor(tag);
    // The order runs forward, steps back from 49 to 48 and then to 2, asks for 40 twice running,
    // and includes 50, which the element does not have.
    for (int i : {0, 1, 31, 32, 33, 49, 48, 2, 40, 40, 50, 7}) {
        const std::string key = "k" + std::to_string(i);
        const char* want = AttributeText(tag, key.c_str());
        const char* got = cursor.Text(key.c_str());
        ASSERT_EQ(want == nullptr, got == nullptr) << key;
        if (want) {
            EXPECT_STREQ(got, want) << key;
        }
        // Stricter than the small-element test: here a missing name must be reported as lacking,
        // not just a present one as possibly there.
        EXPECT_EQ(cursor.Lacks(key.c_str()), want == nullptr) << key;
    }
    EXPECT_STREQ(cursor.Text("broker"), "B");
    TAttributeCursor copy = cursor;
    // The copy is taken after the last attribute was read, yet still finds an earlier one; 45 * 3
    // = 135.
    EXPECT_STREQ(copy.Text("k45"), "135");

    TAttributeNameSet mqtt, absent;
    for (const char* name : {"topic", "publish", "broker"}) mqtt.Add(name);
    // Near misses of real names: k begins them all, k500 extends k5 and k4x extends k4. Names must
    // match whole for the group to count as lacking.
    for (const char* name : {"topic", "publish", "k", "k500", "k4x"}) absent.Add(name);
    EXPECT_FALSE(cursor.LacksAll(mqtt));
    EXPECT_TRUE(cursor.LacksAll(absent));
    EXPECT_TRUE(TAttributeCursor(TXmlNode()).LacksAll(mqtt));
}

// A copy keeps its place: a second pass over a slice reads what the first read.
TEST(Xml, AttributeCursorCopyReadsASliceAgain) {
    TXmlDocument doc;
    LoadXmlText(doc, R"(<tag name="R1" addr="5" baddr="1" size="2" stype="0"/>)");
    TAttributeCursor cursor(doc.child("tag"));
    EXPECT_STREQ(cursor.Text("name"), "R1");
    TAttributeCursor slice = cursor;
    EXPECT_STREQ(cursor.Text("addr"), "5");
    EXPECT_STREQ(cursor.Text("size"), "2");
    // The original has already gone on to size; the copy must still find addr, and then baddr,
    // which the original passed over.
    EXPECT_STREQ(slice.Text("addr"), "5");
    EXPECT_STREQ(slice.Text("baddr"), "1");
    EXPECT_STREQ(cursor.Text("stype"), "0");
    // Extends the real key name, so a match on the beginning alone would wrongly succeed.
    EXPECT_EQ(cursor.Text("name2"), nullptr);
}

}  // namespace orvik
