// The names of the integrity checks by check ID, untranslated; list mode
// translates them for people, machine output never does.
#pragma once

#include <lzma.h>

#include "moklib.h"

inline constexpr unsigned check_id_count = LZMA_CHECK_ID_MAX + 1;

inline constexpr char check_names[check_id_count][12] = {
    N_("None"),       N_("CRC32"),      N_("Unknown-2"),  N_("Unknown-3"),
    N_("CRC64"),      N_("Unknown-5"),  N_("Unknown-6"),  N_("Unknown-7"),
    N_("Unknown-8"),  N_("Unknown-9"),  N_("SHA-256"),    N_("Unknown-11"),
    N_("Unknown-12"), N_("Unknown-13"), N_("Unknown-14"), N_("Unknown-15"),
};
