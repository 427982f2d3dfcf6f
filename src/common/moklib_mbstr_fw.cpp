/*
 * Converts columns to printf's byte-counted width: 5 bytes showing 4 columns, padded to 10, need a
 * width of 11.
 */
#include "moklib.h"

int moklib_mbstr_fw(const char* str, int columns_min)
{
    size_t len;
    const size_t width = moklib_mbstr_width(str, &len);
    if (width == SIZE_MAX)
        return -1;

    const size_t columns = static_cast<size_t>(columns_min);
    if (width > columns)
        return 0;
    if (width < columns)
        return static_cast<int>(len + (columns - width));
    return static_cast<int>(len);
}
