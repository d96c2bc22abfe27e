// orvik_manual <manual.md> <output.pdf>: the user manual as a PDF, with the windows' pictures drawn on
// Qt's offscreen platform unless another is asked for, so a build without a display makes it. Prints
// what it wrote; the status is 1, with the reason, when the text cannot be read, names a screen the
// registry lacks, or the PDF cannot be written.
#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <exception>

#include "foundation/Exceptions.h"
#include "tools/manual/Manual.h"
#include "ui/base/Application.h"

namespace {
inline constexpr const char* Usage = "usage: orvik_manual <manual.md> <output.pdf>\n";
inline constexpr const char* Failure = "orvik_manual: %s\n";
inline constexpr const char* Written =
    "orvik_manual: %d pages (contents: %d), %zu headings, %zu pictures in %s\n";
inline constexpr const char* PlatformVariable = "QT_QPA_PLATFORM";
inline constexpr const char* Offscreen = "offscreen";
}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet(PlatformVariable)) qputenv(PlatformVariable, QByteArray(Offscreen));
    orvik::TOrvikApplication app(argc, argv);
    if (argc != 3) {
        std::fputs(Usage, stderr);
        return 2;
    }
    try {
        const orvik::TManual manual(argv[1]);
        manual.WritePdf(argv[2]);
        std::printf(Written, manual.PageCount(), manual.ContentsPages(), manual.Headings().size(),
                    manual.Pictures().size(), argv[2]);
        return 0;
    } catch (...) {
        std::fprintf(stderr, Failure, orvik::ExceptionMessage(std::current_exception()).c_str());
        return 1;
    }
}
