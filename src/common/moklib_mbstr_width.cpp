#include <string.h>
#include <wchar.h>

#include "moklib.h"

size_t moklib_mbstr_width(const char* str, size_t* bytes)
{
    const size_t len = strlen(str);
    if (bytes != nullptr)
        *bytes = len;

    // Printable ASCII is one column per byte in every charset glibc offers
    // as a locale's, and list mode measures numbers many times per block.
    size_t ascii = 0;
    while (ascii < len && str[ascii] >= 0x20 && str[ascii] < 0x7F)
        ++ascii;
    if (ascii == len)
        return len;

    mbstate_t state{};
    size_t width = 0;
    size_t i = 0;
    while (i < len) {
        wchar_t wc;
        const size_t ret = mbrtowc(&wc, str + i, len - i, &state);
        if (ret < 1 || ret > len)
            return SIZE_MAX;
        i += ret;

        const int wc_width = wcwidth(wc);
        if (wc_width < 0)
            return SIZE_MAX;
        width += static_cast<size_t>(wc_width);
    }

    // A shift sequence left open at the end makes the text invalid.
    if (!mbsinit(&state))
        return SIZE_MAX;

    return width;
}
