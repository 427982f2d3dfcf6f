// Output names. Each case runs in a child process, because the custom suffix
// can be replaced but never taken back.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include "message.h"
#include "moklib.h"
#include "settings.h"
#include "suffix.h"
#include "support.h"

namespace {

// What the parent learns about one child. dest is empty when skipped is true, and status stays -1
// if the child did not exit by itself.
struct outcome {
    bool skipped;
    std::string dest;
    std::string err;
    int status;
};

// Reads until end of file or an error, then closes fd. End of file on a pipe comes only after
// every copy of its write end is closed.
std::string drain(int fd)
{
    std::string text;
    char buf[512];
    ssize_t got;
    while ((got = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(got));
    close(fd);
    return text;
}

// Runs body in a child with standard error captured; body returns the name
// it got. The child's exit status is the exit status the code recorded.
template <typename Body> outcome in_child(Body body)
{
    int res_pipe[2];
    int err_pipe[2];
    if (pipe(res_pipe) != 0 || pipe(err_pipe) != 0)
        abort();
    const pid_t pid = fork();
    if (pid == 0) {
        // From here on the messages the code prints go into the pipe, where the parent compares
        // them word for word.
        dup2(err_pipe[1], STDERR_FILENO);
        close(res_pipe[0]);
        close(err_pipe[0]);
        moklib_progname = "ruvo";
        char* const dest = body();
        // The first byte tells a name from a null pointer, so even an empty name would differ from
        // a skip: "a.xz" is sent as "+a.xz", null as "-".
        const std::string res = dest != nullptr ? "+" + std::string(dest) : "-";
        if (write(res_pipe[1], res.data(), res.size()) < 0)
            _exit(99);
        // _exit runs no exit handlers and flushes no stdio buffers. Output the parent had buffered
        // before the fork would otherwise be written twice.
        _exit(get_exit_status());
    }
    // The parent's own copies of the write ends have to go first, or drain would wait for an end
    // of file that never comes.
    close(res_pipe[1]);
    close(err_pipe[1]);
    // This pipe ends when the child exits, and the error text is read only after that. It
    // therefore has to fit into the pipe's buffer, as the one-line messages here do.
    const std::string res = drain(res_pipe[0]);
    // A child that ended before it wrote a result leaves res empty. That counts as skipped too,
    // and substr is not called on the empty string; the status then tells what happened.
    outcome out{res.empty() || res[0] != '+', res.empty() ? "" : res.substr(1), drain(err_pipe[0]),
                -1};
    int wstatus;
    // Comes after both pipes are drained, so the child is never waited for while it still has
    // output to deliver. It also reaps the child.
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus))
        out.status = WEXITSTATUS(wstatus);
    return out;
}

// One row of the table: the settings to make, the name to ask for, and what should come back. err
// is a format in which "%s" stands for name; an empty err demands that nothing is printed.
struct name_case {
    operation_mode mode;
    format_type format;
    const char* custom; // --suffix, or null
    const char* name;
    const char* dest; // null: skipped
    const char* err;
    exit_status_type status;
};

constexpr const char* raw_err =
    "ruvo: %s: With --format=raw, --suffix=.SUF is required unless writing to stdout\n";

// The expected message with the case's name in place of its "%s".
std::string fill(const char* fmt, const char* name)
{
    std::string text(fmt);
    // Only the first "%s" is replaced. A text without one, such as the empty string of the
    // successful cases, comes back unchanged.
    const size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, name);
    return text;
}

// As -S stores it: checked, then copied.
void set_suffix(const char* suffix)
{
    // A bad suffix ends the process here, so the setting below is reached only with a valid one.
    suffix_validate(suffix);
    settings_edit().suffix = suffix;
}

class suffix_names : public testing::TestWithParam<name_case> {};

TEST_P(suffix_names, dest_name_or_skip)
{
    const name_case& c = GetParam();
    // The settings are changed inside the child and vanish with it, so no case sees the suffix of
    // another. Capturing c by reference works because fork copies the parent's memory.
    const outcome out = in_child([&c] {
        settings_edit().mode = c.mode;
        settings_edit().format = c.format;
        if (c.custom != nullptr)
            set_suffix(c.custom);
        return suffix_get_dest_name(c.name);
    });
    EXPECT_EQ(out.skipped, c.dest == nullptr);
    // A std::string must not be compared with a null pointer, so the name is checked only where
    // one is expected.
    if (c.dest != nullptr) {
        EXPECT_EQ(out.dest, c.dest);
    }
    EXPECT_EQ(out.err, fill(c.err, c.name));
    EXPECT_EQ(out.status, c.status);
}

constexpr const char* has_xz = "ruvo: %s: File already has `.xz' suffix, skipping\n";
constexpr const char* has_txz = "ruvo: %s: File already has `.txz' suffix, skipping\n";
constexpr const char* has_tlz = "ruvo: %s: File already has `.tlz' suffix, skipping\n";
constexpr const char* has_foo = "ruvo: %s: File already has `.foo' suffix, skipping\n";
constexpr const char* unknown = "ruvo: %s: Filename has an unknown suffix, skipping\n";
constexpr auto warn = status_warning;
constexpr auto ok = status_success;
constexpr auto C = op_compress;
constexpr auto D = op_decompress;

// A name that is nothing but a suffix does not count as having one: ".xz" becomes ".xz.xz" when
// compressing and is unknown when decompressing, where no name would be left. "d/.xz" shows that
// the directory part does not change this. Matching respects case, so "a.XZ" is an ordinary name.
// A custom suffix comes on top of the known ones, so "a.xz" is still recognized with .foo set;
// only the raw format knows the custom suffix alone.
INSTANTIATE_TEST_SUITE_P(
    table, suffix_names,
    testing::Values(
        // Compressing appends the format's first suffix unless the name has one of its own.
        name_case{C, fmt_xz, nullptr, "a", "a.xz", "", ok},
        name_case{C, fmt_xz, nullptr, "d.x/a.tar", "d.x/a.tar.xz", "", ok},
        name_case{C, fmt_xz, nullptr, "a.xz", nullptr, has_xz, warn},
        name_case{C, fmt_xz, nullptr, "a.txz", nullptr, has_txz, warn},
        name_case{C, fmt_xz, nullptr, "a.lzma", "a.lzma.xz", "", ok},
        name_case{C, fmt_xz, nullptr, "a.XZ", "a.XZ.xz", "", ok},
        name_case{C, fmt_xz, nullptr, ".xz", ".xz.xz", "", ok},
        name_case{C, fmt_xz, nullptr, "d/.xz", "d/.xz.xz", "", ok},
        name_case{C, fmt_lzma, nullptr, "a", "a.lzma", "", ok},
        name_case{C, fmt_lzma, nullptr, "a.tlz", nullptr, has_tlz, warn},
        name_case{C, fmt_lzma, nullptr, "a.xz", "a.xz.lzma", "", ok},
        name_case{C, fmt_raw, nullptr, "a", nullptr, raw_err, status_error},
        name_case{C, fmt_raw, ".foo", "a", "a.foo", "", ok},
        name_case{C, fmt_raw, ".foo", "a.foo", nullptr, has_foo, warn},
        name_case{C, fmt_xz, ".foo", "a", "a.foo", "", ok},
        name_case{C, fmt_xz, ".foo", "a.foo", nullptr, has_foo, warn},
        name_case{C, fmt_xz, ".foo", "a.xz", nullptr, has_xz, warn},
        // Decompressing removes a known suffix, whatever the format, or maps it to .tar.
        name_case{D, fmt_auto, nullptr, "a.xz", "a", "", ok},
        name_case{D, fmt_auto, nullptr, "a.txz", "a.tar", "", ok},
        name_case{D, fmt_auto, nullptr, "a.lzma", "a", "", ok},
        name_case{D, fmt_auto, nullptr, "a.tlz", "a.tar", "", ok},
        name_case{D, fmt_auto, nullptr, "d.xz/a.xz", "d.xz/a", "", ok},
        name_case{D, fmt_xz, nullptr, "a.lzma", "a", "", ok},
        name_case{D, fmt_lzma, nullptr, "a.txz", "a.tar", "", ok},
        name_case{D, fmt_auto, nullptr, "a.xz.xz", "a.xz", "", ok},
        name_case{D, fmt_auto, nullptr, "a.XZ", nullptr, unknown, warn},
        name_case{D, fmt_auto, nullptr, "a", nullptr, unknown, warn},
        name_case{D, fmt_auto, nullptr, "a.gz", nullptr, unknown, warn},
        name_case{D, fmt_auto, nullptr, ".xz", nullptr, unknown, warn},
        name_case{D, fmt_auto, nullptr, "d/.txz", nullptr, unknown, warn},
        name_case{D, fmt_auto, ".foo", "a.foo", "a", "", ok},
        name_case{D, fmt_auto, ".foo", "a.xz", "a", "", ok},
        name_case{D, fmt_auto, ".foo", ".foo", nullptr, unknown, warn},
        name_case{D, fmt_auto, ".foo", "a.bar", nullptr, unknown, warn},
        name_case{D, fmt_raw, nullptr, "a.xz", nullptr, raw_err, status_error},
        name_case{D, fmt_raw, ".foo", "a.foo", "a", "", ok},
        name_case{D, fmt_raw, ".foo", "a.xz", nullptr, unknown, warn}));

TEST(suffix_set, last_suffix_counts)
{
    const outcome out = in_child([] {
        settings_edit().mode = op_compress;
        settings_edit().format = fmt_xz;
        set_suffix(".one");
        set_suffix(".two");
        // The name ends in the first suffix on purpose. Had ".one" stayed in force, the file would
        // be skipped; as only ".two" counts, it is added.
        return suffix_get_dest_name("a.one");
    });
    EXPECT_FALSE(out.skipped);
    EXPECT_EQ(out.dest, "a.one.two");
    EXPECT_EQ(out.err, "");
}

class suffix_invalid : public testing::TestWithParam<const char*> {};

TEST_P(suffix_invalid, is_fatal)
{
    moklib_progname = "ruvo";
    // The anchors make the message the whole of standard error. For the empty suffix this reads
    // "ruvo: : Invalid filename suffix". In ".a/b" the dot is a regular expression wildcard, which
    // also matches the dot itself.
    const std::string expected =
        std::string("^ruvo: ") + GetParam() + ": Invalid filename suffix\n$";
    EXPECT_EXIT(suffix_validate(GetParam()), testing::ExitedWithCode(1), expected);
}

// An empty suffix, and a slash alone, in the middle and at the end.
INSTANTIATE_TEST_SUITE_P(table, suffix_invalid, testing::Values("", "/", ".a/b", "x/"));

} // namespace
