// The column lists: the data table, which list serves a type, and view.xml read and written.
#include "ui/main/window/ViewSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "foundation/Exceptions.h"
#include "foundation/OSUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
// Copies the columns by value in list order, so comparing two results checks count, order and the
// fields that TDeviceColumn's own comparison covers, and the copy stays as it was if the list is
// later changed.
std::vector<TDeviceColumn> Columns(const TDeviceColumnsList& list) {
    std::vector<TDeviceColumn> columns;
    for (int i = 0; i < list.GetCount(); ++i) columns.push_back(*list.GetItem(i));
    return columns;
}
// Keeps only the property names, in list order. The load tests use this to check the order of
// columns apart from their widths and flags.
std::vector<std::string> Properties(const TDeviceColumnsList& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.GetCount(); ++i) names.push_back(list.GetItem(i)->PropertyName);
    return names;
}
// The settings come in as const, yet the list comes back writable, which lets the save test edit
// columns through this reference. The list belongs to the settings, so the reference must not
// outlive them.
TDeviceColumnsList& Section(const TAppViewSettings& settings, const std::string& section) {
    for (int i = 0; i < settings.GetCount(); ++i)
        if (settings.GetList(i)->GetSection() == section) return *settings.GetList(i);
    // A missing section ends the test here with its name, rather than letting the caller go on
    // without a list.
    throw Exception("no section " + section);
}
// Every list of a against b, column by column.
void ExpectSame(const TAppViewSettings& a, const TAppViewSettings& b) {
    // ASSERT_EQ leaves only this helper, not the calling test. It stops the loop from asking b for
    // a list it does not have.
    ASSERT_EQ(a.GetCount(), b.GetCount());
    for (int i = 0; i < a.GetCount(); ++i) {
        SCOPED_TRACE(a.GetList(i)->GetSection());
        EXPECT_EQ(Columns(*a.GetList(i)), Columns(*b.GetList(i)));
    }
}
// Turns a row of the static table into the type the lists hold, so that both can be compared with
// one ==. The initialisers are positional and must follow the field order of TDeviceColumn.
TDeviceColumn Column(const TColumnDef& d) {
    return {d.Name, d.PropertyName, d.Width, d.Visible, d.ViewMode, d.ConfigProtected};
}
// A view.xml with these sections under root/columns.
std::string ViewFile(const std::string& sections) {
    return "<?xml version=\"1.0\"?><root><columns>" + sections + "</columns></root>";
}
}  // namespace

// For each table it looks at, the test pins the row count and the two end rows: a row added or
// dropped changes the count, and a wrong start or end shows in the ends. Rows in between are only
// counted.
TEST(ViewSettingsTable, HasTheListsAndColumnsAsTranscribed) {
    const auto lists = ColumnsListDefs();
    // Has to be an ASSERT: the fixed indexes 2, 17 and 18 below would be out of range in a shorter
    // table.
    ASSERT_EQ(lists.size(), 21u);
    const TColumnsListDef& first = lists.front();
    EXPECT_STREQ(first.ClassName, "TElCounterColumnsList");
    EXPECT_EQ(first.Base, TColumnsBase::WithChannels);
    EXPECT_STREQ(first.Section, "elcounter");
    ASSERT_EQ(first.Types.size(), 23u);
    EXPECT_EQ(first.Types.front(), dtMercury230);
    EXPECT_EQ(first.Types.back(), dtGran301);
    const TColumnsListDef& last = lists.back();
    EXPECT_STREQ(last.ClassName, "TUpiColumnsList");
    EXPECT_EQ(last.Base, TColumnsBase::Plain);
    EXPECT_STREQ(last.Section, "upi");
    EXPECT_EQ(std::vector<TDeviceType>(last.Types.begin(), last.Types.end()),
              std::vector<TDeviceType>{dtSEM3});
    // The section is spelled in bytes, and the dtMX4A case further down expects the same bytes, so
    // the two must change together.
    EXPECT_STREQ(lists[17].Section, "\xD1\x81\xD1\x81\x31\x30");

    struct Case {
        std::span<const TColumnDef> Rows;
        std::size_t Count;
        TDeviceColumn First, Last;
    };
    const std::vector<Case> tables{
        {CommonTagColumns(),
         11,
         {"Тег", "Name", 200, true, dcvmBoth, false},
         {"FullName", "FullName", 250, true, dcvmEdit, false}},
        {ChannelPeriodColumns(),
         2,
         {"Период опроса осн., мс", "MainPeriodString", 50, false, dcvmEdit, true},
         {"Период опроса рез., мс", "ResPeriodString", 50, false, dcvmEdit, true}},
        {lists[2].OwnColumns,
         5,
         {"Адрес", "AddressString", 50, true, dcvmEdit, true},
         {"Значимые биты", "BitsString", 70, false, dcvmEdit, true}},
        {lists[18].OwnColumns,
         10,
         {"Устройство", "Name", 150, true, dcvmBoth, false},
         {"FullName", "FullName", 250, true, dcvmEdit, false}},
        {last.OwnColumns,
         2,
         {"Канал", "ChannelNumber", 50, false, dcvmEdit, false},
         {"Устройство", "DeviceNumber", 50, false, dcvmEdit, false}},
    };
    for (const Case& c : tables) {
        SCOPED_TRACE(c.First.PropertyName);
        // Checked before front() and back(), which are undefined on an empty span.
        ASSERT_EQ(c.Rows.size(), c.Count);
        EXPECT_EQ(Column(c.Rows.front()), c.First);
        EXPECT_EQ(Column(c.Rows.back()), c.Last);
    }
}

// A fresh list holds the columns of its base, then its own: the channel columns between them.
TEST(ViewSettingsTable, AFreshListHoldsItsBaseColumnsThenItsOwn) {
    // Nothing is loaded here, so the lists are exactly what the constructor builds from the table.
    const TAppViewSettings settings;
    ASSERT_EQ(settings.GetCount(), 21);
    struct Case {
        std::string Section;
        int Count;
        std::string At11;  // the column after the common ones
        std::string Last;
    };
    // The counts are sums of the parts: modbus is 11 common plus 5 own = 16, snmp is 11 common
    // plus 2 channel plus 1 own = 14, pulsar is 11 + 2 with none of its own, and upi is 11 + 2 own
    // without the channel pair. The list "none" has 10 and starts with another caption, so it does
    // not build on the common columns.
    for (const Case& c : std::vector<Case>{{"modbus", 16, "AddressString", "BitsString"},
                                           {"snmp", 14, "MainPeriodString", "OID"},
                                           {"pulsar", 13, "MainPeriodString", "ResPeriodString"},
                                           {"dcon", 11, "", "FullName"},
                                           {"none", 10, "", "FullName"},
                                           {"upi", 13, "ChannelNumber", "DeviceNumber"}}) {
        SCOPED_TRACE(c.Section);
        const TDeviceColumnsList& list = Section(settings, c.Section);
        ASSERT_EQ(list.GetCount(), c.Count);
        EXPECT_EQ(list.GetItem(0)->Name, c.Section == "none" ? "Устройство" : "Тег");
        // Index 11 is one past the end for dcon and two past it for none. GetItem gives null
        // there, which the table writes as an empty string.
        EXPECT_EQ(list.GetItem(11) ? list.GetItem(11)->PropertyName : "", c.At11);
        EXPECT_EQ(list.GetItem(c.Count - 1)->PropertyName, c.Last);
        // A negative index must also give null and not reach before the first column.
        EXPECT_EQ(list.GetItem(-1), nullptr);
    }
}

TEST(ViewSettingsTypes, EachTypeIsServedByItsListOrByNone) {
    const TAppViewSettings settings;
    struct Case {
        TDeviceType Type;
        const char* Section;  // null: no list
    };
    for (const Case& c : std::vector<Case>{{dtSEM3, "upi"},
                                           {dtMQTT, "simulation"},
                                           {dtSPT40Modbus, "modbus"},
                                           {dtSysInfo, "service"},
                                           {dtOPCUAServer, "opcda"},
                                           {dtMX4A, "\xD1\x81\xD1\x81\x31\x30"},
                                           {dtNone, "none"},
                                           {dtSystemInfo, nullptr},
                                           {dtChannel, nullptr},
                                           {dtMilur107, nullptr},
                                           {dtMilur307, nullptr}}) {
        SCOPED_TRACE(static_cast<int>(c.Type));
        const TDeviceColumnsList* list = settings.GetItem(c.Type);
        // Some types have no list at all, so callers of GetItem by type must be ready for null.
        if (!c.Section) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->GetSection(), c.Section);
    }
    // No type is claimed by two lists, so the table's order never hides one.
    for (int type = 0; type < DeviceTypesCount; ++type) {
        int claims = 0;
        for (int i = 0; i < settings.GetCount(); ++i)
            claims += settings.GetList(i)->GetDevicesTypes().test(type);
        // At most one, not exactly one, because types such as dtChannel are claimed by no list.
        EXPECT_LE(claims, 1) << type;
    }
}

TEST(ViewSettingsLoad, AFileInGivesTheseListsOut) {
    const TAppViewSettings defaults;
    const std::vector<std::string> modbusDefault = Properties(Section(defaults, "modbus"));
    // The default order without the named columns, behind them.
    auto rest = [&](std::vector<std::string> named) {
        // Example: rest({"FullName", "Name"}) gives FullName, Name, then the other 14 modbus
        // columns in default order. The named ones are put in unchecked, so each must be a real
        // modbus property or the expected list grows too long.
        std::vector<std::string> order = named;
        for (const std::string& p : modbusDefault)
            if (std::find(named.begin(), named.end(), p) == named.end()) order.push_back(p);
        return order;
    };
    struct Case {
        std::string Name;
        std::string File;
        // The checks capture rest and defaults by reference; both are declared earlier in the test
        // and so outlive the cases.
        std::function<void(const TAppViewSettings&)> Check;
        // The exact messages expected. Their number is checked as well, so an empty list means
        // that the load must log no error.
        std::vector<std::string> Logs;
    };
    const std::vector<Case> cases{
        {"named columns come first, in the file's order",
         ViewFile(R"(<modbus><FullName width="300" visible="False"/><Name/></modbus>)"),
         [&](const TAppViewSettings& s) {
             const TDeviceColumnsList& modbus = Section(s, "modbus");
             EXPECT_EQ(Properties(modbus), rest({"FullName", "Name"}));
             // Both attributes differ from the FullName defaults, which are width 250 and visible,
             // so a value that was never applied would show.
             EXPECT_EQ(modbus.GetItem(0)->Width, 300);
             EXPECT_FALSE(modbus.GetItem(0)->Visible);
             // A column named without attributes, and every unnamed one, keeps its defaults.
             for (int i = 1; i < modbus.GetCount(); ++i) {
                 const TDeviceColumn& c = *modbus.GetItem(i);
                 const TDeviceColumnsList& d = Section(defaults, "modbus");
                 // Matched by property name and not by index, since moving FullName and Name to
                 // the front shifts the positions.
                 for (int j = 0; j < d.GetCount(); ++j)
                     if (d.GetItem(j)->PropertyName == c.PropertyName) {
                         EXPECT_EQ(c, *d.GetItem(j));
                     }
             }
         },
         {}},
        {"a width keeps its low 16 bits",
         ViewFile(R"(<modbus><Name width="70000"/></modbus>)"),
         [](const TAppViewSettings& s) { EXPECT_EQ(Section(s, "modbus").GetItem(0)->Width, 4464); },
         {}},
        {"unknown and repeated elements are ignored, other sections too",
         ViewFile(R"(<modbus><Obsolete width="1"/><Description visible="0"/><name/>)"
                  R"(<Description visible="1" width="9"/></modbus><gone><Name width="5"/></gone>)"),
         [&](const TAppViewSettings& s) {
             const TDeviceColumnsList& modbus = Section(s, "modbus");
             EXPECT_EQ(Properties(modbus), rest({"Description"}));
             EXPECT_FALSE(modbus.GetItem(0)->Visible);
             // Still the default width. Had the second Description element been applied, this
             // would be 9 and the column would be visible again.
             EXPECT_EQ(modbus.GetItem(0)->Width, 250);
         },
         {}},
        {"a bad section stops there, complete, and later sections are read",
         ViewFile(R"(<snmp><OID width="7" visible="True"/><Name width="abc"/><Description width="3"/></snmp>)"
                  R"(<pulsar><ResPeriodString width="60" visible="True"/></pulsar>)"),
         [&](const TAppViewSettings& s) {
             const TDeviceColumnsList& snmp = Section(s, "snmp");
             // ASSERT, because the lines below dereference items 0 and 1.
             ASSERT_EQ(snmp.GetCount(), 14);
             std::vector<std::string> expected{"OID"};
             for (const std::string& p : Properties(Section(defaults, "snmp")))
                 if (p != "OID") expected.push_back(p);
             EXPECT_EQ(Properties(snmp), expected);
             EXPECT_EQ(snmp.GetItem(0)->Width, 7);
             // Name leads the default order, so it stands right behind OID, which was read before
             // the bad width. What was applied before the error stays applied.
             EXPECT_EQ(snmp.GetItem(1)->Width, 200);  // "Name", whose width did not convert
             const TDeviceColumnsList& pulsar = Section(s, "pulsar");
             EXPECT_EQ(pulsar.GetItem(0)->PropertyName, "ResPeriodString");
             EXPECT_EQ(pulsar.GetItem(0)->Width, 60);
             EXPECT_TRUE(pulsar.GetItem(0)->Visible);
         },
         {fmt::sprintf(ViewSettingsTexts::SectionError, "snmp", "'abc' is not a valid integer value")}},
        {"a flag that is no flag stops the section",
         ViewFile(R"(<vse><Description visible="maybe"/></vse><vkt7><Name visible="false"/></vkt7>)"),
         [&](const TAppViewSettings& s) {
             // Compares order too: Description is not first by default, so a column whose
             // attribute fails to convert must not have been moved to the front.
             EXPECT_EQ(Columns(Section(s, "vse")), Columns(Section(defaults, "vse")));
             EXPECT_FALSE(Section(s, "vkt7").GetItem(0)->Visible);
         },
         {fmt::sprintf(ViewSettingsTexts::SectionError, "vse", "'maybe' is not a valid boolean value")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The file has to be in place before LoadSettings, and each case overwrites that of the
        // case before.
        test::WriteFile(GetViewSettingsFilePath(), c.File);
        // Opened anew for each case, before the load, so that the count below covers this case's
        // messages alone.
        test::TLogCaptureScope capture;
        TAppViewSettings settings;
        settings.LoadSettings();
        c.Check(settings);
        for (int l = 0; l < settings.GetCount(); ++l) {
            // Every list stays complete: each default column exactly once.
            std::vector<std::string> names = Properties(*settings.GetList(l)),
                                     fresh = Properties(*defaults.GetList(l));
            std::sort(names.begin(), names.end());
            std::sort(fresh.begin(), fresh.end());
            EXPECT_EQ(names, fresh) << settings.GetList(l)->GetSection();
        }
        // Waiting for the expected lines comes first; the count after it would otherwise risk
        // running before they have arrived.
        for (const std::string& line : c.Logs) EXPECT_TRUE(capture.Capture().WaitFor(line)) << line;
        EXPECT_EQ(capture.Capture().Count("Ошибка"), c.Logs.size());
    }
}

TEST(ViewSettingsLoad, AFileThatCannotBeReadLeavesTheDefaultsAndIsLogged) {
    const TAppViewSettings defaults;
    // Two different failures: the first text is not well-formed, as its tag is never closed, while
    // the second parses but has no root element of the expected name.
    for (const std::string& text : {std::string("<root>"), std::string("<other><columns/></other>")}) {
        SCOPED_TRACE(text);
        const std::string path = GetViewSettingsFilePath();
        test::WriteFile(path, text);
        // Stays in force when the parser accepts the text. When it throws, its own message
        // replaces this one, so the test does not hard-code the parser's wording.
        std::string reason = ViewSettingsTexts::NoRoot;
        try {
            TXmlDocument document;
            LoadXmlDocument(document, path);
        } catch (const std::exception& e) {
            reason = e.what();  // the parser's message
        }
        test::TLogCaptureScope capture;
        TAppViewSettings settings;
        settings.LoadSettings();
        ExpectSame(settings, defaults);
        EXPECT_TRUE(capture.Capture().WaitFor(fmt::sprintf(ViewSettingsTexts::LoadError, reason)));
    }
    // No file at all is no error.
    std::filesystem::remove(GetViewSettingsFilePath());
    test::TLogCaptureScope capture;
    TAppViewSettings settings;
    settings.LoadSettings();
    ExpectSame(settings, defaults);
    EXPECT_EQ(capture.Capture().Count("Ошибка"), 0u);
}

// What the user changed comes back from the file, and Assign copies it whole, position by position.
TEST(ViewSettingsSave, WhatIsSavedIsLoadedBackAndAssignCopiesItAll) {
    TAppViewSettings changed;
    TDeviceColumnsList& modbus = Section(changed, "modbus");
    // Swaps the contents of two positions, not pointers: RegsCountString moves from 12 to 1, and a
    // common column takes its place among modbus's own.
    std::swap(*modbus.GetItem(1), *modbus.GetItem(12));
    // The largest width that fits in 16 bits, so it must come back without wrapping.
    modbus.GetItem(12)->Width = 65535;
    modbus.GetItem(13)->Visible = true;
    TDeviceColumnsList& none = Section(changed, "none");
    none.GetItem(0)->Width = 1;
    none.GetItem(9)->Visible = false;
    changed.SaveSettings();

    TAppViewSettings loaded;
    loaded.LoadSettings();
    ExpectSame(loaded, changed);
    // Checks the order by name, so that the swap is seen to have gone through the file.
    EXPECT_EQ(Section(loaded, "modbus").GetItem(1)->PropertyName, "RegsCountString");

    TAppViewSettings copy;
    copy.Assign(changed);
    ExpectSame(copy, changed);
}

TEST(ViewSettingsSave, OtherChildrenOfRootSurviveAndUnknownColumnsGo) {
    const std::string path = GetViewSettingsFilePath();
    test::WriteFile(path, R"(<root><other keep="1"><x/></other><columns><modbus><Obsolete width="1"/>)"
                          R"(<Name width="10"/></modbus><gone/></columns></root>)");
    // Loading before saving matters: the width 10 for Name can only reach the new file through the
    // settings.
    TAppViewSettings settings;
    settings.LoadSettings();
    settings.SaveSettings();

    TXmlDocument document;
    LoadXmlDocument(document, path);
    const TXmlNode root = document.child("root");
    EXPECT_EQ(GetAttributeValue(root.child("other"), "keep"), "1");
    EXPECT_TRUE(root.child("other").child("x"));
    const TXmlNode modbus = root.child("columns").child("modbus");
    EXPECT_FALSE(modbus.child("Obsolete"));
    EXPECT_EQ(GetAttributeValue(modbus.child("Name"), "width"), "10");
    // The file named one known column, but saving writes all 16 of the list, so the next load
    // finds a full order.
    EXPECT_EQ(ChildElements(modbus).size(), 16u);
    // No list has this section, so saving drops it, although the unrelated element beside columns
    // is kept.
    EXPECT_FALSE(root.child("columns").child("gone"));
    EXPECT_EQ(ChildElements(root.child("columns")).size(), 21u);
}

TEST(ViewSettingsSave, AnErrorIsLoggedAndNotRaised) {
    // A folder where the file should be: neither read nor replaced.
    std::filesystem::create_directories(GetViewSettingsFilePath());
    test::TLogCaptureScope capture;
    const TAppViewSettings settings;
    EXPECT_NO_THROW(settings.SaveSettings());
    // Formatted with an empty reason, so that the check does not depend on how the system words
    // the file error.
    EXPECT_TRUE(capture.Capture().WaitFor(fmt::sprintf(ViewSettingsTexts::SaveError, "")));
}

}  // namespace orvik
