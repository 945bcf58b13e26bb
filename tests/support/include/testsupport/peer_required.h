#ifndef TESTSUPPORT_PEER_REQUIRED_H
#define TESTSUPPORT_PEER_REQUIRED_H

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace testsupport {

// True under CI (CI=true or CI=1): there every peer program is installed,
// so a missing one is a fault of the machine, not a reason to skip.
inline bool peersRequired()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

}  // namespace testsupport

// Skips a test whose peer (ffmpeg, GStreamer, nginx, tshark, ...) is
// missing; under CI the test fails instead, so a run without its peers
// cannot pass for a green one. Use where GTEST_SKIP() would stand:
//   if (!haveProgram("ffmpeg")) QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
#define QZ_SKIP_WITHOUT_PEER(why)                                    \
    switch (0)                                                       \
    case 0:                                                          \
    default:                                                         \
        if (::testsupport::peersRequired()) {                        \
            GTEST_FAIL() << "peer missing (CI=" << std::getenv("CI") \
                         << "): " << why;                            \
        } else                                                       \
            GTEST_SKIP() << why

#endif
