/*
 * Turns strings such as "lc=3,pb=0" into liblzma option records. Each public function allocates a
 * zeroed record, sets defaults where zero will not do, and hands it with a table of keys to one
 * shared parser, which looks up each name in the table and calls the filter's setter. Pairs take
 * effect from left to right, so a later one overrides an earlier one. Limits that involve two LZMA
 * fields are checked after the last pair, and a bad string ends the process through message_fatal.
 */
#include "options.h"

#include <stdlib.h>
#include <string.h>

#include <array>
#include <span>
#include <string_view>

#include "message.h"
#include "moklib.h"
#include "support.h"

namespace {

struct value_word {
    std::string_view word;
    uint64_t value;
};

// As the minimum of a key: the setter gets the value text, unparsed.
constexpr uint64_t value_is_text = UINT64_MAX;

// A key takes one of three kinds of value, tested by parse_options in this order: a word if the
// list is not empty, raw text if min is value_is_text, otherwise a number with min and max as its
// range.
struct option_key {
    std::string_view name;             // a literal, so name.data() is terminated
    std::span<const value_word> words; // empty: the value is a number
    uint64_t min;
    uint64_t max;
};

constexpr std::array<option_key, 1> delta_keys = {{
    {"dist", {}, LZMA_DELTA_DIST_MIN, LZMA_DELTA_DIST_MAX},
}};

constexpr std::array<option_key, 1> bcj_keys = {{
    {"start", {}, 0, UINT32_MAX},
}};

enum lzma_key : size_t {
    key_preset,
    key_dict,
    key_lc,
    key_lp,
    key_pb,
    key_mode,
    key_nice,
    key_mf,
    key_depth,
};

constexpr std::array<value_word, 2> mode_words = {{
    {"fast", LZMA_MODE_FAST},
    {"normal", LZMA_MODE_NORMAL},
}};

constexpr std::array<value_word, 5> mf_words = {{
    {"hc3", LZMA_MF_HC3},
    {"hc4", LZMA_MF_HC4},
    {"bt2", LZMA_MF_BT2},
    {"bt3", LZMA_MF_BT3},
    {"bt4", LZMA_MF_BT4},
}};

// In lzma_key order: the setter gets the position in this table.
constexpr std::array<option_key, 9> lzma_keys = {{
    {"preset", {}, value_is_text, 0},
    {"dict", {}, LZMA_DICT_SIZE_MIN, UINT32_C(1536) << 20},
    {"lc", {}, LZMA_LCLP_MIN, LZMA_LCLP_MAX},
    {"lp", {}, LZMA_LCLP_MIN, LZMA_LCLP_MAX},
    {"pb", {}, LZMA_PB_MIN, LZMA_PB_MAX},
    {"mode", mode_words, 0, 0},
    {"nice", {}, 2, 273},
    {"mf", mf_words, 0, 0},
    {"depth", {}, 0, UINT32_MAX},
}};
// These catch a missing row or wrong ends only; the rows between must be kept in enum order by
// hand, since set_lzma casts the row number back to lzma_key.
static_assert(lzma_keys.size() == key_depth + 1);
static_assert(lzma_keys[key_preset].name == "preset" && lzma_keys[key_depth].name == "depth");

template <typename Record>
using option_setter = void (*)(Record* record, size_t key, uint64_t value, const char* text);

// Applies the comma-separated name=value pairs of str in order; empty pairs
// are skipped. Every error is fatal.
template <typename Record>
void parse_options(const char* str, std::span<const option_key> keys, option_setter<Record> set,
                   Record* record)
{
    if (str == nullptr || str[0] == '\0')
        return;

    // Cut up in place, while str stays whole for the error text. In "lc=3,,pb=0" the first comma
    // becomes a terminator, name moves to the second comma, which is skipped, and "pb=0" has no
    // comma after it and ends the loop.
    char* const copy = xstrdup(str);
    char* name = copy;

    while (*name != '\0') {
        if (*name == ',') {
            ++name;
            continue;
        }

        char* const split = strchr(name, ',');
        if (split != nullptr)
            *split = '\0';

        // The first "=" splits the pair, so "lc=3=4" has the value "3=4"; "lc" and "lc=" are both
        // refused.
        char* value = strchr(name, '=');
        if (value == nullptr || value[1] == '\0')
            message_fatal(_("%s: Options must be `name=value' pairs separated with commas"), str);
        *value++ = '\0';

        size_t index = 0;
        while (index < keys.size() && keys[index].name != name)
            ++index;
        if (index == keys.size())
            message_fatal(_("%s: Invalid option name"), name);

        const option_key& key = keys[index];
        if (!key.words.empty()) {
            const value_word* found = nullptr;
            for (const value_word& w : key.words)
                if (w.word == value)
                    found = &w;
            if (found == nullptr)
                message_fatal(_("%s: Invalid option value"), value);
            set(record, index, found->value, value);
        } else if (key.min == value_is_text) {
            set(record, index, 0, value);
        } else {
            set(record, index, str_to_uint64(key.name.data(), value, key.min, key.max), value);
        }

        if (split == nullptr)
            break;
        name = split + 1;
    }

    free(copy);
}

// A zeroed record, so that fields no key sets have their neutral value.
template <typename Record> Record* new_record()
{
    auto* const record = static_cast<Record*>(xrealloc(nullptr, sizeof(Record)));
    memset(record, 0, sizeof(Record));
    return record;
}

void set_delta(lzma_options_delta* opt, size_t, uint64_t value, const char*)
{
    opt->dist = static_cast<uint32_t>(value);
}

void set_bcj(lzma_options_bcj* opt, size_t, uint64_t value, const char*)
{
    opt->start_offset = static_cast<uint32_t>(value);
}

[[noreturn]] void error_lzma_preset(const char* str)
{
    message_fatal(_("Unsupported LZMA1/LZMA2 preset: %s"), str);
}

// A digit 0-9, optionally followed by one "e" for the extreme variant.
void set_lzma_preset(lzma_options_lzma* opt, const char* str)
{
    if (str[0] < '0' || str[0] > '9')
        error_lzma_preset(str);

    // "6e" becomes 6 | LZMA_PRESET_EXTREME; "6ee" and "66" are refused.
    auto preset = static_cast<uint32_t>(str[0] - '0');
    if (str[1] == 'e') {
        if (str[2] != '\0')
            error_lzma_preset(str);
        preset |= LZMA_PRESET_EXTREME;
    } else if (str[1] != '\0') {
        error_lzma_preset(str);
    }

    if (lzma_lzma_preset(opt, preset))
        error_lzma_preset(str);
}

void set_lzma(lzma_options_lzma* opt, size_t key, uint64_t value, const char* text)
{
    // No numeric key has a maximum above UINT32_MAX, so the cast keeps the whole value.
    const auto v32 = static_cast<uint32_t>(value);
    switch (static_cast<lzma_key>(key)) {
    case key_preset:
        // A preset rewrites the whole record: in "lc=4,preset=6" the lc is lost, in
        // "preset=6,lc=4" it is kept.
        set_lzma_preset(opt, text);
        break;
    case key_dict:
        opt->dict_size = v32;
        break;
    case key_lc:
        opt->lc = v32;
        break;
    case key_lp:
        opt->lp = v32;
        break;
    case key_pb:
        opt->pb = v32;
        break;
    case key_mode:
        opt->mode = static_cast<lzma_mode>(value);
        break;
    case key_nice:
        opt->nice_len = v32;
        break;
    case key_mf:
        opt->mf = static_cast<lzma_match_finder>(value);
        break;
    case key_depth:
        opt->depth = v32;
        break;
    }
}

} // namespace

lzma_options_delta* options_delta(const char* str)
{
    auto* const opt = new_record<lzma_options_delta>();
    opt->type = LZMA_DELTA_TYPE_BYTE;
    // The zero left by new_record is below the smallest distance, so a string without dist needs
    // this.
    opt->dist = LZMA_DELTA_DIST_MIN;
    parse_options(str, delta_keys, set_delta, opt);
    return opt;
}

lzma_options_bcj* options_bcj(const char* str)
{
    auto* const opt = new_record<lzma_options_bcj>();
    parse_options(str, bcj_keys, set_bcj, opt);
    return opt;
}

lzma_options_lzma* options_lzma(const char* str)
{
    auto* const opt = new_record<lzma_options_lzma>();
    // Comes before the parser, which then changes only what the string names. The preset is a
    // constant, so a failure is not the user's mistake, hence the bug message.
    if (lzma_lzma_preset(opt, LZMA_PRESET_DEFAULT))
        message_bug();

    parse_options(str, lzma_keys, set_lzma, opt);

    // Each may be up to 4 alone, but not together. The default lc is 3, so "lp=2" by itself gives
    // 5 and is fatal.
    if (opt->lc + opt->lp > LZMA_LCLP_MAX)
        message_fatal(_("The sum of lc and lp must not exceed 4"));

    // The low four bits of a match finder's ID are the shortest match it finds.
    const uint32_t nice_min = static_cast<uint32_t>(opt->mf) & 0x0F;
    // The default finder, bt4, needs 4, so "nice=3" alone fails, whereas "mf=bt2,nice=2" passes.
    if (opt->nice_len < nice_min)
        message_fatal(_("The selected match finder requires at least nice=%u"), nice_min);

    return opt;
}
