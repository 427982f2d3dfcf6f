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

#include "coder.h"
#include "file_io.h"
#include "filters.h"
#include "hardware.h"
#include "help.h"
#include "message.h"
#include "moklib.h"
#include "settings.h"
#include "suffix.h"
#include "support.h"
#include "threads.h"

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
};

static_assert(long_memlimit_mt < 0, "option codes must stay clear of the characters");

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
    {"b", no_argument, nullptr, '9'}, // --best, before --block-size came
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

void parse_memlimit(const char* name, const char* name_percentage, const char* str,
                    bool for_compression, bool for_decompression)
{
    const memlimit_value limit = parse_memlimit_value(name, name_percentage, str);
    hardware_memlimit_set(limit.value, for_compression, for_decompression, limit.as_percent);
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
            coder_set_preset(static_cast<uint32_t>(c - '0'));
            break;

        case 'C': {
            const auto* const found = find_keyword(check_keywords, optarg);
            if (found == nullptr || !lzma_check_is_supported(found->value))
                message_fatal(_("%s: Unsupported integrity check type"), optarg);
            coder_set_check(found->value);
            break;
        }

        case 'F': {
            const auto* const found = find_keyword(format_keywords, optarg);
            if (found == nullptr)
                message_fatal(_("%s: Unknown file format type"), optarg);
            opt_format = found->value;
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
            suffix_set(optarg);
            break;

        case 'T':
            hardware_threadlimit_set(
                static_cast<uint32_t>(str_to_uint64("threads", optarg, 0, UINT32_MAX)));
            break;

        case 'c':
            opt_stdout = true;
            break;

        case 'd':
            opt_mode = op_decompress;
            break;

        case 'e':
            coder_set_extreme();
            break;

        case 'f':
            opt_force = true;
            break;

        case 'h':
            message_help(false);

        case 'H':
            message_help(true);

        case 'k':
            opt_keep_original = true;
            break;

        case 'l':
            opt_mode = op_list;
            break;

        case 'q':
            message_verbosity_decrease();
            break;

        case 'Q':
            set_exit_no_warn();
            break;

        case 't':
            opt_mode = op_test;
            break;

        case 'v':
            message_verbosity_increase();
            break;

        case 'V':
            message_version();

        case 'z':
            opt_mode = op_compress;
            break;

        case long_no_sparse:
            io_no_sparse();
            break;

        case long_files:
        case long_files0:
            set_namelist(args, c);
            break;

        case long_no_adjust:
            opt_auto_adjust = false;
            break;

        case long_info_memory:
            hardware_memlimit_show();

        case long_salvage:
            opt_salvage = true;
            break;

        case long_block_size:
            if (strcmp(optarg, "auto") == 0) {
                threads_set_block_size(threads_block_auto);
            } else {
                const uint64_t size = str_to_uint64("block-size", optarg, 0, UINT64_MAX - 1);
                if (size == 0)
                    message_fatal("%s", _("--block-size: the size of a block must be at least "
                                          "1 byte, or `auto'"));
                threads_set_block_size(size);
            }
            break;

        case long_memlimit_mt: {
            const memlimit_value limit =
                parse_memlimit_value("memlimit-mt", "memlimit-mt%", optarg);
            threads_set_memlimit_mt(limit.value, limit.as_percent);
            break;
        }

        case long_robot:
            opt_robot = true;
            // Numbers for programs are printed in the C locale.
            setlocale(LC_NUMERIC, "C");
            break;

        case long_json:
            opt_json = true;
            setlocale(LC_NUMERIC, "C");
            break;

        default:
            if (c >= long_filter_first && c < long_no_sparse) {
                const filter_info& f = filter_table[static_cast<size_t>(c - long_filter_first)];
                coder_add_filter(f.id, f.parse(optarg));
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

    parse_real(args, argc, argv);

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
        if (inv.decompress)
            opt_mode = op_decompress;
        if (inv.to_stdout)
            opt_stdout = true;
        if (inv.lzma_format)
            opt_format = fmt_lzma;
        return;
    }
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
    args_validate();

    if (optind < argc || args->namelist_name != nullptr) {
        args->input_names = argv + optind;
        args->input_count = static_cast<size_t>(argc - optind);
    } else {
        static char dash[] = "-";
        static char* stdin_only[] = {dash, nullptr};
        args->input_names = stdin_only;
        args->input_count = 1;
    }
}

void args_validate()
{
    // Before anything else of the run, so that no other output comes first.
    if (opt_json && opt_mode != op_list && opt_mode != op_test)
        message_fatal("%s", _("--json works only with --list or --test"));

    // Testing never writes or removes files.
    if (opt_stdout || opt_mode == op_test) {
        opt_keep_original = true;
        opt_stdout = true;
    }

    if (opt_mode == op_compress && opt_format == fmt_auto)
        opt_format = fmt_xz;

    // Only .xz has blocks; the other modes read the block size from the
    // file.
    if (opt_mode == op_compress && opt_format != fmt_xz && threads_block_mode())
        message_fatal("%s", _("--block-size works only with the .xz format"));

    // Freezing the chain checks it against the format and the memory limit,
    // and may adjust it; its debug lines come before the refusals below.
    if (opt_mode == op_compress || opt_format == fmt_raw)
        coder_set_compression_settings();

    if (opt_salvage && opt_mode != op_decompress && opt_mode != op_test)
        message_fatal("%s", _("--salvage works only when decompressing or testing"));

    // Salvage mode's report has a form for programs; its data does not.
    if (opt_mode != op_list && opt_robot && !opt_salvage)
        message_fatal("%s", _("Compression and decompression with --robot are not supported yet."));

    if (opt_mode == op_list && opt_format != fmt_xz && opt_format != fmt_auto)
        message_fatal(_("--list works only on .xz files (--format=xz or --format=auto)"));
}
