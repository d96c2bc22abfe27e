/*
 * Exercises the key store on real files in temporary folders: case-blind names, escaping,
 * deletion, listing of sub-keys and failed writes. Results are read back through the public
 * methods, in places through a second store on the same path, which shows that the state lives in
 * the file.
 */
#include "platform/KeyStore.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace orvik::platform {

TEST(KeyStore, NamesCompareWithoutCaseAndValuesSurviveARewrite) {
    const std::string file = test::MakeTempDir("ks") + "/keys";
    TKeyStore store(file);
    ASSERT_TRUE(store.WriteString("Software\\orvik\\LastFiles", "file1", "/a/b=c.cfx"));
    // The line feed, bracket and backslash each need escaping; unescaped, the line feed would
    // split the entry in two.
    ASSERT_TRUE(store.WriteString("CLSID\\{X}", "LocalServer32", "line1\nline2 ] \\ end"));
    // Another spelling of the first key, so this must add a second value to it, not a new key.
    ASSERT_TRUE(store.WriteString("software\\ORVIK\\lastfiles", "FILE2", "/d.cfx"));

    TKeyStore reader(file);  // a second reader sees the file as written
    EXPECT_EQ(reader.ReadString("SOFTWARE\\Orvik\\LastFiles", "File1"), "/a/b=c.cfx");
    EXPECT_EQ(reader.ReadString("Clsid\\{x}", "localserver32"), "line1\nline2 ] \\ end");
    EXPECT_EQ(reader.ValueNames("Software\\orvik\\LastFiles"), (std::vector<std::string>{"file1", "FILE2"}));
    EXPECT_FALSE(reader.ReadString("Software\\orvik\\LastFiles", "file3").has_value());

    // Must replace the value of "file1" in place. If it added a second entry, the next read would
    // still find the old value.
    ASSERT_TRUE(store.WriteString("Software\\orvik\\LastFiles", "FILE1", "/new.cfx"));
    EXPECT_EQ(store.ReadString("Software\\orvik\\LastFiles", "file1"), "/new.cfx");
    ASSERT_TRUE(store.DeleteValue("Software\\orvik\\LastFiles", "file1"));
    EXPECT_FALSE(store.ReadString("Software\\orvik\\LastFiles", "file1").has_value());
}

TEST(KeyStore, DeleteKeyTakesItsSubKeysOnly) {
    TKeyStore store(test::MakeTempDir("ks2") + "/keys");
    store.WriteString("A", "v", "1");
    store.WriteString("A\\B", "v", "2");
    // Shares the letter but not the backslash, so a plain prefix match would wrongly delete it.
    store.WriteString("AB", "v", "3");
    ASSERT_TRUE(store.DeleteKey("a"));
    EXPECT_FALSE(store.KeyExists("A"));
    EXPECT_FALSE(store.KeyExists("A\\B"));
    EXPECT_TRUE(store.KeyExists("AB"));
}

TEST(KeyStore, SubKeysAreListedOnceWithTheirWrittenNamesAndEmptyKeysPersist) {
    TKeyStore store(test::MakeTempDir("ks3") + "/keys");
    // Writes only the deepest key; its parents get no entry of their own at this point.
    ASSERT_TRUE(store.CreateKey("Classes\\CLSID\\{A}\\Implemented Categories\\{C}"));
    store.WriteString("classes\\clsid\\{a}", "", "a");
    store.WriteString("Classes\\Clsid\\{B}-x", "", "b");
    store.WriteString("Classes\\CLSID\\{a}\\ProgID", "", "A.1");
    store.WriteString("ClassesX\\{Z}", "", "z");
    EXPECT_TRUE(TKeyStore(store.GetFilePath()).KeyExists("classes\\clsid\\{a}\\implemented categories\\{c}"));
    // "{a}" appears in lower case because the entry "classes\clsid\{a}" sorts ahead of the longer
    // keys below it and supplies the spelling.
    EXPECT_EQ(store.SubKeyNames("classes\\CLSID"), (std::vector<std::string>{"{a}", "{B}-x"}));
    EXPECT_EQ(store.SubKeyNames("Classes").size(), 1u);  // "ClassesX" is no sub-key of it
    EXPECT_EQ(store.SubKeyNames("Classes\\CLSID\\{A}"),
              (std::vector<std::string>{"Implemented Categories", "ProgID"}));
    EXPECT_TRUE(store.SubKeyNames("Classes\\CLSID\\{A}\\ProgID").empty());
}

TEST(KeyStore, MissingFileReadsEmptyAndUnwritableFolderReportsError) {
    // The folder does not exist, so loading yields no keys, and saving is expected to fail when it
    // opens its temporary file.
    TKeyStore missing(test::TempRoot() + "/nowhere/keys");
    EXPECT_FALSE(missing.KeyExists("A"));
    std::string error;
    EXPECT_FALSE(missing.WriteString("A", "v", "1", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace orvik::platform
