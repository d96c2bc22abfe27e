// The user manual against the program: help opens the PDF the build wrote beside the program, the PDF
// holds the contents and every picture the text names, a text naming a screen the registry lacks
// fails the build, and every window text the manual quotes is one of the program's own.
#include "tools/manual/Manual.h"

#include <gtest/gtest.h>

#include <QAction>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Exceptions.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/RecordingHandler.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;

const std::string ProgramFolderOfTheBuild = std::filesystem::path(ORVIK_BINARY).parent_path().string();
const std::string BuiltPdf = ProgramFolderOfTheBuild + "/Orvik.pdf";

std::string ManualText() {
    return test::ReadFile(ORVIK_MANUAL_TEXT);
}

// The chapters and sections of the text ("# " and "## " lines outside code blocks), in order.
std::vector<TManualHeading> TextHeadings(const std::string& text) {
    std::vector<TManualHeading> headings;
    std::istringstream lines(text);
    bool code = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("```", 0) == 0) code = !code;
        if (code) continue;
        for (int level : {1, 2}) {
            const std::string mark = std::string(level, '#') + " ";
            if (line.rfind(mark, 0) == 0) headings.push_back({level, line.substr(mark.size()), 0});
        }
    }
    return headings;
}

std::vector<std::string> TextScreens(const std::string& text) {
    static const std::regex image(R"(!\[[^\]]*\]\(screen:([^)\s]*)\))");
    std::vector<std::string> screens;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), image); it != std::sregex_iterator(); ++it)
        screens.push_back((*it)[1].str());
    return screens;
}

std::size_t Count(const std::string& text, const std::regex& pattern) {
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

// The texts of a C++ file's string literals (escapes read, raw strings as written, literals that
// only white space parts joined into one), comments and character literals left out.
std::vector<std::string> StringLiterals(const std::string& source) {
    std::vector<std::string> literals;
    std::size_t i = 0, lastEnd = std::string::npos;
    const std::size_t n = source.size();
    auto joinsLast = [&](std::size_t start) {
        if (lastEnd == std::string::npos || literals.empty()) return false;
        for (std::size_t k = lastEnd; k < start; ++k)
            if (!std::isspace(static_cast<unsigned char>(source[k]))) return false;
        return true;
    };
    auto add = [&](std::size_t start, std::string text, std::size_t end) {
        if (joinsLast(start)) literals.push_back(literals.back() + text);
        literals.push_back(std::move(text));
        lastEnd = end;
    };
    while (i < n) {
        const char c = source[i];
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
        } else if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (c == 'R' && i + 1 < n && source[i + 1] == '"') {
            const std::size_t open = source.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = source.find(close, open + 1);
            if (end == std::string::npos) break;
            add(i, source.substr(open + 1, end - open - 1), end + close.size());
            i = end + close.size();
        } else if (c == '"') {
            const std::size_t start = i;
            std::string text;
            for (++i; i < n && source[i] != '"'; ++i) {
                if (source[i] == '\\' && i + 1 < n) {
                    const char next = source[++i];
                    text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
                } else {
                    text += source[i];
                }
            }
            add(start, std::move(text), i + 1);
            ++i;
        } else if (c == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(source[i - 1])))) {
            // A character literal ('"' among them); a digit separator follows a digit.
            for (++i; i < n && source[i] != '\''; ++i)
                if (source[i] == '\\') ++i;
            ++i;
        } else {
            ++i;
        }
    }
    return literals;
}

// Every string literal of the program's own sources: tests, test support and tools left out.
std::vector<std::string> ProductLiterals() {
    std::vector<std::string> literals;
    for (const char* folder : {"platform", "foundation", "com", "opcua", "core", "channels", "drivers",
                               "servers", "sources", "app", "ui", "diagnostics"}) {
        const std::filesystem::path root = std::filesystem::path(ORVIK_SOURCE_DIR) / folder;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            const std::string path = entry.path().string();
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
            if (path.find("_test.cpp") != std::string::npos || path.find("/testing/") != std::string::npos ||
                path.find("/node_modules/") != std::string::npos)
                continue;
            for (std::string& literal : StringLiterals(test::ReadFile(path)))
                literals.push_back(std::move(literal));
        }
    }
    return literals;
}

// The texts the manual quotes as the program's: between « and », a line break read as the space it
// shows as.
std::vector<std::string> Quotes(const std::string& text) {
    static const std::regex quote("«([^«»]*)»"), breakAndIndent(R"(\s*\n\s*)");
    std::vector<std::string> quotes;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quote); it != std::sregex_iterator(); ++it)
        quotes.push_back(std::regex_replace((*it)[1].str(), breakAndIndent, " "));
    return quotes;
}

bool Quoted(const std::vector<std::string>& literals, const std::string& quote) {
    return std::any_of(literals.begin(), literals.end(),
                       [&](const std::string& literal) { return literal.find(quote) != std::string::npos; });
}
}  // namespace

// From a fresh build, help opens the manual the build wrote beside the program, and says nothing.
TEST(Manual, HelpOpensTheManualTheBuildWroteBesideTheProgram) {
    ASSERT_TRUE(std::filesystem::is_regular_file(BuiltPdf)) << BuiltPdf;
    EXPECT_EQ(test::ReadFile(BuiltPdf).substr(0, 5), "%PDF-");
    test::TInProcessRun run;
    test::TScriptedMessages messages;
    test::TRecordingHandler desktop;
    SetProgramFolder(ProgramFolderOfTheBuild);
    TMainForm form;
    QAction* help = form.findChild<QAction*>("HelpMenuItem");
    ASSERT_NE(help, nullptr);
    help->trigger();
    SetProgramFolder("");
    EXPECT_EQ(desktop.Opened, std::vector<std::string>{BuiltPdf});
    EXPECT_TRUE(messages.Shown.empty()) << messages.Shown[0].Text;
}

// The contents list every chapter and section of the text on the page it starts, after the
// contents' own pages; every picture the text names is laid out, in order, and is an image of the
// PDF the build wrote, which has as many pages as the manual laid out.
TEST(Manual, ThePdfHasItsContentsAndEveryPictureTheTextNames) {
    const std::string text = ManualText();
    const TManual manual(ORVIK_MANUAL_TEXT);

    const std::vector<TManualHeading> headings = TextHeadings(text);
    ASSERT_GE(headings.size(), 10u);
    ASSERT_EQ(manual.Headings().size(), headings.size());
    int previous = 1 + manual.ContentsPages() + 1;
    for (std::size_t i = 0; i < headings.size(); ++i) {
        const TManualHeading& listed = manual.Headings()[i];
        SCOPED_TRACE(listed.Text);
        EXPECT_EQ(listed.Level, headings[i].Level);
        EXPECT_EQ(listed.Text, headings[i].Text);
        EXPECT_GE(listed.Page, previous);
        EXPECT_LE(listed.Page, manual.PageCount());
        previous = listed.Page;
    }
    // A chapter starts a page of its own.
    for (std::size_t i = 1; i < manual.Headings().size(); ++i) {
        if (manual.Headings()[i].Level != 1) continue;
        EXPECT_GT(manual.Headings()[i].Page, manual.Headings()[i - 1].Page) << manual.Headings()[i].Text;
    }

    const std::vector<std::string> screens = TextScreens(text);
    ASSERT_GE(screens.size(), 10u);
    ASSERT_EQ(manual.Pictures().size(), screens.size());
    for (std::size_t i = 0; i < screens.size(); ++i) {
        EXPECT_EQ(manual.Pictures()[i].Screen, screens[i]);
        EXPECT_GT(manual.Pictures()[i].Page, 1 + manual.ContentsPages());
    }

    const std::string pdf = test::ReadFile(BuiltPdf);
    EXPECT_EQ(Count(pdf, std::regex(R"(/Type\s*/Page[^s])")), static_cast<std::size_t>(manual.PageCount()));
    const std::set<std::string> distinct(screens.begin(), screens.end());
    EXPECT_GE(Count(pdf, std::regex(R"(/Subtype\s*/Image)")), distinct.size());
}

// The build stops, naming the file, the line and the screen, when the text names a picture the
// registry cannot draw, and naming the file when it cannot be read; nothing is written then.
TEST(Manual, APictureTheRegistryLacksOrAnUnreadableTextFailsTheBuildWithItsName) {
    const std::string folder = test::MakeTempDir("manual");
    struct Case {
        const char* Name;
        std::string Text;  // empty: no file
        std::string Said;
    };
    const Case cases[] = {
        {"unknown screen", "# Глава\n\nТекст.\n![Окно](screen:no-such-window)\n",
         folder + "/unknown screen.md:4: no screen \"no-such-window\" is registered"},
        {"picture file", "# Глава\n![Окно](window.png)\n",
         folder + "/picture file.md:2: the picture \"window.png\" is no screen (screen:<name>)"},
        {"missing", "", "cannot read the manual " + folder + "/missing.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string source = folder + "/" + c.Name + ".md";
        const std::string pdf = folder + "/" + c.Name + ".pdf";
        if (!c.Text.empty()) test::WriteFile(source, c.Text);
        try {
            TManual manual(source);
            ADD_FAILURE() << "laid out";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.Said);
        }
        // The build's own command: a failure and its reason, and no PDF.
        test::TChildProcess builder;
        const std::string output = folder + "/" + c.Name + ".txt";
        builder.Start(ORVIK_MANUAL_BUILDER, {source, pdf}, {{"ASAN_OPTIONS", "detect_leaks=0"}}, output);
        EXPECT_EQ(builder.Wait(300s), 1);
        EXPECT_NE(test::ReadFile(output).find("orvik_manual: " + c.Said), std::string::npos)
            << test::ReadFile(output);
        EXPECT_FALSE(std::filesystem::exists(pdf));
    }
}

// Every caption, menu item and setting name the manual quotes («…») is a text of the program's own
// sources, so the manual cannot drift from the windows; a text the program lacks is told by name.
TEST(Manual, EveryWindowTextItQuotesIsTheProgramsOwn) {
    const std::vector<std::string> literals = ProductLiterals();
    // The search itself: a menu item is found, joined literals are one text, a made-up one is not.
    ASSERT_TRUE(Quoted(literals, "Справка"));
    ASSERT_TRUE(Quoted(StringLiterals("f(\"Файл \"\n  \"справки\");"), "Файл справки"));
    ASSERT_FALSE(Quoted(StringLiterals("// \"Справка\"\nconst char c = '\"'; g(\"x\");"), "Справка"));
    ASSERT_FALSE(Quoted(literals, "Такой надписи в программе нет"));

    const std::vector<std::string> quotes = Quotes(ManualText());
    ASSERT_GE(quotes.size(), 50u);
    for (const std::string& quote : quotes) EXPECT_TRUE(Quoted(literals, quote)) << "«" << quote << "»";
}

}  // namespace orvik
