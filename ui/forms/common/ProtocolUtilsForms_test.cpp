// The protocol tool windows offscreen: what each shows for a typed packet and the errors they give.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/ProtocolUtils.h"
#include "ui/forms/common/ProtocolUtilsForms.h"

namespace orvik {

namespace {
using test::FindChild;

QLineEdit& ProtocolUtilsFormsEdit(QWidget& form, const char* name) {
    return FindChild<QLineEdit>(form, name);
}
// The old text is cleared first because key clicks insert at the cursor. Each click raises the
// edit's own signals, as real typing does.
void ProtocolUtilsFormsType(QWidget& form, const char* name, const std::string& text) {
    QLineEdit& edit = ProtocolUtilsFormsEdit(form, name);
    edit.clear();
    QTest::keyClicks(&edit, QString::fromStdString(text));
}
std::string ProtocolUtilsFormsShown(QWidget& form, const char* name) {
    return ProtocolUtilsFormsEdit(form, name).text().toStdString();
}
void Click(QWidget& form, const char* name) {
    FindChild<QPushButton>(form, name).click();
}
}  // namespace

// One window serves all the steps, so every decode starts with the texts the step before left
// behind. This is why a field that should change is emptied first or expected to hold a different
// value.
TEST(ProtocolUtilsForms, OwenEncodesDataIntoItsTextFormAndDecodesTheFrameBack) {
    TOwenUtilsForm form;
    EXPECT_EQ(form.windowTitle().toStdString(), ProtocolUtilsTexts::OwenCaption);
    // The data is typed without its CRC; encoding appends 45 AC. Each tetrad then becomes the
    // character 47 hex plus its value, high tetrad first: D6 gives 54 4D, and AC gives 51 53.
    ProtocolUtilsFormsType(form, "DataPacketEdit", "00 30 D6 81");
    Click(form, "EncodeDataButton");
    // "#GGJGTMOHKLQS" and a carriage return.
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "OwenPacketEdit"), "23 47 47 4A 47 54 4D 4F 48 4B 4C 51 53 0D");

    // Emptied so that the bytes found below can only come from the decoding. The decoded data
    // keeps the two CRC bytes at its end, so it is longer than what was typed.
    ProtocolUtilsFormsEdit(form, "DataPacketEdit").clear();
    Click(form, "DecodeOwenPacketButton");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "DataPacketEdit"), "00 30 D6 81 45 AC");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "CalcCRCEdit"), "45 AC");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "PacketCRCEdit"), "45 AC");

    // A changed last tetrad: the packet's CRC and the computed one part.
    ProtocolUtilsFormsType(form, "OwenPacketEdit", "23 47 47 4A 47 54 4D 4F 48 4B 4C 51 52 0D");
    // The character 52 is 47 plus B, so the last byte reads AB instead of AC. The computed CRC
    // covers just the four data bytes and stays 45 AC.
    Click(form, "DecodeOwenPacketButton");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "PacketCRCEdit"), "45 AB");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "CalcCRCEdit"), "45 AC");

    // Two decoded bytes carry no CRC: the bytes show, both CRC fields are emptied.
    ProtocolUtilsFormsType(form, "OwenPacketEdit", "23 47 47 47 48 0D");
    // The four characters 47 47 47 48 are the tetrads 0, 0, 0, 1, which make the bytes 00 01. Both
    // CRC fields still hold values from the step before, so finding them empty proves they were
    // cleared.
    Click(form, "DecodeOwenPacketButton");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "DataPacketEdit"), "00 01");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "CalcCRCEdit"), "");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "PacketCRCEdit"), "");
}

// Each case types a bad text into one edit and presses the button that reads it. One error box
// must follow, and the other three fields must stay untouched.
TEST(ProtocolUtilsForms, AnUnreadablePacketIsAnErrorBoxAndTheFieldsKeepTheirTexts) {
    struct Case {
        const char* edit;
        const char* button;
        const char* text;
        const char* error;
    };
    test::TScriptedMessages messages;
    TOwenUtilsForm form;
    for (const Case& c : {
             Case{"OwenPacketEdit", "DecodeOwenPacketButton", "zz", ProtocolUtilsTexts::NoBuffer},
             Case{"OwenPacketEdit", "DecodeOwenPacketButton", "23 0D",
                  ProtocolUtilsTexts::NoOwenHex},  // "#" + CR alone
             Case{"OwenPacketEdit", "DecodeOwenPacketButton", "23 47 46 0D",
                  ProtocolUtilsTexts::NoOwenHex},  // "F" < "G"
             Case{"DataPacketEdit", "EncodeDataButton", "zz", ProtocolUtilsTexts::NoBuffer},
         }) {
        SCOPED_TRACE(std::string(c.button) + " " + c.text);
        // A known text in all four fields makes any later write visible, including one that only
        // empties a field.
        for (const char* name : {"OwenPacketEdit", "DataPacketEdit", "PacketCRCEdit", "CalcCRCEdit"})
            ProtocolUtilsFormsEdit(form, name).setText("kept");
        ProtocolUtilsFormsType(form, c.edit, c.text);
        Click(form, c.button);
        // An assertion that stops the test, since the checks below read the first message and need
        // it to exist.
        ASSERT_EQ(messages.Shown.size(), 1u);
        EXPECT_EQ(messages.Shown[0].Kind, test::TMessageKind::Error);
        EXPECT_EQ(messages.Shown[0].Caption, ProtocolUtilsTexts::OwenCaption);
        EXPECT_EQ(messages.Shown[0].Text, c.error);
        // The edit under test is left out because it now holds the typed text.
        for (const char* name : {"OwenPacketEdit", "DataPacketEdit", "PacketCRCEdit", "CalcCRCEdit"})
            if (std::string(name) != c.edit) {
                EXPECT_EQ(ProtocolUtilsFormsShown(form, name), "kept") << name;
            }
        // The message list outlives the loop body, so without this the next case would count two
        // boxes.
        messages.Shown.clear();
    }
}

// The last character is taken as the packet's checksum and the rest are summed, so P01Jh and P01Jx
// compute the same 68. For P01J the bytes add up to FB hex. Folding its two top bits into the two
// lowest gives F8, the low six bits are 38, and adding 30 gives 68. In the same way C6 alone gives
// 35.
TEST(ProtocolUtilsForms, CryopumpShowsTheTextsBytesAndItsChecksumCharacter) {
    struct Case {
        const char* text;
        const char* hex;
        const char* packetCRC;
        const char* calcCRC;
    };
    // The window is shared by the cases, so the last one also shows that an empty packet wipes the
    // results of the one before.
    TCryoUtilsForm form;
    EXPECT_EQ(form.windowTitle().toStdString(), ProtocolUtilsTexts::CryoCaption);
    for (const Case& c : {
             Case{"P01Jh", "50 30 31 4A 68", "68", "68 (h)"},
             Case{"P01Jx", "50 30 31 4A 78", "78", "68 (h)"},
             // The project code page: one byte per Cyrillic letter.
             Case{"Жh", "C6 68", "68", "35 (5)"},
             Case{"", "", "", ""},
         }) {
        SCOPED_TRACE(c.text);
        // Set, not typed: the test's key clicks are ASCII only; a set text raises the change too.
        ProtocolUtilsFormsEdit(form, "PacketEdit").setText(QString::fromUtf8(c.text));
        // Checked before the button is pressed: the hex field follows the text by itself, while
        // the checksums wait for the click.
        EXPECT_EQ(ProtocolUtilsFormsShown(form, "HexPacketEdit"), c.hex);
        Click(form, "CalcButton");
        EXPECT_EQ(ProtocolUtilsFormsShown(form, "PacketCRCEdit"), c.packetCRC);
        EXPECT_EQ(ProtocolUtilsFormsShown(form, "CalcCRCEdit"), c.calcCRC);
    }
}

// The expected check character is the sum of the bytes after the start character, up to and
// including ETX. The first packet gives 42 + 30 + 03 = 75 hex, equal to its last byte.
TEST(ProtocolUtilsForms, IecShowsTheReadablePacketAndBothBlockCheckCharacters) {
    test::TScriptedMessages messages;
    TIEC61107UtilsForm form;
    EXPECT_EQ(form.windowTitle().toStdString(), ProtocolUtilsTexts::IEC61107Caption);
    ProtocolUtilsFormsType(form, "IEC61107PacketEdit", "01 42 30 03 75");
    Click(form, "DecodeOwenPacketButton");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "DataPacketEdit"), "SOH 42 30 ETX 75");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "CalcCRCEdit"), "75");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "PacketCRCEdit"), "75");

    // Here ACK and STX both stay out of the sum: 41 + 03 = 44 hex, which differs from the 7F sent.
    // A mismatch shows as two different fields, not as an error box.
    ProtocolUtilsFormsType(form, "IEC61107PacketEdit", "06 02 41 03 7F");
    Click(form, "DecodeOwenPacketButton");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "DataPacketEdit"), "ACK STX 41 ETX 7F");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "CalcCRCEdit"), "44");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "PacketCRCEdit"), "7F");

    ProtocolUtilsFormsType(form, "IEC61107PacketEdit", "zz");
    Click(form, "DecodeOwenPacketButton");
    // The count covers the whole test, so it also proves that neither of the two decodings above
    // raised a box.
    ASSERT_EQ(messages.Shown.size(), 1u);
    EXPECT_EQ(messages.Shown[0].Kind, test::TMessageKind::Error);
    EXPECT_EQ(messages.Shown[0].Caption, ProtocolUtilsTexts::IEC61107Caption);
    EXPECT_EQ(messages.Shown[0].Text, ProtocolUtilsTexts::NoBuffer);
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "DataPacketEdit"), "ACK STX 41 ETX 7F");
    EXPECT_EQ(ProtocolUtilsFormsShown(form, "CalcCRCEdit"), "44");
}

}  // namespace orvik
