// A program with a stamp of its own, defined here as the build's generated stamp defines it for a
// stamped program: its values replace the defaults at link time.
#include <gtest/gtest.h>

#include <string>

#include "base/build/build.h"
#include "base/build/internal/stamp.h"
#include "platform/text/format.h"

namespace tavrel::base::build {

// A strong definition, which the linker prefers to the weak one in stamp_default.cc. It stands
// outside the unnamed namespace because a qualified name can only be defined from a namespace that
// encloses its own. Normalized strips the blanks around buildLocation and the newline after
// buildTimestamp.
extern const internal::Stamp internal::kLinkStamp{
    .buildLocation = " builder@ci-7:/src/build ",
    .buildTool = "CMake 3.25.1",
    .buildLabel = "v1.2-3-gabcdef0-dirty",
    .workspaceName = "ws",
    .buildTimestamp = "1688256000\n",
    .changelist = "321",
    .clientState = "0",
    .depotPath = "//depot/tavrel3",
    .buildTarget = "//encoder:ovk_encoder",
    .buildID = "abcdef0123456789",
    .pgoProfile = "none",
    .protoOverrides = "none",
    .toolchainExperiments = "lto,pie",
    .workspaceSnapshot = "88",
    .baselineChangelist = "300",
};

namespace {

// Here each optional part appears: the label line, the baseline clause because 300 differs from
// 321, and the workspace clause because the snapshot is not "unknown".
TEST(StampedBuildTest, Summary) {
  const Toolchain& t = Compiled();
  EXPECT_EQ(
      Summary("# "),
      "# Built on Jul  1 2023 17:00:00 -0700 (1688256000)\n"
      "#  at builder@ci-7:/src/build\n"
      "#  as //encoder:ovk_encoder\n" +
          platform::Sprintf("#  with %s %s for %s/%s\n", t.compiler, t.version, t.os, t.arch) +
          "#  from changelist 321 with baseline 300 in a modified client based on "
          "//depot/tavrel3 in Nolb workspace ws at snapshot 88\n"
          "# Build label: v1.2-3-gabcdef0-dirty\n"
          "# Build tool: CMake 3.25.1\n"
          "# Build target: //encoder:ovk_encoder\n"
          "# Build id: abcdef0123456789\n"
          "# Built with GCC experiments: lto,pie\n"
          "# Built with PGO profile: none\n"
          "# Built with protobuf overrides: none\n");
}

TEST(StampedBuildTest, ValuesAreTrimmed) {
  EXPECT_EQ(Stamped().buildLocation, "builder@ci-7:/src/build");
  EXPECT_EQ(Stamped().buildTimestamp, "1688256000");
  // The calls without arguments reach the stamp above through Stamped(), so they also show that it
  // was the one linked in.
  EXPECT_EQ(CL(), 321);
  EXPECT_EQ(BaselineCL(), 300);
  EXPECT_EQ(ClientStatus(), "modified");
}

}  // namespace
}  // namespace tavrel::base::build
