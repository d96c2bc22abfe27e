/*
 * Wraps iconv and a C library locale for character conversion. The two iconv functions open a
 * descriptor for the call and close it once conversion is over, while UpperCaseCodePoint keeps one
 * locale for the life of the process. Failures come back as false, not as exceptions.
 */
#include "platform/CharSets.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cstddef>

#include "platform/Sockets.h"

namespace orvik::platform {

bool ReadSingleByteCodePage(const std::string& name, std::array<std::string, 256>& utf8, std::string& error) {
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        error = SystemErrorText(errno);
        return false;
    }
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        char out[8];
        char* inPtr = &in;
        char* outPtr = out;
        std::size_t inLeft = 1, outLeft = sizeof(out);
        // Resets the descriptor, so a byte that failed leaves no state behind for the next.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        utf8[b].clear();
        if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0)
            utf8[b].assign(out, static_cast<std::size_t>(outPtr - out));
    }
    iconv_close(cd);
    return true;
}

bool Utf16LeToUtf8(std::string_view in, std::string& out) {
    const iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    char chunk[1024];
    bool ok = true;
    while (inLeft > 0) {
        char* outPtr = chunk;
        std::size_t outLeft = sizeof chunk;
        const std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // Saved at once, because append may change errno.
        const int err = errno;
        out.append(chunk, sizeof chunk - outLeft);
        if (r != static_cast<std::size_t>(-1)) continue;
        // The chunk is full; iconv has moved inPtr on, so the next round continues from there.
        if (err == E2BIG) continue;
        // An invalid or cut sequence; out keeps the text converted before it.
        ok = false;
        break;
    }
    iconv_close(cd);
    return ok;
}

bool UpperCaseCodePoint(char32_t cp, char32_t& upper) {
    // Created once on first use; a failure is remembered too.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!locale) return false;
    upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
    return true;
}

}  // namespace orvik::platform
