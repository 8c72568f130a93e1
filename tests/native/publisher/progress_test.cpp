/*
 * Tests the line a Progress draws for a phase by giving it the write end of a pipe as its terminal
 * and reading back what arrived. Each case sets one phase's totals, advances once, waits until
 * something is drawn, and then compares the first line with the expected text. The cases cover
 * file counts and sizes in decimal units, a single file, nothing done yet, and a phase with no
 * bytes.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <unistd.h>

#include "fs_util.hpp"
#include "progress.hpp"

namespace hm {
namespace {

// Totals for the phase, then the amount done so far.
struct LineCase {
    const char* phase;
    std::uint64_t files, bytes, files_done, bytes_done;
    const char* expected;
};

// The first line a Progress draws for a phase, as a terminal receives it.
std::string first_line(const LineCase& c) {
    // Reads and writes go through the pipe, so no real terminal is needed.
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    Fd read_end(fds[0]), write_end(fds[1]);
    std::string drawn;
    {
        Progress progress(write_end.get(), true);
        progress.phase(c.phase, c.files, c.bytes);
        progress.advance(c.files_done, c.bytes_done);
        // Waits up to 5 s for the first bytes. A Progress that draws nothing gives "nothing drawn"
        // instead of blocking the test.
        pollfd ready{read_end.get(), POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) return "nothing drawn";
        // The Progress is finished and destroyed in this scope, before the write end is closed.
        progress.finish();
    }
    // Closing the last write end lets read() return 0 once everything has been read; otherwise the
    // loop below would block.
    write_end.reset();
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) drawn.append(buf, static_cast<std::size_t>(n));
    // Each drawn line begins with a carriage return and an erase-to-end-of-line.
    const std::string clear = "\r\033[K";
    if (drawn.rfind(clear, 0) != 0) return "not a line: " + drawn;
    // The text runs from the first erase to the next one, or to the end if there is none. find
    // then gives npos, and substr stops at the end.
    return drawn.substr(clear.size(), drawn.find(clear, clear.size()) - clear.size());
}

class ProgressLine : public ::testing::TestWithParam<LineCase> {};

// Sizes in the decimal units of every other size the tool prints, and no
// size at all for a phase that reads none.
TEST_P(ProgressLine, CountsFilesAndBytesInDecimalUnits) { EXPECT_EQ(first_line(GetParam()), GetParam().expected); }

// 450,000,000 of 1,590,000,000 bytes prints as 0.45/1.59 GB. A total of one file is "file", zero
// bytes done is a bare 0, and a phase with 0 total bytes prints no size.
INSTANTIATE_TEST_SUITE_P(Phases, ProgressLine,
                         ::testing::Values(LineCase{"hashing", 4126, 1'590'000'000, 120, 450'000'000,
                                                    "hashing: 120/4126 files, 0.45/1.59 GB"},
                                           LineCase{"storing", 12, 45'200'000, 3, 12'000'000,
                                                    "storing: 3/12 files, 12.0/45.2 MB"},
                                           LineCase{"verifying", 2, 1'500, 1, 500, "verifying: 1/2 files, 0.5/1.5 KB"},
                                           LineCase{"verifying", 1, 700, 0, 0, "verifying: 0/1 file, 0/700 bytes"},
                                           LineCase{"comparing", 300, 0, 12, 0, "comparing: 12/300 files"}),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                             return std::string(info.param.phase) + "_" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace hm
