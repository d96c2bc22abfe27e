#pragma once
// The user manual: its Markdown text laid out on A4 pages, with a title page, a table of contents
// whose page numbers come from the laid-out text, and the windows' pictures: an image
// "screen:<name>" is that screen of the screenshot registry, grabbed as it draws now. Written as a
// PDF beside the program, which its help command opens.
#include <memory>
#include <string>
#include <vector>

class QTextDocument;

namespace orvik {

namespace ManualTexts {
inline constexpr const char* ScreenScheme = "screen:";
inline constexpr const char* Unreadable = "cannot read the manual %s";
inline constexpr const char* UnknownScreen = "%s:%d: no screen \"%s\" is registered";
inline constexpr const char* NotScreen = "%s:%d: the picture \"%s\" is no screen (screen:<name>)";
inline constexpr const char* NotGrabbed = "%s:%d: the screen \"%s\" was not drawn: %s";
inline constexpr const char* PicturesLost = "%s: %zu pictures laid out of the %zu the text names";
inline constexpr const char* PictureMoved = "%s:%d: the picture \"%s\" is not laid out where the text has it";
inline constexpr const char* NotWritten = "cannot write %s";
inline constexpr const char* Title = "Orvik сервер";
inline constexpr const char* Subtitle = "Руководство пользователя";
inline constexpr const char* VersionLine = "Версия %s";
inline constexpr const char* ContentsTitle = "Содержание";
inline constexpr const char* PictureCaption = "Рис. %d. %s";
}  // namespace ManualTexts

struct TManualHeading {
    int Level = 1;  // 1: a chapter, 2: a section of it
    std::string Text;
    int Page = 0;  // of the PDF, the title page being 1
};

struct TManualPicture {
    std::string Screen;
    std::string Caption;
    int Line = 0;  // of the text
    int Page = 0;
};

class TManual {
public:
    // Reads the text and grabs every screen it names (the registry is filled here; an application
    // object must exist). Raises naming the file, the line and the screen when a picture cannot be
    // had, and the file when it cannot be read.
    explicit TManual(const std::string& path);
    ~TManual();
    TManual(const TManual&) = delete;
    TManual& operator=(const TManual&) = delete;

    int PageCount() const;
    // The table of contents starts on the page after the title page.
    int ContentsPages() const { return FContentsPages; }
    // The chapters and sections, in the text's order, with their pages.
    const std::vector<TManualHeading>& Headings() const { return FHeadings; }
    const std::vector<TManualPicture>& Pictures() const { return FPictures; }

    // Raises when the file cannot be written.
    void WritePdf(const std::string& path) const;

private:
    void LoadPictures(const std::string& path, const std::string& text);
    void KeepHeadingsWithTheirText();
    void FindPages();
    void MakeContents();

    std::unique_ptr<QTextDocument> FTitle, FContents, FBody;
    int FContentsPages = 1;
    std::vector<TManualHeading> FHeadings;
    std::vector<TManualPicture> FPictures;
};

}  // namespace orvik
