// The recent files kept in the user's key store: order, the bound of five, exact comparison, and a
// first load without the key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/OSUnit.h"
#include "ui/main/window/RecentFiles.h"

namespace orvik {

namespace {
using TList = std::vector<std::string>;

// Gives the values as "name=value" in the store's own order, so a comparison covers names,
// contents and order at once. A listed value that can't be read as a string shows up as "?".
TList StoredValues() {
    TList values;
    auto keys = UserKeys();
    for (const std::string& name : keys.ValueNames(RecentFilesTexts::Key))
        values.push_back(name + "=" + keys.ReadString(RecentFilesTexts::Key, name).value_or("?"));
    return values;
}
}  // namespace

// Each case compares the same result in four places: the list in memory, the stored values, the
// last list given to the menu, and what a second object loads.
TEST(RecentFiles, AddingMovesAFileToTheTopAndKeepsAtMostFiveComparedExactly) {
    struct Case {
        const char* name;
        TList added;
        TList files;
        TList stored;
    };
    for (const Case& c : std::vector<Case>{
             {"a listed file goes first, the others keep their order",
              {"/c/A.cfx", "/c/B.cfx", "/c/C.cfx", "/c/B.cfx"},
              {"/c/B.cfx", "/c/C.cfx", "/c/A.cfx"},
              {"file1=/c/B.cfx", "file2=/c/C.cfx", "file3=/c/A.cfx"}},
             {"a sixth file drops the oldest",
              {"/1", "/2", "/3", "/4", "/5", "/6"},
              {"/6", "/5", "/4", "/3", "/2"},
              {"file1=/6", "file2=/5", "file3=/4", "file4=/3", "file5=/2"}},
             {"letter case makes another file",
              {"/c/a.cfx", "/c/A.cfx"},
              {"/c/A.cfx", "/c/a.cfx"},
              {"file1=/c/A.cfx", "file2=/c/a.cfx"}},
         }) {
        SCOPED_TRACE(c.name);
        // Adding never deletes stored values, so each case needs an empty key. Otherwise file3 to
        // file5 of the six-file case would still be there when the next case, with only two files,
        // compares the store.
        UserKeys().DeleteKey(RecentFilesTexts::Key);
        std::vector<TList> shown;
        TRecentFiles recent([&](const TList& files) { shown.push_back(files); });
        recent.LoadRecentFile();
        for (const std::string& file : c.added) recent.AddRecentFile(file);
        EXPECT_EQ(recent.Files(), c.files);
        EXPECT_EQ(StoredValues(), c.stored);
        // Calling back() on an empty vector is undefined, hence the assertion that stops the test
        // here.
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), c.files);
        EXPECT_EQ(recent.GetFilePath(0), c.files.front());
        // The size is the first index past the end, the nearest one that must give an empty path.
        EXPECT_EQ(recent.GetFilePath(c.files.size()), "");

        // The next session reads the same list back.
        TRecentFiles next;
        next.LoadRecentFile();
        EXPECT_EQ(next.Files(), c.files);
    }
}

TEST(RecentFiles, AFirstLoadMakesTheKeyAndShowsNothing) {
    // The load creates the key only when it is missing, so the test means nothing if it already
    // exists.
    ASSERT_FALSE(UserKeys().KeyExists(RecentFilesTexts::Key));
    std::vector<TList> shown;
    TRecentFiles recent([&](const TList& files) { shown.push_back(files); });
    recent.LoadRecentFile();
    EXPECT_TRUE(UserKeys().KeyExists(RecentFilesTexts::Key));
    EXPECT_TRUE(recent.Files().empty());
    // Expects exactly one update carrying an empty list, not the absence of updates: the hook is
    // called even when there is nothing to show.
    EXPECT_EQ(shown, std::vector<TList>{TList{}});
}

}  // namespace orvik
