#pragma once
// The protocol tool windows of the menu "Утилиты": the Owen packet decoder and encoder, the cryopump
// checksum and the IEC 61107 packet check. Each shows what ProtocolUtils computes; an error is a
// message box with the window's caption.
#include "ui/base/ModalForm.h"

class QLineEdit;

namespace orvik {

class TOwenUtilsForm : public TModalForm {
public:
    explicit TOwenUtilsForm(QWidget* owner = nullptr);
    void DecodeOwenPacketButtonClick();
    void EncodeDataButtonClick();

private:
    QLineEdit* OwenPacketEdit;
    QLineEdit* DataPacketEdit;
    QLineEdit* PacketCRCEdit;
    QLineEdit* CalcCRCEdit;
};

class TCryoUtilsForm : public TModalForm {
public:
    explicit TCryoUtilsForm(QWidget* owner = nullptr);
    void PacketEditChange();
    void CalcButtonClick();

private:
    QLineEdit* PacketEdit;
    QLineEdit* HexPacketEdit;
    QLineEdit* PacketCRCEdit;
    QLineEdit* CalcCRCEdit;
};

class TIEC61107UtilsForm : public TModalForm {
public:
    explicit TIEC61107UtilsForm(QWidget* owner = nullptr);
    void DecodeOwenPacketButtonClick();

private:
    QLineEdit* IEC61107PacketEdit;
    QLineEdit* PacketCRCEdit;
    QLineEdit* CalcCRCEdit;
    QLineEdit* DataPacketEdit;
};

// The three commands: each window runs modally, owned by owner, and is freed after.
void ShowOwenProtocolUtilsForm(QWidget* owner);
void ShowCryoUtilsForm(QWidget* owner);
void ShowIEC61107UtilsForm(QWidget* owner);

}  // namespace orvik
