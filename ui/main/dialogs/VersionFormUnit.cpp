/*
 * Builds a modal window in code from two optional version strings and runs it. The constructor
 * takes a TVersionFacts, so it can be shown with other values than those ProgramVersionFacts reads
 * from the program. Missing strings are replaced by fixed texts while the labels are filled. The
 * caption set there is used again later, when a clicked contact line passes it along with its
 * address to OpenOnDesktop.
 */
#include "ui/main/dialogs/VersionFormUnit.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "foundation/OSUnit.h"
#include "ui/base/DefaultHandler.h"
#include "ui/base/DialogsControl.h"

namespace orvik {

namespace {
// A contact line that opens its address when clicked, drawn as a link.
class TContactLabel : public QLabel {
public:
    TContactLabel(const char* text, const char* address, QWidget* owner)
        : QLabel(QString::fromUtf8(text), owner), FAddress(address) {
        setCursor(Qt::PointingHandCursor);
        QFont underlined = font();
        underlined.setUnderline(true);
        setFont(underlined);
        QPalette linkColour = palette();
        // QLabel paints its text with the WindowText role, so the palette's own Link colour is
        // copied there.
        linkColour.setColor(QPalette::WindowText, linkColour.color(QPalette::Link));
        setPalette(linkColour);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Qt sends the release to the widget that took the press, so the rect check lets a user
        // cancel by dragging off the label before letting go.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            OpenOnDesktop(FAddress, window()->windowTitle().toStdString());
        QLabel::mouseReleaseEvent(event);
    }

private:
    // Only the pointer is kept, so the address must outlive the label; the callers here pass
    // constexpr literals.
    const char* FAddress;
};
}  // namespace

TVersionFacts ProgramVersionFacts() {
    const TVersionInfo& info = VersionInfo();
    return {info.GetProductName(), info.GetFileVersion()};
}

TVersionForm::TVersionForm(QWidget* owner, const TVersionFacts& facts) : TModalForm(owner) {
    setObjectName("VersionForm");
    // A missing name and an empty one count alike: both give DefaultCaption.
    const bool named = facts.ProductName && !facts.ProductName->empty();
    setWindowTitle(QString::fromStdString(named ? *facts.ProductName : VersionFormTexts::DefaultCaption));
    auto* column = new QVBoxLayout(this);
    // Created without a parent; addLayout below hands it to the column, which then owns it.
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
    // The fallback goes in first and is replaced only when a version is known: "2.1" gives the
    // VersionLine prefix followed by 2.1.
    version->setText(QString::fromUtf8(VersionFormTexts::UnknownVersion));
    if (known)
        version->setText(QString::fromUtf8(VersionFormTexts::VersionLine) +
                         QString::fromStdString(*facts.FileVersion));
    auto* maker = new QLabel(QString::fromUtf8(VersionFormTexts::Maker), this);
    maker->setObjectName("Label2");
    auto* mail = new TContactLabel(VersionFormTexts::Mail, VersionFormTexts::MailAddress, this);
    mail->setObjectName("Label3");
    auto* web = new TContactLabel(VersionFormTexts::Web, VersionFormTexts::WebAddress, this);
    web->setObjectName("Label4");
    auto* lines = new QVBoxLayout;
    lines->addWidget(version);
    lines->addWidget(maker);
    lines->addWidget(mail);
    lines->addWidget(web);
    row->addWidget(image, 0, Qt::AlignTop);
    row->addSpacing(12);
    row->addLayout(lines, 1);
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
    // Enter then presses this button, which ends the dialog through accept.
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    column->addLayout(buttons);
}

void ShowVersionForm(QWidget* owner) {
    // The facts argument is left to its default, so the version block is read anew for each
    // window. The form lives on the stack and takes its child widgets with it on return.
    TVersionForm form(owner);
    TRegisteredDialog(form).Exec();
}

}  // namespace orvik
