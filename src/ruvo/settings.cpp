/*
 * Keeps one settings record, read through a const reference, written through settings_edit.
 */
#include "settings.h"

namespace {

settings_record record; // filled by args

} // namespace

const settings_record& settings = record;

settings_record& settings_edit()
{
    return record;
}

const char stdin_filename[] = "(stdin)";
