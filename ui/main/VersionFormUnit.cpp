/*
 * Shows a modal box with the program's icon, name and version. The facts are passed to the form as
 * optional values, so the layout can be built from any set of them, and a missing or empty one
 * falls back to a default text.
 */
#include "ui/main/VersionFormUnit.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "foundation/OSUnit.h"
#include "ui/base/DialogsControl.h"

namespace orvik {

// The braces fill the struct by position: product name first, then file version.
TVersionFacts ProgramVersionFacts() {
    const TVersionInfo& info = VersionInfo();
    return {info.GetProductName(), info.GetFileVersion()};
}

TVersionForm::TVersionForm(QWidget* owner, const TVersionFacts& facts) : TModalForm(owner) {
    setObjectName("VersionForm");
    // An absent name and an empty one are treated alike; both give the default caption.
    const bool named = facts.ProductName && !facts.ProductName->empty();
    setWindowTitle(QString::fromStdString(named ? *facts.ProductName : VersionFormTexts::DefaultCaption));
    auto* column = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* image = new QLabel(this);
    image->setObjectName("Image1");
    // The program's own icon, else the style's computer icon (no icon set on the application).
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    image->setPixmap(icon.pixmap(48, 48));
    auto* version = new QLabel(this);
    version->setObjectName("Label1");
    const bool known = facts.FileVersion && !facts.FileVersion->empty();
    // The unknown text goes in first and is replaced only when there is a version to show.
    version->setText(QString::fromUtf8(VersionFormTexts::UnknownVersion));
    if (known)
        version->setText(QString::fromUtf8(VersionFormTexts::VersionLine) +
                         QString::fromStdString(*facts.FileVersion));
    row->addWidget(image);
    row->addSpacing(12);
    row->addWidget(version, 1);
    column->addLayout(row);
    auto* bevel = new QFrame(this);
    bevel->setObjectName("Bevel1");
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    column->addWidget(bevel);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* close = new QPushButton(QString::fromUtf8(VersionFormTexts::Close), this);
    close->setObjectName("BitBtn1");
    // As the default button it also answers Enter, which closes the box.
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    column->addLayout(buttons);
}

void ShowVersionForm(QWidget* owner) {
    // The facts are left to the constructor's default argument.
    TVersionForm form(owner);
    TRegisteredDialog(form).Exec();
}

}  // namespace orvik
