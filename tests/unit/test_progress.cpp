// The fields of the progress line, and the blocking of the hooked signals.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "progress.h"
#include "signals.h"

namespace {

// Elapsed times are passed in microseconds.
constexpr uint64_t second = 1000000;

struct percentage_case {
    uint64_t in_pos;
    // Zero means that the final size is not known.
    uint64_t expected;
    const char* text;
};

class ProgressPercentage : public testing::TestWithParam<percentage_case> {};

TEST_P(ProgressPercentage, StopsShortOfAHundred)
{
    const percentage_case& c = GetParam();
    EXPECT_STREQ(progress_percentage(c.in_pos, c.expected).str, c.text);
}

// Without a known size, or with a position beyond it, there is no percentage. A position equal to
// the size still shows 99.9, and 100 of 999 is 10.01, shown as 10.0. The pair of maximum values
// would overflow if the position were scaled up in 64-bit integers.
INSTANTIATE_TEST_SUITE_P(
    Positions, ProgressPercentage,
    testing::Values(percentage_case{0, 0, "--- %"}, percentage_case{5000, 0, "--- %"},
                    percentage_case{1001, 1000, "--- %"}, percentage_case{0, 1000, "0.0 %"},
                    percentage_case{100, 999, "10.0 %"}, percentage_case{1000, 1000, "99.9 %"},
                    percentage_case{UINT64_MAX, UINT64_MAX, "99.9 %"}));

struct sizes_case {
    uint64_t compressed;
    uint64_t uncompressed;
    // A running display starts at MiB, while the final one may use bytes and KiB: 1300 bytes read
    // as 0.0 MiB or as 1300 B.
    bool final;
    const char* text;
};

class ProgressSizes : public testing::TestWithParam<sizes_case> {};

TEST_P(ProgressSizes, BothSizesAndTheRatio)
{
    const sizes_case& c = GetParam();
    EXPECT_STREQ(progress_sizes(c.compressed, c.uncompressed, c.final).str, c.text);
}

// A unit is kept up to 9999, so 10000 bytes become 9.8 KiB, and 3 TiB still reads 3072.0 GiB while
// 20 TiB, being 20480 GiB, moves up. The ratio is compressed by uncompressed, 1300 / 1000000
// giving 0.001. From 10 upwards, or with nothing uncompressed to divide by, it turns into ">
// 9.999".
INSTANTIATE_TEST_SUITE_P(
    Sizes, ProgressSizes,
    testing::Values(sizes_case{0, 0, false, "0.0 MiB / 0.0 MiB > 9.999"},
                    sizes_case{32, 0, true, "32 B / 0 B > 9.999"},
                    sizes_case{1300, 1000000, true, "1300 B / 976.6 KiB = 0.001"},
                    sizes_case{1300, 1000000, false, "0.0 MiB / 1.0 MiB = 0.001"},
                    sizes_case{1048576, 2097152, false, "1.0 MiB / 2.0 MiB = 0.500"},
                    sizes_case{9999, 1000, true, "9999 B / 1000 B = 9.999"},
                    sizes_case{10000, 1000, true, "9.8 KiB / 1000 B > 9.999"},
                    sizes_case{UINT64_C(3) << 40, UINT64_C(20) << 40, false,
                               "3072.0 GiB / 20.0 TiB = 0.150"}));

struct speed_case {
    uint64_t uncompressed;
    uint64_t elapsed;
    const char* text;
};

class ProgressSpeed : public testing::TestWithParam<speed_case> {};

TEST_P(ProgressSpeed, StepsUpAbove999)
{
    const speed_case& c = GetParam();
    EXPECT_STREQ(progress_speed(c.uncompressed, c.elapsed).str, c.text);
}

// Over four seconds, 4096 bytes make one KiB/s.
constexpr uint64_t kib_s = 4096;

// No speed appears before three full seconds. The step to the next unit looks at the rounded
// value: 999.5 KiB/s would round to 1000 and so becomes 1.0 MiB/s. One decimal is shown below 10
// only, so 10444 KiB/s, about 10.2 MiB/s, reads 10. There is no unit above GiB/s, hence the empty
// text at 1000 GiB/s.
INSTANTIATE_TEST_SUITE_P(Speeds, ProgressSpeed,
                         testing::Values(speed_case{UINT64_C(1) << 30, 3 * second - 1, ""},
                                         speed_case{0, 3 * second, "0.0 KiB/s"},
                                         speed_case{kib_s * 99 / 10, 4 * second, "9.9 KiB/s"},
                                         speed_case{kib_s * 10, 4 * second, "10 KiB/s"},
                                         speed_case{kib_s * 999, 4 * second, "999 KiB/s"},
                                         speed_case{kib_s * 9995 / 10, 4 * second, "1.0 MiB/s"},
                                         speed_case{kib_s * 1000, 4 * second, "1.0 MiB/s"},
                                         speed_case{kib_s * 10444, 4 * second, "10 MiB/s"},
                                         speed_case{kib_s * 999 << 20, 4 * second, "999 GiB/s"},
                                         speed_case{kib_s * 1000 << 20, 4 * second, ""}));

struct time_case {
    uint64_t elapsed;
    const char* text;
};

class ProgressTime : public testing::TestWithParam<time_case> {};

TEST_P(ProgressTime, MinutesThenHours)
{
    EXPECT_STREQ(progress_time(GetParam().elapsed).str, GetParam().text);
}

// Partial seconds are dropped, not rounded, so 59.999999 seconds still read 0:59. The field is
// empty below one second and from 10000 hours, which is 36000000 seconds.
INSTANTIATE_TEST_SUITE_P(
    Times, ProgressTime,
    testing::Values(time_case{0, ""}, time_case{second - 1, ""}, time_case{second, "0:01"},
                    time_case{59 * second + 999999, "0:59"}, time_case{3599 * second, "59:59"},
                    time_case{3600 * second, "1:00:00"}, time_case{86399 * second, "23:59:59"},
                    time_case{35999999 * second, "9999:59:59"}, time_case{36000000 * second, ""}));

struct remaining_case {
    uint64_t estimate; // seconds
    const char* text;
};

class ProgressRemaining : public testing::TestWithParam<remaining_case> {};

// With 1 MiB read in 2^20 seconds, the estimate is exactly the bytes left.
TEST_P(ProgressRemaining, RoundsUpByRows)
{
    const uint64_t in_pos = UINT64_C(1) << 20;
    const uint64_t elapsed = in_pos * second;
    EXPECT_STREQ(progress_remaining(in_pos, in_pos + GetParam().estimate, elapsed).str,
                 GetParam().text);
}

// Estimates round up in steps that widen with the time: 11 becomes 15 s, 51 a full minute, 61
// gives 1 min 10 s and 591 gives 10 min. The pairs such as 3540 and 3541 sit on both sides of a
// change of format. Zero shows as 1 s, and more than 999 days shows nothing. The last case would
// look like 5 seconds if the estimate were cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Estimates, ProgressRemaining,
    testing::Values(remaining_case{0, "1 s"}, remaining_case{1, "1 s"}, remaining_case{10, "10 s"},
                    remaining_case{11, "15 s"}, remaining_case{50, "50 s"},
                    remaining_case{51, "1 min 0 s"}, remaining_case{61, "1 min 10 s"},
                    remaining_case{590, "9 min 50 s"}, remaining_case{591, "10 min"},
                    remaining_case{3540, "59 min"}, remaining_case{3541, "1 h 0 min"},
                    remaining_case{35400, "9 h 50 min"}, remaining_case{35401, "10 h"},
                    remaining_case{82800, "23 h"}, remaining_case{82801, "1 d 0 h"},
                    remaining_case{25 * 3600, "1 d 1 h"}, remaining_case{860400, "9 d 23 h"},
                    remaining_case{860401, "10 d"}, remaining_case{86313600, "999 d"},
                    remaining_case{86313601, ""}, remaining_case{UINT64_C(1) << 32, ""},
                    remaining_case{(UINT64_C(1) << 32) + 5, ""}));

struct too_early_case {
    uint64_t in_pos;
    uint64_t expected;
    uint64_t elapsed;
    const char* text;
};

class ProgressRemainingTooEarly : public testing::TestWithParam<too_early_case> {};

TEST_P(ProgressRemainingTooEarly, NeedsSizeDataAndTime)
{
    const too_early_case& c = GetParam();
    EXPECT_STREQ(progress_remaining(c.in_pos, c.expected, c.elapsed).str, c.text);
}

// An estimate needs a known size that has not been passed, at least 524288 bytes read and at least
// 8 seconds gone; each empty case misses one of these. With half of 1048576 bytes done in 8
// seconds, the other half takes 8 more.
INSTANTIATE_TEST_SUITE_P(Conditions, ProgressRemainingTooEarly,
                         testing::Values(too_early_case{524288, 0, 8 * second, ""},
                                         too_early_case{524288, 524287, 8 * second, ""},
                                         too_early_case{524287, 1048576, 100 * second, ""},
                                         too_early_case{524288, 1048576, 8 * second - 1, ""},
                                         too_early_case{524288, 1048576, 8 * second, "8 s"},
                                         too_early_case{524288, 524288, 8 * second, "1 s"}));

// Each field is a value of its own, so one line can hold all five.
TEST(ProgressFields, KeepSeparateTexts)
{
    const num_text percentage = progress_percentage(1, 2);
    const num_text time = progress_time(61 * second);
    // Eleven bytes are left at one byte per second, which rounds up to 15 s.
    const num_text remaining = progress_remaining(UINT64_C(1) << 20, (UINT64_C(1) << 20) + 11,
                                                  (UINT64_C(1) << 20) * second);
    const num_text speed = progress_speed(kib_s * 10, 4 * second);
    // Compared only after all the calls, so a buffer shared between the functions would show up as
    // a wrong text.
    EXPECT_STREQ(percentage.str, "50.0 %");
    EXPECT_STREQ(time.str, "1:01");
    EXPECT_STREQ(remaining.str, "15 s");
    EXPECT_STREQ(speed.str, "10 KiB/s");
}

bool is_blocked(int sig)
{
    sigset_t now;
    // With a null set nothing is changed and the current mask is only read.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, sig) == 1;
}

// Runs in a child, which may install handlers and die by a signal; the exit
// code names the first check that failed.
[[noreturn]] void blocking_checks()
{
    signals_block();
    if (is_blocked(SIGINT))
        _exit(10); // before signals_init, nothing is blocked
    signals_unblock();

    if (signals_init())
        _exit(17);
    // A marker value that shows whether the call leaves errno alone.
    errno = EILSEQ;
    signals_block();
    if (errno != EILSEQ)
        _exit(11);
    // A second level of blocking, so it takes two calls of signals_unblock to release the signals.
    signals_block();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1})
        if (!is_blocked(sig))
            _exit(12);

    // The signal is blocked, so it stays pending and no handler runs yet; user_abort must still be
    // 0 after the inner unblock.
    raise(SIGTERM);
    signals_unblock();
    if (!is_blocked(SIGTERM) || user_abort != 0)
        _exit(13); // the inner unblock must not release anything
    errno = ERANGE;
    // The outer unblock restores the mask. A pending signal is delivered before that call returns,
    // so user_abort can be checked right after it.
    signals_unblock();
    if (errno != ERANGE)
        _exit(14);
    if (is_blocked(SIGINT) || user_abort == 0)
        _exit(15); // the held-back signal must arrive now

    // Must end the process by the signal that was caught, SIGTERM, as the parent expects; the exit
    // code 16 shows that it returned instead.
    signals_exit();
    _exit(16);
}

TEST(SignalsBlock, NestsKeepsErrnoAndDeliversLate)
{
    EXPECT_EXIT(blocking_checks(), testing::KilledBySignal(SIGTERM), "");
}

[[noreturn]] void exit_without_signal()
{
    if (signals_init())
        _exit(2);
    signals_exit();
    // Reached only if signals_exit came back, so status 0 stands for both a normal return and an
    // untouched user_abort.
    _exit(user_abort == 0 ? 0 : 1);
}

TEST(SignalsExit, ReturnsWhenNothingWasCaught)
{
    EXPECT_EXIT(exit_without_signal(), testing::ExitedWithCode(0), "");
}

} // namespace
