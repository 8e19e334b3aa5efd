/*
 * Checks how environment variables and facts about the machine become the settings the log file
 * sink runs with. The first tests feed tables of inputs to the helpers for sizes and names, with a
 * map standing in for the environment where one is needed. The later tests ask the real machine
 * and compare the answers with the same helpers' results. The last test starts the process-wide
 * settings, lends them its local variables as flags, and follows both into the sink's
 * configuration.
 */
#include "base/log/internal/file_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/build/build.h"
#include "tests/support/scoped_env.h"

namespace tavrel::base::log::internal {
namespace {

using platform::Error;
using platform::Result;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The map is captured by value, so the returned function stays usable after the argument is gone.
// A name not in the map gives nullopt, while a name mapped to "" gives an empty string.
Getenv fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The prefix picks the base: "017" and "0o17" are octal, 1 * 8 + 7 = 15, and "0X1f" is 16 + 15 =
// 31. Underscores between digits are skipped.
TEST(EnvUint64Test, ReadsIntegerLiteralsAndDefaultsWhenUnsetOrEmpty) {
  const struct {
    std::optional<std::string> value;
    uint64_t want;
  } cases[] = {{std::nullopt, 7},
               {"", 7},
               {"0", 0},
               {"200", 200},
               {"0x10", 16},
               {"0X1f", 31},
               {"1_000", 1000},
               {"017", 15},
               {"0o17", 15},
               {"0b101", 5},
               {"18446744073709551615", kMax}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::map<std::string, std::string> vars;
    // An unset case leaves N out of the map, so nullopt and "" reach the default of 7 from two
    // different inputs.
    if (c.value) vars["N"] = *c.value;
    EXPECT_EQ(envUint64("N", 7, fakeEnv(vars)), c.want);
  }
}

// 18446744073709551616 is 2^64, one more than a uint64_t holds, so it is well formed but out of
// range. The other values fail on their form.
TEST(EnvUint64DeathTest, BadValueEndsStartUpNamingVariableValueAndError) {
  const struct {
    std::string value, error;
  } cases[] = {{"12MB", "invalid syntax"},
               {"-1", "invalid syntax"},
               {"1e3", "invalid syntax"},
               {" 1", "invalid syntax"},
               {"18446744073709551616", "value out of range"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string want = "panic: log: error parsing TAVREL_MAX_LOG_MB=\"" + c.value +
                             "\": parsing \"" + c.value + "\": " + c.error + "\n\n";
    // The call runs in a child process, so its exit with code 2 leaves the test program running,
    // and the message is matched against the child's stderr.
    EXPECT_EXIT(envUint64("TAVREL_MAX_LOG_MB", 200, fakeEnv({{"TAVREL_MAX_LOG_MB", c.value}})),
                ::testing::ExitedWithCode(2), HasSubstr(want));
  }
}

// 2^44 MiB is 2^64 bytes, one more than fits, and a plain shift would wrap to 0. One MiB less is
// the largest size that is still exact.
TEST(MaxLogSizeTest, IsMebibytesAndSaturatesInsteadOfWrapping) {
  const struct {
    uint64_t megabytes, want;
  } cases[] = {{0, 0},
               {1, 1 << 20},
               {200, 200ull << 20},
               {(1ull << 44) - 1, ((1ull << 44) - 1) << 20},
               {1ull << 44, kMax},
               {kMax, kMax}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.megabytes);
    EXPECT_EQ(maxLogSize(c.megabytes), c.want);
  }
}

// A trailing slash is dropped before the last element is taken, so "dir/" gives "dir". Neither ""
// nor "/" has an element left, and both get the placeholder.
TEST(NamesTest, ProgramIsTheLastPathElement) {
  const struct {
    std::string argv0, want;
  } cases[] = {{"/usr/bin/encoder", "encoder"},
               {"encoder", "encoder"},
               {"./b/ovk_encoder", "ovk_encoder"},
               {"dir/", "dir"},
               {"", "unknownprogram"},
               {"/", "unknownprogram"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(programName(c.argv0), c.want);
  }
}

TEST(NamesTest, HostIsCutAtTheFirstDot) {
  EXPECT_EQ(shortHostname(std::string("build7.example.com")), "build7");
  EXPECT_EQ(shortHostname(std::string("build7")), "build7");
  EXPECT_EQ(shortHostname(Result<std::string>(Error::New("no"))), "unknownhost");
}

// The letter written as \xc3\xb6 is two bytes in UTF-8, and each byte becomes its own underscore,
// as does the space.
TEST(NamesTest, UserKeepsOnlyAsciiLettersAndDigits) {
  const struct {
    Result<std::string> login;
    std::string want;
  } cases[] = {{std::string("alice"), "alice"},
               {std::string("a.b-c"), "a_b_c"},
               {std::string("J\xc3\xb6rg 2"), "J__rg_2"},
               {std::string(""), "unknownuser"},
               {Error::New("none"), "unknownuser"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(lookupUser(c.login), c.want);
  }
}

TEST(NamesTest, MachineLookupsAnswer) {
  Result<std::string> cwd = machineWorkingDir();
  // A failed lookup must end the test here, because the next line dereferences the result.
  ASSERT_TRUE(cwd.ok()) << cwd.error().Text();
  EXPECT_EQ(cwd->front(), '/');
  Result<std::string> host = machineHostname();
  ASSERT_TRUE(host.ok()) << host.error().Text();
  EXPECT_FALSE(host->empty());
  Result<std::string> login = machineLogin();
  ASSERT_TRUE(login.ok()) << login.error().Text();
  EXPECT_FALSE(login->empty());
}

TEST(ProcessBuildFactsTest, AreTheBuildInformationsValues) {
  const BuildFacts facts = processBuildFacts();
  EXPECT_EQ(facts.timePST(), build::TimePST());
  EXPECT_EQ(facts.time, build::Time().time_since_epoch().count());
  EXPECT_EQ(facts.location, build::Stamped().buildLocation);
  EXPECT_EQ(facts.compiler, build::Compiled().compiler);
  EXPECT_EQ(facts.arch, build::Compiled().arch);
}

TEST(StartFileSettingsTest, ReadsTheEnvironmentAndTheMachine) {
  // Set before the settings start, since the limit checked below comes from it: 3 MiB, or 3 << 20
  // = 3145728 bytes.
  testsupport::ScopedEnv size("TAVREL_MAX_LOG_MB", "0x3");
  FileSettings& s = startFileSettings();
  startFileNames();
  EXPECT_EQ(&startFileSettings(), &s);  // idempotent
  EXPECT_EQ(&fileSettings(), &s);
  EXPECT_EQ(s.pid, getpid());
  EXPECT_EQ(s.maxSize, 3u << 20);
  EXPECT_EQ(s.program, programName(program_invocation_name));
  EXPECT_EQ(s.host, shortHostname(machineHostname()));
  EXPECT_EQ(s.user, lookupUser(machineLogin()));

  // Set after the settings have started; the lookup through config.getenv below still has to see
  // it.
  testsupport::ScopedEnv dir("TAVREL_LOG_DIR", "/var/log/x");
  std::string logDir, logLink;
  int64_t logbuflevel = -1;
  bool disable = false;
  s.logDir = &logDir;
  s.logLink = &logLink;
  s.logbuflevel = &logbuflevel;
  s.disableLogToDisk = &disable;
  FileSinkConfig config = processFileConfig([] { return false; });
  EXPECT_EQ(config.build.location, processBuildFacts().location);
  EXPECT_EQ(config.maxSize, s.maxSize);
  EXPECT_EQ(config.flags.logDir, &logDir);  // the sink reads the flags' own variables
  EXPECT_EQ(config.flags.logLink, &logLink);
  EXPECT_EQ(config.flags.logbuflevel, &logbuflevel);
  EXPECT_EQ(config.flags.disableLogToDisk, &disable);
  EXPECT_EQ(config.fixedDirs, (std::vector<std::string>{"/export/hda3/tmp", "/tmp"}));
  EXPECT_EQ(config.getenv("TAVREL_LOG_DIR"), "/var/log/x");
  EXPECT_EQ(*config.workingDir(), *machineWorkingDir());
  // The settings object outlives this test but the flag variables are locals, so the pointers are
  // cleared before they would dangle.
  s.logDir = s.logLink = nullptr;
  s.logbuflevel = nullptr;
  s.disableLogToDisk = nullptr;
}

}  // namespace
}  // namespace tavrel::base::log::internal
