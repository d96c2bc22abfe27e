#include "tools/manual/Manual.h"

#include <QAbstractTextDocumentLayout>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QPixmap>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/printf.h>

#include "foundation/Exceptions.h"
#include "tools/screens/EveryScreen.h"
#include "tools/screens/Screens.h"

namespace orvik {

namespace {
// The layout's unit is a pixel of 96 to the inch, as the windows' pictures are drawn; the PDF is
// written at a finer resolution and the pages scaled to it.
constexpr double UnitsPerInch = 96;
constexpr double Mm = UnitsPerInch / 25.4;
constexpr double PageWidth = 210 * Mm, PageHeight = 297 * Mm;
constexpr double SideMargin = 20 * Mm, TopMargin = 18 * Mm, BottomMargin = 14 * Mm, FooterHeight = 10 * Mm;
constexpr double BodyWidth = PageWidth - 2 * SideMargin;
constexpr double BodyHeight = PageHeight - TopMargin - BottomMargin - FooterHeight;
constexpr int PdfResolution = 300;
// A window drawn at three quarters of its size reads as it does on a screen held at arm's length; a
// wide or tall one is shrunk to the text's width or to two thirds of a page.
constexpr double PictureScale = 0.75;
constexpr double PictureMaxHeight = BodyHeight * 2 / 3;
// A heading this close to a page's end starts the next page, so it never stands alone there.
constexpr double HeadingKeepSpace = 90;
// Pixel sizes: the text, the code, the chapter and section headings, the captions.
constexpr int TextSize = 13, CodeSize = 12, CaptionSize = 12;
constexpr int HeadingSizes[] = {0, 22, 17, 14, 13};
constexpr const char* TextFont = "DejaVu Sans";
constexpr const char* CodeFont = "DejaVu Sans Mono";

QFont Font(const char* family, int size, bool bold = false) {
    QFont font(QString::fromUtf8(family));
    font.setPixelSize(size);
    font.setBold(bold);
    // Hinting would fit the glyphs to the screen's pixels, which the PDF does not have.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

std::unique_ptr<QTextDocument> NewDocument() {
    auto document = std::make_unique<QTextDocument>();
    document->setDefaultFont(Font(TextFont, TextSize));
    document->setUseDesignMetrics(true);
    document->setDocumentMargin(0);
    document->setPageSize(QSizeF(BodyWidth, BodyHeight));
    return document;
}

// A change lays out again only a step of the text, leaving the rest to the event loop, which a build
// tool does not run: the whole text is laid out anew before any position is read.
void LayOutWhole(QTextDocument& document) {
    document.markContentsDirty(0, document.characterCount());
    (void)document.pageCount();
}

// Where the block's text stands: a page break moves its lines, not the block's own position.
QRectF LinesRect(const QTextDocument& document, const QTextBlock& block) {
    document.documentLayout()->blockBoundingRect(block);  // laid out up to the block
    const QTextLayout* layout = block.layout();
    if (!layout || layout->lineCount() == 0) return document.documentLayout()->blockBoundingRect(block);
    const QPointF at = layout->position();
    const QRectF first = layout->lineAt(0).rect(), last = layout->lineAt(layout->lineCount() - 1).rect();
    return QRectF(at.x(), at.y() + first.top(), first.width(), last.bottom() - first.top());
}

int PageOf(const QTextDocument& document, const QTextBlock& block) {
    return static_cast<int>(std::floor(LinesRect(document, block).top() / BodyHeight));
}

struct TImageRef {
    std::string Caption;
    std::string Url;
    int Line = 0;
};

// Every image of the text, in order, with its line.
std::vector<TImageRef> ImageRefs(const std::string& text) {
    static const std::regex image(R"(!\[([^\]]*)\]\(([^)\s]*)\))");
    std::vector<TImageRef> refs;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number)
        for (auto it = std::sregex_iterator(line.begin(), line.end(), image); it != std::sregex_iterator();
             ++it)
            refs.push_back({(*it)[1].str(), (*it)[2].str(), number});
    return refs;
}

const TScreen* FindScreen(const std::string& name) {
    for (const TScreen& screen : RegisteredScreens())
        if (screen.Name == name) return &screen;
    return nullptr;
}

// Draws the document's page (from 0) at the top of the page the painter is on.
void DrawPage(QPainter& painter, const QTextDocument& document, int page) {
    painter.save();
    painter.translate(SideMargin, TopMargin - page * BodyHeight);
    // A picture moved to the next page may start a hair above it (the layout's fixed-point rounding):
    // the clip stops short of the page's end, so no sliver of it shows at the foot of this one.
    const QRectF clip(0, page * BodyHeight, BodyWidth, BodyHeight - 1.5);
    painter.setClipRect(clip);
    QAbstractTextDocumentLayout::PaintContext context;
    context.clip = clip;
    context.palette.setColor(QPalette::Text, Qt::black);
    document.documentLayout()->draw(&painter, context);
    painter.restore();
}

void DrawPageNumber(QPainter& painter, int number) {
    painter.save();
    painter.setFont(Font(TextFont, CaptionSize));
    painter.setPen(Qt::black);
    const QRectF footer(SideMargin, PageHeight - BottomMargin - FooterHeight, BodyWidth, FooterHeight);
    painter.drawText(footer, Qt::AlignHCenter | Qt::AlignBottom, QString::number(number));
    painter.restore();
}
}  // namespace

TManual::TManual(const std::string& path)
    : FTitle(NewDocument()), FContents(NewDocument()), FBody(NewDocument()) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream read;
    read << file.rdbuf();
    if (!file || read.str().empty()) throw Exception::Fmt(ManualTexts::Unreadable, path);
    const std::string text = read.str();

    FBody->setMarkdown(QString::fromStdString(text), QTextDocument::MarkdownDialectGitHub);
    LoadPictures(path, text);
    // Headings and code in the manual's own sizes; a chapter starts a page.
    for (QTextBlock block = FBody->begin(); block.isValid(); block = block.next()) {
        const int level = block.blockFormat().headingLevel();
        if (level > 0 && level < static_cast<int>(std::size(HeadingSizes))) {
            QTextCursor cursor(block);
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            QTextCharFormat heading;
            heading.setFont(Font(TextFont, HeadingSizes[level], true));
            cursor.mergeCharFormat(heading);
            QTextBlockFormat spacing;
            spacing.setTopMargin(level == 1 ? 0 : 14);
            spacing.setBottomMargin(8);
            if (level == 1 && block != FBody->begin())
                spacing.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
            cursor.mergeBlockFormat(spacing);
            continue;
        }
        // Paragraphs apart, list items close, code on a grey ground; pictures and captions as placed.
        QTextBlockFormat spacing;
        const QTextBlockFormat format = block.blockFormat();
        if (format.hasProperty(QTextFormat::BlockCodeFence)) {
            spacing.setBackground(QColor(240, 240, 240));
            spacing.setLeftMargin(8);
            spacing.setTopMargin(2);
            spacing.setBottomMargin(8);
        } else if (block.textList()) {
            spacing.setBottomMargin(2);
        } else if (format.alignment() != Qt::AlignHCenter && !QTextCursor(block).currentTable()) {
            spacing.setBottomMargin(7);
        }
        QTextCursor(block).mergeBlockFormat(spacing);
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().fontFixedPitch()) continue;
            QTextCursor code(FBody.get());
            code.setPosition(fragment.position());
            code.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            QTextCharFormat format;
            format.setFont(Font(CodeFont, CodeSize));
            format.setFontFixedPitch(true);
            code.mergeCharFormat(format);
        }
    }
    LayOutWhole(*FBody);
    KeepHeadingsWithTheirText();

    QTextCursor title(FTitle.get());
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    QTextFrameFormat down = FTitle->rootFrame()->frameFormat();
    down.setTopMargin(BodyHeight / 3);
    FTitle->rootFrame()->setFrameFormat(down);
    QTextCharFormat big;
    big.setFont(Font(TextFont, 34, true));
    title.setBlockFormat(centred);
    title.insertText(QString::fromUtf8(ManualTexts::Title), big);
    centred.setTopMargin(18);
    QTextCharFormat sub;
    sub.setFont(Font(TextFont, 22));
    title.insertBlock(centred, sub);
    title.insertText(QString::fromUtf8(ManualTexts::Subtitle));
    QTextCharFormat version;
    version.setFont(Font(TextFont, TextSize));
    title.insertBlock(centred, version);
    title.insertText(QString::fromStdString(fmt::sprintf(ManualTexts::VersionLine, ORVIK_VERSION)));

    // The contents' page numbers count its own pages: laid out again until its length holds.
    for (int round = 0; round < 3; ++round) {
        FindPages();
        MakeContents();
        const int pages = FContents->pageCount();
        if (pages == FContentsPages) break;
        FContentsPages = pages;
    }
}

TManual::~TManual() = default;

void TManual::LoadPictures(const std::string& path, const std::string& text) {
    RegisterEveryScreen();
    const std::vector<TImageRef> refs = ImageRefs(text);
    const std::string scheme = ManualTexts::ScreenScheme;
    for (const TImageRef& ref : refs) {
        if (ref.Url.rfind(scheme, 0) != 0)
            throw Exception::Fmt(ManualTexts::NotScreen, path, ref.Line, ref.Url);
        const std::string name = ref.Url.substr(scheme.size());
        const TScreen* screen = FindScreen(name);
        if (!screen) throw Exception::Fmt(ManualTexts::UnknownScreen, path, ref.Line, name);
        QImage image;
        try {
            image = GrabScreen(*screen).toImage();
        } catch (...) {
            throw Exception::Fmt(ManualTexts::NotGrabbed, path, ref.Line, name,
                                 ExceptionMessage(std::current_exception()));
        }
        // Opaque: the page is white, and a picture without an alpha mask is one image in the PDF.
        image = image.convertToFormat(QImage::Format_RGB32);
        image.setDevicePixelRatio(1);
        FBody->addResource(QTextDocument::ImageResource, QUrl(QString::fromStdString(ref.Url)), image);
        FPictures.push_back({name, ref.Caption, ref.Line, 0});
    }

    // Each picture sized to the page, centred, with its caption under it; from the last, so that a
    // caption put in moves none of the pictures still to do.
    struct TPlaced {
        int Position, Length;
        QTextImageFormat Format;
    };
    std::vector<TPlaced> images;
    for (QTextBlock block = FBody->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                images.push_back({it.fragment().position(), it.fragment().length(),
                                  it.fragment().charFormat().toImageFormat()});
    if (images.size() != refs.size())
        throw Exception::Fmt(ManualTexts::PicturesLost, path, images.size(), refs.size());
    for (std::size_t i = images.size(); i-- > 0;) {
        QTextImageFormat format = images[i].Format;
        if (format.name().toStdString() != refs[i].Url)
            throw Exception::Fmt(ManualTexts::PictureMoved, path, refs[i].Line, refs[i].Url);
        const QImage image =
            FBody->resource(QTextDocument::ImageResource, QUrl(format.name())).value<QImage>();
        const double scale =
            std::min({PictureScale, BodyWidth / image.width(), PictureMaxHeight / image.height()});
        format.setWidth(image.width() * scale);
        format.setHeight(image.height() * scale);
        QTextCursor cursor(FBody.get());
        cursor.setPosition(images[i].Position);
        cursor.setPosition(images[i].Position + images[i].Length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(format);
        QTextBlockFormat centred;
        centred.setAlignment(Qt::AlignHCenter);
        centred.setTopMargin(6);
        centred.setBottomMargin(0);
        cursor.mergeBlockFormat(centred);
        cursor.movePosition(QTextCursor::EndOfBlock);
        QTextBlockFormat caption;
        caption.setAlignment(Qt::AlignHCenter);
        caption.setBottomMargin(12);
        QTextCharFormat italic;
        italic.setFont(Font(TextFont, CaptionSize));
        italic.setFontItalic(true);
        cursor.insertBlock(caption, italic);
        cursor.insertText(QString::fromStdString(
            fmt::sprintf(ManualTexts::PictureCaption, static_cast<int>(i + 1), refs[i].Caption)));
    }
}

void TManual::KeepHeadingsWithTheirText() {
    for (QTextBlock block = FBody->begin(); block.isValid(); block = block.next()) {
        if (block.blockFormat().headingLevel() == 0 ||
            block.blockFormat().pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
            continue;
        const QRectF rect = LinesRect(*FBody, block);
        const double pageEnd = (std::floor(rect.top() / BodyHeight) + 1) * BodyHeight;
        if (rect.bottom() + HeadingKeepSpace <= pageEnd) continue;
        QTextBlockFormat format;
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        QTextCursor(block).mergeBlockFormat(format);
        LayOutWhole(*FBody);
    }
}

void TManual::FindPages() {
    const int firstBodyPage = 2 + FContentsPages;
    FHeadings.clear();
    std::size_t picture = 0;
    for (QTextBlock block = FBody->begin(); block.isValid(); block = block.next()) {
        const int level = block.blockFormat().headingLevel();
        if (level == 1 || level == 2)
            FHeadings.push_back({level, block.text().toStdString(), firstBodyPage + PageOf(*FBody, block)});
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat() && picture < FPictures.size())
                FPictures[picture++].Page = firstBodyPage + PageOf(*FBody, block);
    }
}

void TManual::MakeContents() {
    FContents->clear();
    QTextCursor cursor(FContents.get());
    QTextBlockFormat titleFormat;
    titleFormat.setBottomMargin(12);
    QTextCharFormat titleFont;
    titleFont.setFont(Font(TextFont, HeadingSizes[1], true));
    cursor.setBlockFormat(titleFormat);
    cursor.insertText(QString::fromUtf8(ManualTexts::ContentsTitle), titleFont);
    if (FHeadings.empty()) return;

    QTextTableFormat tableFormat;
    tableFormat.setBorder(0);
    tableFormat.setCellPadding(2);
    tableFormat.setCellSpacing(0);
    tableFormat.setWidth(QTextLength(QTextLength::PercentageLength, 100));
    tableFormat.setColumnWidthConstraints(
        {QTextLength(QTextLength::PercentageLength, 90), QTextLength(QTextLength::PercentageLength, 10)});
    cursor.insertBlock();
    QTextTable* table = cursor.insertTable(static_cast<int>(FHeadings.size()), 2, tableFormat);
    for (std::size_t row = 0; row < FHeadings.size(); ++row) {
        const TManualHeading& heading = FHeadings[row];
        QTextCharFormat font;
        font.setFont(Font(TextFont, TextSize, heading.Level == 1));
        QTextBlockFormat indent;
        indent.setLeftMargin(heading.Level == 1 ? 0 : 20);
        indent.setTopMargin(heading.Level == 1 && row > 0 ? 6 : 0);
        QTextCursor name = table->cellAt(static_cast<int>(row), 0).firstCursorPosition();
        name.setBlockFormat(indent);
        name.insertText(QString::fromStdString(heading.Text), font);
        QTextBlockFormat right;
        right.setAlignment(Qt::AlignRight);
        right.setTopMargin(indent.topMargin());
        QTextCursor page = table->cellAt(static_cast<int>(row), 1).firstCursorPosition();
        page.setBlockFormat(right);
        page.insertText(QString::number(heading.Page), font);
    }
}

int TManual::PageCount() const {
    return 1 + FContentsPages + FBody->pageCount();
}

void TManual::WritePdf(const std::string& path) const {
    QPdfWriter writer(QString::fromStdString(path));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setResolution(PdfResolution);
    writer.setTitle(QString::fromUtf8(ManualTexts::Title) + ". " + QString::fromUtf8(ManualTexts::Subtitle));
    writer.setCreator(QStringLiteral("orvik_manual"));
    QPainter painter;
    if (!painter.begin(&writer)) throw Exception::Fmt(ManualTexts::NotWritten, path);
    painter.scale(PdfResolution / UnitsPerInch, PdfResolution / UnitsPerInch);
    int number = 1;
    auto newPage = [&] {
        writer.newPage();
        ++number;
    };
    DrawPage(painter, *FTitle, 0);
    for (int page = 0; page < FContentsPages; ++page) {
        newPage();
        DrawPage(painter, *FContents, page);
        DrawPageNumber(painter, number);
    }
    for (int page = 0; page < FBody->pageCount(); ++page) {
        newPage();
        DrawPage(painter, *FBody, page);
        DrawPageNumber(painter, number);
    }
    if (!painter.end()) throw Exception::Fmt(ManualTexts::NotWritten, path);
}

}  // namespace orvik
