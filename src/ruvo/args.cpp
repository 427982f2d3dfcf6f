#include "args.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <string_view>

#include "filters.h"
#include "hardware.h"
#include "help.h"
#include "logs.h"
#include "message.h"
#include "moklib.h"
#include "settings.h"
#include "suffix.h"
#include "support.h"
#include "threads.h"
#include "util.h"

namespace {

// Codes of the options without a short letter: from the most negative int
// upwards, so that they never collide with a character. The filters take
// the first codes, one for each row of their table.
constexpr int long_filter_first = INT_MIN;

enum long_only_option : int {
    long_no_sparse = long_filter_first + static_cast<int>(filter_table.size()),
    long_files,
    long_files0,
    long_memlimit_compress,
    long_memlimit_decompress,
    long_no_adjust,
    long_info_memory,
    long_robot,
    long_json,
    long_salvage,
    long_block_size,
    long_memlimit_mt,
    long_range,
    long_rsyncable,
    long_flush_timeout,
    long_follow,
    long_repair,
    long_time_limit,
};

static_assert(long_time_limit < 0, "option codes must stay clear of the characters");

constexpr char short_opts[] = "cC:defF:hHlkM:qQrS:tT:vVz0123456789";

// The options up to the filters; the filters' own follow, from their table.
constexpr option long_opts_head[] = {
    // Operation mode
    {"compress", no_argument, nullptr, 'z'},
    {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'},
    {"test", no_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},

    // Operation modifiers
    {"keep", no_argument, nullptr, 'k'},
    {"force", no_argument, nullptr, 'f'},
    {"stdout", no_argument, nullptr, 'c'},
    {"to-stdout", no_argument, nullptr, 'c'},
    {"no-sparse", no_argument, nullptr, long_no_sparse},
    {"suffix", required_argument, nullptr, 'S'},
    {"files", optional_argument, nullptr, long_files},
    {"files0", optional_argument, nullptr, long_files0},
    {"salvage", no_argument, nullptr, long_salvage},
    {"range", required_argument, nullptr, long_range},
    {"repair", no_argument, nullptr, long_repair},
    {"time-limit", required_argument, nullptr, long_time_limit},

    // Basic compression settings
    {"format", required_argument, nullptr, 'F'},
    {"check", required_argument, nullptr, 'C'},
    {"memlimit-compress", required_argument, nullptr, long_memlimit_compress},
    {"memlimit-decompress", required_argument, nullptr, long_memlimit_decompress},
    {"memlimit", required_argument, nullptr, 'M'},
    {"memory", required_argument, nullptr, 'M'},
    {"no-adjust", no_argument, nullptr, long_no_adjust},
    {"threads", required_argument, nullptr, 'T'},
    {"extreme", no_argument, nullptr, 'e'},
    {"fast", no_argument, nullptr, '0'},
    {"best", no_argument, nullptr, '9'},
    {"block-size", required_argument, nullptr, long_block_size},
    {"memlimit-mt", required_argument, nullptr, long_memlimit_mt},
    {"rsyncable", no_argument, nullptr, long_rsyncable},
    // Newer ones last, so that the candidates getopt_long lists for an
    // ambiguous prefix keep their order.
    {"flush-timeout", required_argument, nullptr, long_flush_timeout},
    {"follow", no_argument, nullptr, long_follow},
};

// The options after the filters. The order of the whole table is what
// getopt_long lists when a prefix is ambiguous.
constexpr option long_opts_tail[] = {
    // Other options
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"no-warn", no_argument, nullptr, 'Q'},
    {"robot", no_argument, nullptr, long_robot},
    {"json", no_argument, nullptr, long_json},
    {"info-memory", no_argument, nullptr, long_info_memory},
    {"help", no_argument, nullptr, 'h'},
    {"long-help", no_argument, nullptr, 'H'},
    {"version", no_argument, nullptr, 'V'},
};

// Prefixes that newer options made ambiguous keep their older meaning: an
// exact match wins over the prefixes. Not in the help or the completion.
constexpr option long_opts_aliases[] = {
    {"b", no_argument, nullptr, '9'},        // --best, before --block-size came
    {"r", no_argument, nullptr, long_robot}, // --robot, before --range came
};

constexpr size_t long_opts_count = std::size(long_opts_head) + filter_table.size() +
                                   std::size(long_opts_tail) + std::size(long_opts_aliases) + 1;

constexpr std::array<option, long_opts_count> make_long_opts()
{
    std::array<option, long_opts_count> opts{};
    size_t n = 0;
    for (const option& o : long_opts_head)
        opts[n++] = o;
    for (size_t i = 0; i < filter_table.size(); ++i)
        opts[n++] = {filter_table[i].name.data(), optional_argument, nullptr,
                     long_filter_first + static_cast<int>(i)};
    for (const option& o : long_opts_tail)
        opts[n++] = o;
    for (const option& o : long_opts_aliases)
        opts[n++] = o;
    opts[n] = {nullptr, 0, nullptr, 0};
    return opts;
}

constexpr std::array<option, long_opts_count> long_opts = make_long_opts();

template <typename T> struct keyword {
    std::string_view name;
    T value;
};

constexpr std::array<keyword<format_type>, 5> format_keywords{{
    {"auto", fmt_auto},
    {"xz", fmt_xz},
    {"lzma", fmt_lzma},
    {"alone", fmt_lzma},
    {"raw", fmt_raw},
}};

constexpr std::array<keyword<lzma_check>, 4> check_keywords{{
    {"none", LZMA_CHECK_NONE},
    {"crc32", LZMA_CHECK_CRC32},
    {"crc64", LZMA_CHECK_CRC64},
    {"sha256", LZMA_CHECK_SHA256},
}};

// Keywords are compared exactly; null when name is not in the table.
template <typename T, size_t N>
const keyword<T>* find_keyword(const std::array<keyword<T>, N>& table, const char* name)
{
    for (const keyword<T>& kw : table)
        if (kw.name == name)
            return &kw;
    return nullptr;
}

// What an invocation name implies; only the first substring found counts.
struct invocation_name {
    std::string_view substring;
    bool decompress;
    bool to_stdout;
    bool lzma_format;
};

constexpr std::array invocation_names{
    invocation_name{"ruvocat", true, true, false}, invocation_name{"unruvo", true, false, false},
    invocation_name{"lzcat", true, true, true},    invocation_name{"unlzma", true, false, true},
    invocation_name{"lzma", false, false, true},
};

// A memory limit in bytes, or in percent of the RAM when it ends in '%'.
struct memlimit_value {
    uint64_t value;
    bool as_percent;
};

memlimit_value parse_memlimit_value(const char* name, const char* name_percentage, const char* str)
{
    const size_t len = strlen(str);
    if (len > 0 && str[len - 1] == '%') {
        char* const number = xstrdup(str);
        number[len - 1] = '\0';
        const uint64_t percent = str_to_uint64(name_percentage, number, 1, 100);
        free(number);
        return {percent, true};
    }
    return {str_to_uint64(name, str, 0, UINT64_MAX), false};
}

// The environment variable whose words are being scanned; null for the
// command line. Set by parse_environment.
const char* scanning_variable = nullptr;

// The option as messages of ours name it: after the variable it came from.
struct option_where {
    char text[128];

    explicit option_where(const char* option)
    {
        if (scanning_variable != nullptr)
            snprintf(text, sizeof(text), "%s: --%s", scanning_variable, option);
        else
            snprintf(text, sizeof(text), "--%s", option);
    }
};

// A number of an option of ours; "max" is max. A value that is no number
// is fatal, with messages that name the option; true when the number is
// outside [min, max], which the caller reports.
[[nodiscard]] bool parse_option_number(const option_where& where, const char* value, uint64_t min,
                                       uint64_t max, uint64_t* result)
{
    uint64_t n = max;
    switch (strcmp(value, "max") == 0 ? number_ok : str_to_uint64_parse(value, &n)) {
    case number_ok:
        *result = n;
        return n < min || n > max;
    case number_not_integer:
        message_fatal(_("%s: %s: Value is not a non-negative decimal integer"), where.text, value);
    case number_bad_suffix:
        message(verb_error, _("%s: %s: Invalid multiplier suffix"), where.text, value);
        number_suffixes_fatal();
    case number_too_large:
        break;
    }
    return true;
}

// --memlimit-mt: bytes, or a percentage of the RAM.
uint64_t parse_memlimit_mt(const char* value)
{
    const option_where where("memlimit-mt");
    const size_t len = strlen(value);
    const bool percent = len > 0 && value[len - 1] == '%';
    char* const number = xstrdup(value);
    if (percent)
        number[len - 1] = '\0';
    const uint64_t max = percent ? 100 : UINT64_MAX;
    uint64_t n;
    if (parse_option_number(where, number, percent ? 1 : 0, max, &n))
        message_fatal(_("%s: %s: Value must be in the range [%s, %s]"), where.text, value,
                      uint64_to_str(percent ? 1 : 0).str, uint64_to_str(max).str);
    free(number);
    return percent ? hardware_percent_of_ram(n) : n;
}

// --block-size: a size, or one of the words.
uint64_t parse_block_size(const char* value)
{
    if (strcmp(value, "auto") == 0)
        return block_size_auto;
    if (strcmp(value, "none") == 0)
        return 0;
    const option_where where("block-size");
    const uint64_t max = threads_block_size_max();
    uint64_t n;
    if (parse_option_number(where, value, 1, max, &n))
        message_fatal(_("%s: %s: The size of a block must be in the range [%s, %s], or `auto', "
                        "`max' or `none'"),
                      where.text, value, uint64_to_str(1).str, uint64_to_str(max).str);
    return n;
}

// --range: START-END, START+LENGTH or START-, in bytes with the suffixes.
// An END or LENGTH of `max' reaches to the end, as START- does; a START of
// `max' could only start past every byte, and is refused.
void parse_range(const char* value)
{
    const option_where where("range");
    const char* const sep = strpbrk(value, "-+");
    if (sep == nullptr || sep == value || (*sep == '+' && sep[1] == '\0'))
        message_fatal(_("%s: %s: A range is START-END, START+LENGTH or START-"), where.text, value);
    char* const start_text = xstrdup(value);
    start_text[sep - value] = '\0';
    if (strcmp(start_text, "max") == 0)
        message_fatal(_("%s: %s: `max' can be the end or the length of a range, not its start"),
                      where.text, value);
    uint64_t start = 0;
    bool too_large = parse_option_number(where, start_text, 0, UINT64_MAX, &start);
    free(start_text);

    uint64_t end = UINT64_MAX;
    const char* const second = sep + 1;
    if (!too_large && *second != '\0' && strcmp(second, "max") != 0) {
        uint64_t n = 0;
        too_large = parse_option_number(where, second, 0, UINT64_MAX, &n);
        if (*sep == '-')
            end = n;
        else if (n > UINT64_MAX - start)
            too_large = true;
        else
            end = start + n;
    }
    if (too_large)
        message_fatal(_("%s: %s: The start and the end of the range must lie in [%s, %s]"),
                      where.text, value, uint64_to_str(0).str, uint64_to_str(UINT64_MAX).str);
    if (end < start)
        message_fatal(_("%s: %s: The end of the range lies before its start"), where.text, value);

    settings_record& s = settings_edit();
    s.range_given = true;
    s.range_start = start;
    s.range_end = end;
}

// --flush-timeout: milliseconds, at most a day; 0 turns it off.
uint32_t parse_flush_timeout(const char* value)
{
    const option_where where("flush-timeout");
    constexpr uint64_t max = 86400000;
    uint64_t n;
    if (parse_option_number(where, value, 0, max, &n))
        message_fatal(_("%s: %s: Value must be in the range [%s, %s]"), where.text, value,
                      uint64_to_str(0).str, uint64_to_str(max).str);
    return static_cast<uint32_t>(n);
}

// In bytes: a percentage is of the RAM measured at start-up. 0 means no limit.
uint64_t parse_memlimit_bytes(const char* name, const char* name_percentage, const char* str)
{
    const memlimit_value limit = parse_memlimit_value(name, name_percentage, str);
    return limit.as_percent ? hardware_percent_of_ram(limit.value) : limit.value;
}

void parse_memlimit(const char* name, const char* name_percentage, const char* str,
                    bool for_compression, bool for_decompression)
{
    const uint64_t limit = parse_memlimit_bytes(name, name_percentage, str);
    settings_record& s = settings_edit();
    if (for_compression)
        s.memlimit_compress = limit;
    if (for_decompression)
        s.memlimit_decompress = limit;
}

// A preset discards the custom chain scanned before it.
void set_preset(uint32_t preset)
{
    settings_record& s = settings_edit();
    s.preset = preset;
    while (s.filters_count > 0) {
        --s.filters_count;
        free(s.filters[s.filters_count].options);
        s.filters[s.filters_count].options = nullptr;
    }
}

// Appends to the custom chain, which then owns options.
void add_filter(lzma_vli id, void* options)
{
    settings_record& s = settings_edit();
    if (s.filters_count == filters_max) {
        free(options);
        message_fatal("%s", _("Maximum number of filters is four"));
    }
    s.filters[s.filters_count].id = id;
    s.filters[s.filters_count].options = options;
    ++s.filters_count;
    s.filters[s.filters_count].id = LZMA_VLI_UNKNOWN;
}

void set_suffix(const char* suffix)
{
    suffix_validate(suffix);
    settings_record& s = settings_edit();
    free(const_cast<char*>(s.suffix));
    s.suffix = xstrdup(suffix);
}

void verbosity_up()
{
    settings_record& s = settings_edit();
    if (s.verbosity < verb_debug)
        s.verbosity = static_cast<message_verbosity>(s.verbosity + 1);
}

void verbosity_down()
{
    settings_record& s = settings_edit();
    if (s.verbosity > verb_silent)
        s.verbosity = static_cast<message_verbosity>(s.verbosity - 1);
}

void set_namelist(args_result* args, int code)
{
    if (code == long_files)
        args->namelist_delim = '\n';

    if (args->namelist_name != nullptr)
        message_fatal("%s", _("Only one file can be specified with `--files' or `--files0'."));

    if (optarg == nullptr) {
        args->namelist_name = stdin_filename;
        args->namelist_stream = stdin;
        return;
    }

    // The name appears in messages for the whole run, and an argument from
    // an environment variable is freed after its scan.
    char* const name = xstrdup(optarg);
    args->namelist_name = name;
    args->namelist_stream = fopen(name, code == long_files ? "r" : "rb");
    if (args->namelist_stream == nullptr)
        message_fatal("%s: %s", name, strerror(errno));
}

void parse_real(args_result* args, int argc, char** argv)
{
    int c;
    while ((c = getopt_long(argc, argv, short_opts, long_opts.data(), nullptr)) != -1) {
        switch (c) {
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            set_preset(static_cast<uint32_t>(c - '0'));
            break;

        case 'C': {
            const auto* const found = find_keyword(check_keywords, optarg);
            if (found == nullptr || !lzma_check_is_supported(found->value))
                message_fatal(_("%s: Unsupported integrity check type"), optarg);
            settings_edit().check = found->value;
            settings_edit().check_given = true;
            break;
        }

        case 'F': {
            const auto* const found = find_keyword(format_keywords, optarg);
            if (found == nullptr)
                message_fatal(_("%s: Unknown file format type"), optarg);
            settings_edit().format = found->value;
            break;
        }

        case 'M':
            parse_memlimit("memlimit", "memlimit%", optarg, true, true);
            break;

        case long_memlimit_compress:
            parse_memlimit("memlimit-compress", "memlimit-compress%", optarg, true, false);
            break;

        case long_memlimit_decompress:
            parse_memlimit("memlimit-decompress", "memlimit-decompress%", optarg, false, true);
            break;

        case 'S':
            set_suffix(optarg);
            break;

        case 'T':
            settings_edit().threads =
                static_cast<uint32_t>(str_to_uint64("threads", optarg, 0, UINT32_MAX));
            break;

        case 'c':
            settings_edit().to_stdout = true;
            break;

        case 'd':
            settings_edit().mode = op_decompress;
            settings_edit().mode_given = scanning_variable == nullptr;
            break;

        case 'e':
            settings_edit().extreme = true;
            break;

        case 'f':
            settings_edit().force = true;
            break;

        case 'h':
            message_help(false);

        case 'H':
            message_help(true);

        case 'k':
            settings_edit().keep_original = true;
            break;

        case 'l':
            settings_edit().mode = op_list;
            settings_edit().mode_given = scanning_variable == nullptr;
            break;

        case 'q':
            verbosity_down();
            break;

        case 'Q':
            settings_edit().no_warn = true;
            break;

        case 't':
            settings_edit().mode = op_test;
            settings_edit().mode_given = scanning_variable == nullptr;
            break;

        case 'v':
            verbosity_up();
            break;

        case 'V':
            message_version();

        case 'z':
            settings_edit().mode = op_compress;
            settings_edit().mode_given = scanning_variable == nullptr;
            break;

        case long_no_sparse:
            settings_edit().sparse = false;
            break;

        case long_files:
        case long_files0:
            set_namelist(args, c);
            break;

        case long_no_adjust:
            settings_edit().auto_adjust = false;
            break;

        case long_info_memory:
            hardware_memlimit_show();

        case long_salvage:
            settings_edit().salvage = true;
            settings_edit().salvage_from_env = scanning_variable != nullptr;
            break;

        case long_block_size:
            settings_edit().block_size = parse_block_size(optarg);
            settings_edit().block_size_from_env = scanning_variable != nullptr;
            // One block, whatever came before.
            if (settings.block_size == 0)
                settings_edit().rsyncable = false;
            break;
        case long_rsyncable:
            settings_edit().rsyncable = true;
            settings_edit().rsyncable_from_env = scanning_variable != nullptr;
            break;

        case long_range:
            parse_range(optarg);
            break;

        case long_flush_timeout:
            settings_edit().flush_timeout = parse_flush_timeout(optarg);
            settings_edit().flush_timeout_from_env = scanning_variable != nullptr;
            break;

        case long_follow:
            settings_edit().follow = true;
            settings_edit().follow_from_env = scanning_variable != nullptr;
            break;

        case long_repair:
            // A mode of its own, which no default may switch on.
            if (scanning_variable != nullptr)
                message_fatal(_("%s: --repair is not taken from the environment"),
                              scanning_variable);
            settings_edit().repair = true;
            break;

        case long_time_limit:
            settings_edit().time_limit = str_to_uint64("time-limit", optarg, 0, UINT32_MAX);
            settings_edit().time_limit_given = true;
            break;

        case long_memlimit_mt:
            settings_edit().memlimit_mt = parse_memlimit_mt(optarg);
            settings_edit().memlimit_mt_given = true;
            break;

        case long_robot:
            settings_edit().robot = true;
            // Numbers for programs are printed in the C locale.
            setlocale(LC_NUMERIC, "C");
            break;

        case long_json:
            settings_edit().json = true;
            setlocale(LC_NUMERIC, "C");
            break;

        default:
            if (c >= long_filter_first && c < long_no_sparse) {
                const filter_info& f = filter_table[static_cast<size_t>(c - long_filter_first)];
                add_filter(f.id, f.parse(optarg));
                break;
            }
            // 'r' lands here too: it has no meaning, and getopt_long has
            // already complained about anything else.
            message_try_help();
            moklib_exit(status_error, status_error, false);
        }
    }
}

void parse_environment(args_result* args, char* program_name, const char* varname)
{
    const char* const env = getenv(varname);
    if (env == nullptr)
        return;

    char* const env_copy = xstrdup(env);

    // The program name counts as the first word.
    int argc = 1;
    bool prev_was_space = true;
    for (size_t i = 0; env_copy[i] != '\0'; ++i) {
        if (isspace(static_cast<unsigned char>(env_copy[i]))) {
            prev_was_space = true;
        } else if (prev_was_space) {
            prev_was_space = false;
            if (++argc == INT_MAX)
                message_fatal(_("The environment variable %s contains too many arguments"),
                              varname);
        }
    }

    char** const argv =
        static_cast<char**>(xrealloc(nullptr, (static_cast<size_t>(argc) + 1) * sizeof(char*)));
    argv[0] = program_name;
    argc = 1;
    prev_was_space = true;
    for (size_t i = 0; env_copy[i] != '\0'; ++i) {
        if (isspace(static_cast<unsigned char>(env_copy[i]))) {
            env_copy[i] = '\0';
            prev_was_space = true;
        } else if (prev_was_space) {
            prev_was_space = false;
            argv[argc++] = env_copy + i;
        }
    }
    argv[argc] = nullptr;

    scanning_variable = varname;
    parse_real(args, argc, argv);
    scanning_variable = nullptr;

    // Start afresh with the next vector.
    optind = 0;
    free(argv);
    free(env_copy);
}

void apply_invocation_name(const char* argv0)
{
    const char* const slash = strrchr(argv0, '/');
    const std::string_view name = slash != nullptr ? slash + 1 : argv0;

    for (const invocation_name& inv : invocation_names) {
        if (name.find(inv.substring) == std::string_view::npos)
            continue;
        settings_record& s = settings_edit();
        if (inv.decompress)
            s.mode = op_decompress;
        if (inv.to_stdout)
            s.to_stdout = true;
        if (inv.lzma_format)
            s.format = fmt_lzma;
        return;
    }
}

// The modes that decode files, where --salvage and --range belong.
bool decoding(const settings_record& s)
{
    return s.mode == op_decompress || s.mode == op_test;
}

// Where a --follow of the environment is kept: where the command line's
// would not be refused.
bool follow_applies(const settings_record& s)
{
    return decoding(s) && s.format != fmt_lzma && s.format != fmt_raw && !s.range_given &&
           !s.salvage && (s.mode == op_test || s.to_stdout);
}

// What the options imply for one another, once all are scanned.
void apply_implications()
{
    settings_record& s = settings_edit();
    // Testing never writes or removes files.
    if (s.to_stdout || s.mode == op_test) {
        s.keep_original = true;
        s.to_stdout = true;
    }
    if (s.mode == op_compress && s.format == fmt_auto)
        s.format = fmt_xz;
    // A block size for every compression, set in the environment, leaves
    // the formats without blocks alone; the command line's is refused.
    if (s.mode == op_compress && s.format != fmt_xz && s.block_size_from_env)
        s.block_size = 0;
    if (s.mode == op_compress && s.format != fmt_xz && s.rsyncable_from_env)
        s.rsyncable = false;
    // So is a --salvage of the environment wherever the command line's is
    // refused: outside the decoding modes, with --range and --repair.
    if (s.salvage_from_env && (!decoding(s) || s.range_given || s.repair))
        s.salvage = false;
    // --flush-timeout and --follow of the environment likewise, where the
    // command line's would be refused.
    if (s.mode == op_compress && s.format == fmt_lzma && s.flush_timeout_from_env)
        s.flush_timeout = 0;
    // Only an encoder has something to flush: a decoder's reads must not
    // end short at a pause.
    if (s.mode != op_compress)
        s.flush_timeout = 0;
    if (s.follow_from_env && !follow_applies(s))
        s.follow = false;
    // --repair keeps its inputs, and only the command line's mode is its
    // rival: the environment's gives way.
    if (s.repair) {
        s.keep_original = true;
        if (!s.mode_given)
            s.mode = op_compress;
    }
}

// A combination the program refuses, and its message.
struct refusal {
    bool after_chain; // checked once the compression settings are frozen
    bool (*refused)(const settings_record& s);
    const char* text;
};

// In the order they are checked, as bsdtar checks an option against the
// modes it is valid in.
constexpr std::array refusals{
    // Before anything else of the run, so that no other output comes first.
    refusal{
        false,
        [](const settings_record& s) { return s.repair && s.mode_given && s.mode == op_compress; },
        N_("--repair cannot be used with compression")},
    refusal{false, [](const settings_record& s) { return s.repair && s.mode == op_list; },
            N_("--repair cannot be used with --list")},
    refusal{false,
            [](const settings_record& s) {
                return s.repair && s.mode_given && (s.mode == op_decompress || s.mode == op_test);
            },
            N_("--repair cannot be used with --decompress or --test")},
    refusal{false, [](const settings_record& s) { return s.time_limit_given && !s.repair; },
            N_("--time-limit works only with --repair")},
    refusal{false, [](const settings_record& s) { return s.repair && s.salvage; },
            N_("--repair cannot be used with --salvage")},
    refusal{false, [](const settings_record& s) { return s.repair && s.range_given; },
            N_("--repair cannot be used with --range")},
    refusal{false,
            [](const settings_record& s) {
                return s.repair && (s.format == fmt_lzma || s.format == fmt_raw);
            },
            N_("--repair works only on .xz files: .lzma and raw data have no checks to tell "
               "right from wrong")},
    refusal{false, [](const settings_record& s) { return s.repair && s.json && s.to_stdout; },
            N_("--repair --stdout (-c) writes the file to standard output, where --json would go")},
    refusal{false,
            [](const settings_record& s) {
                return s.json && s.mode != op_list && s.mode != op_test && !s.repair;
            },
            N_("--json works only with --list or --test")},
    // Only .xz has blocks; the other modes read the block size from the file.
    refusal{false,
            [](const settings_record& s) {
                return s.mode == op_compress && s.format != fmt_xz && s.block_size != 0;
            },
            N_("--block-size works only with the .xz format")},
    refusal{false,
            [](const settings_record& s) {
                return s.mode == op_compress && s.format != fmt_xz && s.rsyncable;
            },
            N_("--rsyncable works only with the .xz format")},
    // LZMA1 has no flush.
    refusal{false,
            [](const settings_record& s) {
                return s.mode == op_compress && s.format == fmt_lzma && s.flush_timeout != 0;
            },
            N_("--flush-timeout works only with the .xz and raw formats")},
    refusal{true, [](const settings_record& s) { return s.salvage && !decoding(s); },
            N_("--salvage works only when decompressing or testing")},
    // Salvage mode's report has a form for programs; its data does not.
    refusal{true,
            [](const settings_record& s) {
                return s.mode != op_list && s.robot && !s.salvage && !s.repair;
            },
            N_("Compression and decompression with --robot are not supported yet.")},
    refusal{true,
            [](const settings_record& s) {
                return s.mode == op_list && s.format != fmt_xz && s.format != fmt_auto;
            },
            N_("--list works only on .xz files (--format=xz or --format=auto)")},
    refusal{true, [](const settings_record& s) { return s.range_given && !decoding(s); },
            N_("--range works only when decompressing or testing")},
    refusal{true, [](const settings_record& s) { return s.range_given && s.salvage; },
            N_("--range cannot be used with --salvage")},
    // A named output would replace the file by a part of it.
    refusal{true,
            [](const settings_record& s) {
                return s.range_given && s.mode == op_decompress && !s.to_stdout;
            },
            N_("--range writes a part of the data: use it with --stdout (-c)")},
    // liblzma flushes a BCJ filter only where the block ends with it.
    refusal{true,
            [](const settings_record& s) {
                return s.mode == op_compress && s.flush_timeout != 0 && s.format == fmt_xz &&
                       !threads_block_mode() && !logs_chain_flushes(s, false);
            },
            N_("--flush-timeout: this filter chain can be flushed only at the end of a block: "
               "use it with --block-size")},
    refusal{true,
            [](const settings_record& s) {
                return s.mode == op_compress && s.flush_timeout != 0 &&
                       !logs_chain_flushes(s, s.format == fmt_xz && threads_block_mode());
            },
            N_("--flush-timeout: liblzma cannot flush this filter chain")},
    refusal{true, [](const settings_record& s) { return s.follow && !decoding(s); },
            N_("--follow works only when decompressing or testing")},
    refusal{true,
            [](const settings_record& s) {
                return s.follow && (s.format == fmt_lzma || s.format == fmt_raw);
            },
            N_("--follow works only on .xz files")},
    refusal{true, [](const settings_record& s) { return s.follow && s.range_given; },
            N_("--follow cannot be used with --range")},
    refusal{true, [](const settings_record& s) { return s.follow && s.salvage; },
            N_("--follow cannot be used with --salvage")},
    // The source would go once decoded, while it is still written.
    refusal{true,
            [](const settings_record& s) {
                return s.follow && s.mode == op_decompress && !s.to_stdout;
            },
            N_("--follow writes what the file holds so far: use it with --stdout (-c)")},
};

// A "-" among the names of the command line; set by args_parse.
bool names_stdin = false;

void refuse(const settings_record& s, bool chain_frozen)
{
    const char* const text = args_validate(s, chain_frozen);
    if (text != nullptr)
        message_fatal("%s", _(text));
}

} // namespace

void args_parse(args_result* args, int argc, char** argv)
{
    args->namelist_name = nullptr;
    args->namelist_stream = nullptr;
    args->namelist_delim = '\0';

    apply_invocation_name(argv[0]);

    parse_environment(args, argv[0], "RUVO_DEFAULTS");
    parse_environment(args, argv[0], "RUVO_OPT");
    parse_real(args, argc, argv);

    apply_implications();
    refuse(settings, false);

    if (optind < argc || args->namelist_name != nullptr) {
        args->input_names = argv + optind;
        args->input_count = static_cast<size_t>(argc - optind);
    } else {
        static char dash[] = "-";
        static char* stdin_only[] = {dash, nullptr};
        args->input_names = stdin_only;
        args->input_count = 1;
    }
    for (size_t i = 0; i < args->input_count; ++i)
        names_stdin = names_stdin || strcmp(args->input_names[i], "-") == 0;
}

void args_refuse_frozen()
{
    // A flush timeout for every compression, set in the environment, leaves
    // the chains that cannot flush alone.
    if (settings.flush_timeout_from_env && settings.mode == op_compress &&
        !logs_chain_flushes(settings, settings.format == fmt_xz && threads_block_mode()))
        settings_edit().flush_timeout = 0;
    refuse(settings, true);
    // Standard input has no file to wait on.
    if (settings.follow && names_stdin && settings.follow_from_env)
        settings_edit().follow = false;
    if (settings.follow && names_stdin)
        message_fatal("%s", _("--follow cannot read standard input"));
}

const char* args_validate(const settings_record& s, bool chain_frozen)
{
    for (const refusal& r : refusals)
        if (r.after_chain == chain_frozen && r.refused(s))
            return r.text;
    return nullptr;
}
