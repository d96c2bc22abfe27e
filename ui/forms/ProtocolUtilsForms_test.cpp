// The protocol tool windows offscreen: what each shows for a typed packet and the errors they give.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/ProtocolUtils.h"
#include "ui/forms/ProtocolUtilsForms.h"

namespace orvik {

namespace {
using test::FindChild;
namespace T = ProtocolUtilsTexts;

QLineEdit& Edit(QWidget& form, const char* name) {
    return FindChild<QLineEdit>(form, name);
}
// Clears first and then sends key presses, so the edit gets the text character by character, as
// from a user.
void Type(QWidget& form, const char* name, const std::string& text) {
    QLineEdit& edit = Edit(form, name);
    edit.clear();
    QTest::keyClicks(&edit, QString::fromStdString(text));
}
std::string Shown(QWidget& form, const char* name) {
    return Edit(form, name).text().toStdString();
}
void Click(QWidget& form, const char* name) {
    FindChild<QPushButton>(form, name).click();
}
}  // namespace

TEST(ProtocolUtilsForms, OwenEncodesDataIntoItsTextFormAndDecodesTheFrameBack) {
    TOwenUtilsForm form;
    EXPECT_EQ(form.windowTitle().toStdString(), T::OwenCaption);
    // Each byte becomes two letters, G plus the tetrad: 00 gives GG, 30 gives JG, D6 gives TM and
    // 81 gives OH. The CRC 45 AC follows as KLQS, which makes 14 bytes with the # and the carriage
    // return.
    Type(form, "DataPacketEdit", "00 30 D6 81");
    Click(form, "EncodeDataButton");
    // "#GGJGTMOHKLQS" and a carriage return.
    EXPECT_EQ(Shown(form, "OwenPacketEdit"), "23 47 47 4A 47 54 4D 4F 48 4B 4C 51 53 0D");

    // Emptied so that the text checked below can only come from the decoding; the frame stays in
    // its own field.
    Edit(form, "DataPacketEdit").clear();
    Click(form, "DecodeOwenPacketButton");
    // The decoded data keeps the two CRC bytes at its end.
    EXPECT_EQ(Shown(form, "DataPacketEdit"), "00 30 D6 81 45 AC");
    EXPECT_EQ(Shown(form, "CalcCRCEdit"), "45 AC");
    EXPECT_EQ(Shown(form, "PacketCRCEdit"), "45 AC");

    // A changed last tetrad: the packet's CRC and the computed one part.
    Type(form, "OwenPacketEdit", "23 47 47 4A 47 54 4D 4F 48 4B 4C 51 52 0D");
    // 52 is R, 11 above G, so the last byte reads AB; the CRC computed over the four data bytes is
    // still 45 AC.
    Click(form, "DecodeOwenPacketButton");
    EXPECT_EQ(Shown(form, "PacketCRCEdit"), "45 AB");
    EXPECT_EQ(Shown(form, "CalcCRCEdit"), "45 AC");

    // Two decoded bytes carry no CRC: the bytes show, both CRC fields are emptied.
    Type(form, "OwenPacketEdit", "23 47 47 47 48 0D");
    // The letters GGGH give the tetrads 0, 0, 0 and 1.
    Click(form, "DecodeOwenPacketButton");
    EXPECT_EQ(Shown(form, "DataPacketEdit"), "00 01");
    EXPECT_EQ(Shown(form, "CalcCRCEdit"), "");
    EXPECT_EQ(Shown(form, "PacketCRCEdit"), "");
}

TEST(ProtocolUtilsForms, AnUnreadablePacketIsAnErrorBoxAndTheFieldsKeepTheirTexts) {
    // The text is typed into edit, button is pressed, and error is the message expected.
    struct Case {
        const char* edit;
        const char* button;
        const char* text;
        const char* error;
    };
    test::TScriptedMessages messages;
    TOwenUtilsForm form;
    for (const Case& c : {
             Case{"OwenPacketEdit", "DecodeOwenPacketButton", "zz", T::NoBuffer},
             Case{"OwenPacketEdit", "DecodeOwenPacketButton", "23 0D", T::NoOwenHex},        // "#" + CR alone
             Case{"OwenPacketEdit", "DecodeOwenPacketButton", "23 47 46 0D", T::NoOwenHex},  // "F" < "G"
             Case{"DataPacketEdit", "EncodeDataButton", "zz", T::NoBuffer},
         }) {
        SCOPED_TRACE(std::string(c.button) + " " + c.text);
        // The four fields get a known text first; Type then replaces the one under test.
        for (const char* name : {"OwenPacketEdit", "DataPacketEdit", "PacketCRCEdit", "CalcCRCEdit"})
            Edit(form, name).setText("kept");
        Type(form, c.edit, c.text);
        Click(form, c.button);
        // Stops the test on a wrong count, because the next lines read element 0.
        ASSERT_EQ(messages.Shown.size(), 1u);
        EXPECT_EQ(messages.Shown[0].Kind, test::TMessageKind::Error);
        EXPECT_EQ(messages.Shown[0].Caption, T::OwenCaption);
        EXPECT_EQ(messages.Shown[0].Text, c.error);
        for (const char* name : {"OwenPacketEdit", "DataPacketEdit", "PacketCRCEdit", "CalcCRCEdit"})
            if (std::string(name) != c.edit) {
                EXPECT_EQ(Shown(form, name), "kept") << name;
            }
        // The list outlives the loop pass, so it is emptied for the count of one to hold in the
        // next case.
        messages.Shown.clear();
    }
}

TEST(ProtocolUtilsForms, CryopumpShowsTheTextsBytesAndItsChecksumCharacter) {
    // packetCRC is the last byte of the text and calcCRC the value computed over the bytes before
    // it, so P01Jx still expects 68.
    struct Case {
        const char* text;
        const char* hex;
        const char* packetCRC;
        const char* calcCRC;
    };
    TCryoUtilsForm form;
    EXPECT_EQ(form.windowTitle().toStdString(), T::CryoCaption);
    for (const Case& c : {
             // For P01J the sum is 50 + 30 + 31 + 4A = FB hex. Its top two bits, exclusive-ored
             // into the lowest two, leave 38 in the low six bits, and adding 30 makes 68, the
             // letter h. C6 gives 05 and then 35 the same way.
             Case{"P01Jh", "50 30 31 4A 68", "68", "68 (h)"},
             Case{"P01Jx", "50 30 31 4A 78", "78", "68 (h)"},
             // The project code page: one byte per Cyrillic letter.
             Case{"Жh", "C6 68", "68", "35 (5)"},
             Case{"", "", "", ""},
         }) {
        SCOPED_TRACE(c.text);
        // Set, not typed: the test's key clicks are ASCII only; a set text raises the change too.
        Edit(form, "PacketEdit").setText(QString::fromUtf8(c.text));
        // The bytes follow the text at once, before the button is pressed.
        EXPECT_EQ(Shown(form, "HexPacketEdit"), c.hex);
        Click(form, "CalcButton");
        EXPECT_EQ(Shown(form, "PacketCRCEdit"), c.packetCRC);
        EXPECT_EQ(Shown(form, "CalcCRCEdit"), c.calcCRC);
    }
}

TEST(ProtocolUtilsForms, IecShowsTheReadablePacketAndBothBlockCheckCharacters) {
    test::TScriptedMessages messages;
    TIEC61107UtilsForm form;
    EXPECT_EQ(form.windowTitle().toStdString(), T::IEC61107Caption);
    Type(form, "IEC61107PacketEdit", "01 42 30 03 75");
    // The button has the same object name as the one in the Owen window; the lookup goes through
    // the given form, so the two do not collide.
    Click(form, "DecodeOwenPacketButton");
    EXPECT_EQ(Shown(form, "DataPacketEdit"), "SOH 42 30 ETX 75");
    // 42 + 30 + 03 = 75 hex: the sum starts after SOH and includes ETX.
    EXPECT_EQ(Shown(form, "CalcCRCEdit"), "75");
    EXPECT_EQ(Shown(form, "PacketCRCEdit"), "75");

    Type(form, "IEC61107PacketEdit", "06 02 41 03 7F");
    Click(form, "DecodeOwenPacketButton");
    EXPECT_EQ(Shown(form, "DataPacketEdit"), "ACK STX 41 ETX 7F");
    // 41 + 03 = 44 hex: ACK and STX stay out of the sum, and the closing 7F is the packet's own
    // character.
    EXPECT_EQ(Shown(form, "CalcCRCEdit"), "44");
    EXPECT_EQ(Shown(form, "PacketCRCEdit"), "7F");

    Type(form, "IEC61107PacketEdit", "zz");
    Click(form, "DecodeOwenPacketButton");
    // One message in total also shows that the two packets before raised none.
    ASSERT_EQ(messages.Shown.size(), 1u);
    EXPECT_EQ(messages.Shown[0].Kind, test::TMessageKind::Error);
    EXPECT_EQ(messages.Shown[0].Caption, T::IEC61107Caption);
    EXPECT_EQ(messages.Shown[0].Text, T::NoBuffer);
    // The fields still hold the result of the packet before.
    EXPECT_EQ(Shown(form, "DataPacketEdit"), "ACK STX 41 ETX 7F");
    EXPECT_EQ(Shown(form, "CalcCRCEdit"), "44");
}

}  // namespace orvik
