// Destination names from source names: a suffix added when compressing,
// a known one removed or mapped back to .tar when decompressing.
#include "suffix.h"

#include <stdlib.h>
#include <string.h>

#include <array>
#include <span>
#include <string_view>

#include "message.h"
#include "moklib.h"
#include "settings.h"
#include "support.h"

namespace {

struct suffix_pair {
    std::string_view compressed;
    std::string_view uncompressed;
};

// Tried in this order whatever the format, so a.lzma loses its suffix under -F xz too.
constexpr std::array<suffix_pair, 4> suffix_pairs{{
    {".xz", ""},
    {".txz", ".tar"},
    {".lzma", ""},
    {".tlz", ".tar"},
}};

// The first entry is the one appended. All entries are string literals, so
// data() is a terminated string for the messages.
constexpr std::array<std::string_view, 2> xz_suffixes{".xz", ".txz"};
constexpr std::array<std::string_view, 2> lzma_suffixes{".lzma", ".tlz"};

std::span<const std::string_view> format_suffixes(format_type format)
{
    switch (format) {
    case fmt_lzma:
        return lzma_suffixes;
    case fmt_raw:
        return {};
    case fmt_auto:
    case fmt_xz:
        break;
    }
    return xz_suffixes;
}

bool is_dir_sep(char c)
{
    return c == '/';
}

bool has_dir_sep(const char* str)
{
    return strchr(str, '/') != nullptr;
}

// Length of name without suffix, or 0 when it does not end in it. A name
// must keep a character of its own, in its last component, before the suffix.
size_t test_suffix(std::string_view suffix, std::string_view name)
{
    if (name.size() <= suffix.size())
        return 0;
    const size_t kept = name.size() - suffix.size();
    if (is_dir_sep(name[kept - 1]) || !name.ends_with(suffix))
        return 0;
    return kept;
}

char* join_name(std::string_view head, std::string_view tail)
{
    char* const name = static_cast<char*>(xrealloc(nullptr, head.size() + tail.size() + 1));
    memcpy(name, head.data(), head.size());
    // An empty tail may have no storage at all, and memcpy wants a pointer.
    if (!tail.empty())
        memcpy(name + head.size(), tail.data(), tail.size());
    name[head.size() + tail.size()] = '\0';
    return name;
}

void report_raw_needs_suffix(const char* name)
{
    message_error(_("%s: With --format=raw, --suffix=.SUF is required unless writing to stdout"),
                  name);
}

char* compressed_name(const char* src_name, std::string_view name)
{
    for (const std::string_view suffix : format_suffixes(settings.format)) {
        if (test_suffix(suffix, name) != 0) {
            message_warning(_("%s: File already has `%s' suffix, skipping"), src_name,
                            suffix.data());
            return nullptr;
        }
    }
    if (settings.suffix != nullptr && test_suffix(settings.suffix, name) != 0) {
        message_warning(_("%s: File already has `%s' suffix, skipping"), src_name, settings.suffix);
        return nullptr;
    }
    if (settings.format == fmt_raw && settings.suffix == nullptr) {
        report_raw_needs_suffix(src_name);
        return nullptr;
    }
    return join_name(name, settings.suffix != nullptr ? settings.suffix
                                                      : format_suffixes(settings.format)[0]);
}

char* uncompressed_name(const char* src_name, std::string_view name)
{
    size_t kept = 0;
    std::string_view replacement;

    if (settings.format == fmt_raw) {
        if (settings.suffix == nullptr) {
            report_raw_needs_suffix(src_name);
            return nullptr;
        }
    } else {
        for (const suffix_pair& pair : suffix_pairs) {
            kept = test_suffix(pair.compressed, name);
            if (kept != 0) {
                replacement = pair.uncompressed;
                break;
            }
        }
    }
    if (kept == 0 && settings.suffix != nullptr)
        kept = test_suffix(settings.suffix, name);
    if (kept == 0) {
        message_warning(_("%s: Filename has an unknown suffix, skipping"), src_name);
        return nullptr;
    }
    return join_name(name.substr(0, kept), replacement);
}

} // namespace

void suffix_validate(const char* suffix)
{
    if (suffix[0] == '\0' || has_dir_sep(suffix))
        message_fatal(_("%s: Invalid filename suffix"), suffix);
}

char* suffix_get_dest_name(const char* src_name)
{
    const std::string_view name(src_name);
    return settings.mode == op_compress ? compressed_name(src_name, name)
                                        : uncompressed_name(src_name, name);
}
