// List mode: the structure of .xz files read from their end, printed in
// three layouts, with totals over all files.
#pragma once

void list_file(const char* filename);
void list_totals();
