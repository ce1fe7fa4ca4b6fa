// The operating system's version text of the session-start event.

#include <gtest/gtest.h>

#include "session/SystemVersion.hpp"
#include "tests/session_log/TempFolder.hpp"

namespace tessarune {
namespace {

// Each case writes its own os-release file named after the case, unless it has no content, which
// leaves that path absent. The expected text joins the PRETTY_NAME value, with quotes removed, to
// "Linux " plus the kernel release using "; ". A missing part is dropped, and "unknown" is used
// when both are missing.
TEST(SystemVersion, PrettyNameAndKernelRelease) {
    TempFolder folder;
    struct Case {
        const char* name;
        std::optional<std::string> osRelease;  // none: no file
        std::string kernel;
        std::string expected;
    };
    const Case cases[] = {
        {"both", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64",
         "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64"},
        {"unquoted", "PRETTY_NAME=Gentoo\n", "6.6.1", "Gentoo; Linux 6.6.1"},
        {"no pretty name", "NAME=Foo\n", "6.6.1", "Linux 6.6.1"},
        {"no file", std::nullopt, "6.6.1", "Linux 6.6.1"},
        {"no kernel", "PRETTY_NAME='Alpine Linux v3.19'\n", "", "Alpine Linux v3.19"},
        {"nothing", std::nullopt, "", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / (std::string(c.name) + ".os-release");
        // When osRelease is nullopt nothing is written, so the "no file" and "nothing" cases pass
        // a path that does not exist in the fresh TempFolder.
        if (c.osRelease) writeText(file, *c.osRelease);
        EXPECT_EQ(operatingSystemVersionText(file, c.kernel), c.expected);
    }
    // A folder in place of the file is not read.
    EXPECT_EQ(operatingSystemVersionText(folder.path(), "1.0"), "Linux 1.0");
    // The no-argument form has no fixed expected text here, so the test only checks that it is not
    // empty.
    EXPECT_FALSE(operatingSystemVersionText().empty());
}

}  // namespace
}  // namespace tessarune
