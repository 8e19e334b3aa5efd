#include "base/log/internal/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/internal/parse.h"
#include "platform/text/format.h"
#include "tests/support/scoped_env.h"

namespace tavrel::base::log::internal {
namespace {

using platform::Sprintf;
using testsupport::ScopedEnv;

std::string parserError(std::string_view text) {
  return base::internal::ParseInt(text, 10, 64).error.Text();
}

TEST(LevelValueTest, SetsTheVerbosityLevel) {
  levelValue value(verbose().v);
  ASSERT_FALSE(value.Set("3"));
  EXPECT_EQ(verbose().v.load(), 3);
  EXPECT_EQ(value.String(), "3");
  EXPECT_EQ(std::any_cast<int32_t>(value.Get()), 3);
  ASSERT_FALSE(value.Set("4294967298"));  // the low 32 bits
  EXPECT_EQ(value.String(), "2");
  for (std::string_view bad : {"", "x", " 1", "1.5", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(value.Set(bad).Text(), parserError(bad));
    EXPECT_EQ(verbose().v.load(), 2);
  }
  ASSERT_FALSE(value.Set("-0"));
  EXPECT_EQ(value.String(), "0");
}

TEST(LevelValueTest, OtherLevelsAreOverwritten) {
  std::atomic<int32_t> level{0};
  levelValue value(level);
  ASSERT_FALSE(value.Set("-7"));
  EXPECT_EQ(level.load(), -7);
  EXPECT_EQ(verbose().v.load(), 0);
}

TEST(VModuleFlagTest, ReadsAndSetsThePatterns) {
  verboseFlags flags;
  vModuleFlag value(&flags);
  ASSERT_FALSE(value.Set("b=1,a*=2"));
  EXPECT_EQ(value.String(), "b=1,a*=2");
  EXPECT_FALSE(value.Get().has_value());
  EXPECT_EQ(value.Set("a").Text(), "syntax error: expect comma-separated list of filename=N");
  EXPECT_EQ(value.String(), "b=1,a*=2");

  vModuleFlag none(nullptr);
  EXPECT_EQ(none.String(), "");
  EXPECT_TRUE(none.Set("a=1"));
}

TEST(SeverityFlagTest, Texts) {
  const struct {
    std::string_view text;
    int severity;  // -1: rejected
    std::string error;
  } kCases[] = {
      {"INFO", 0, ""},
      {"warning", 1, ""},
      {"Error", 2, ""},
      {"fAtAl", 3, ""},
      {"0", 0, ""},
      {"3", 3, ""},
      {"+1", 1, ""},
      {"4", -1, "Severity 4 out of range (min 0, max 3)."},
      {"-1", -1, "Severity -1 out of range (min 0, max 3)."},
      {"256", -1, "Severity 256 out of range (min 0, max 3)."},
      {"loud", -1, parserError("loud")},
      {"", -1, parserError("")},
      {" ERROR", -1, parserError(" ERROR")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    severityFlag threshold(logsink::kWarning);
    const platform::Error error = threshold.Set(c.text);
    EXPECT_EQ(error.Text(), c.error);
    const int expected = c.severity < 0 ? 1 : c.severity;
    EXPECT_EQ(threshold.get().value, expected);
    EXPECT_EQ(std::any_cast<logsink::Severity>(threshold.Get()).value, expected);
    EXPECT_EQ(threshold.String(), Sprintf("%d", expected));
  }
}

TEST(SwitchValueTest, Texts) {
  std::atomic<bool> on{false};
  switchValue value(on);
  EXPECT_EQ(value.String(), "false");
  ASSERT_FALSE(value.Set("True"));
  EXPECT_TRUE(on.load());
  EXPECT_EQ(value.String(), "true");
  EXPECT_TRUE(std::any_cast<bool>(value.Get()));
  EXPECT_TRUE(value.Set("yes"));
  EXPECT_TRUE(on.load());
  ASSERT_FALSE(value.Set("0"));
  EXPECT_FALSE(on.load());
}

TEST(EnvBoolTest, AcceptedTexts) {
  const struct {
    std::optional<std::string> text;
    bool on;
  } kCases[] = {{std::nullopt, false}, {"", false},     {"1", true},    {"t", true},
                {"T", true},           {"TRUE", true},  {"true", true}, {"True", true},
                {"0", false},          {"f", false},    {"F", false},   {"FALSE", false},
                {"false", false},      {"False", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    ScopedEnv env("TAVREL_TEST_SWITCH", c.text);
    EXPECT_EQ(envBool("TAVREL_TEST_SWITCH"), c.on);
  }
}

TEST(EnvBoolTest, OtherTextsEndTheProcess) {
  for (std::string_view text : {"yes", "tRUE", " 1"}) {
    SCOPED_TRACE(text);
    ScopedEnv env("TAVREL_TEST_SWITCH", std::string(text));
    const std::string message = Sprintf("panic: log: error parsing TAVREL_TEST_SWITCH=%q: %v", text,
                                        base::internal::ParseBool(text).error);
    EXPECT_EXIT(envBool("TAVREL_TEST_SWITCH"), testing::ExitedWithCode(2),
                testing::HasSubstr(message));
  }
}

// The settings' start-up, then the check of the declared flags; the exit status for a child
// process, 0 when everything matches, with each mismatch reported on standard error.
int startUpAndCheck(std::string_view threshold, std::string_view toStderr,
                    std::string_view alsoToStderr) {
  if (const platform::Error error = startUpSettings()) {
    std::fprintf(stderr, "start-up failed: %s\n", error.Text().c_str());
    return 1;
  }
  const struct {
    const char* name;
    std::string_view defValue, usage;
  } kFlags[] = {
      {"v", "0", "log level for V logs"},
      {"vmodule", "", "comma-separated list of pattern=N settings for file-filtered logging"},
      {"log_backtrace_at", "", "when logging hits line file:N, emit a stack trace"},
      {"logtostderr", toStderr, "log to standard error instead of files"},
      {"alsologtostderr", alsoToStderr, "log to standard error as well as files"},
      {"stderrthreshold", threshold, "logs at or above this threshold go to stderr"},
  };
  const std::map<std::string, flag::Flag>& declared = flag::CommandLine().formal.value();
  int wrong = 0;
  for (const auto& f : kFlags) {
    const auto found = declared.find(f.name);
    if (found == declared.end() || found->second.DefValue != f.defValue ||
        found->second.Usage != f.usage) {
      std::fprintf(stderr, "flag %s differs\n", f.name);
      ++wrong;
    }
  }
  return wrong == 0 ? 0 : 1;
}

// The start-up and its check in a child process, so that the flags are declared there only.
void expectStartUp(std::string_view threshold, std::string_view toStderr,
                   std::string_view alsoToStderr) {
  EXPECT_EXIT(std::exit(startUpAndCheck(threshold, toStderr, alsoToStderr)),
              testing::ExitedWithCode(0), "");
}

// The error that start-up returns for a bad threshold, on standard error; 0 when start-up
// declared the three verbosity flags and then stopped before the switches.
int startUpWithBadThreshold() {
  const platform::Error error = startUpSettings();
  std::fprintf(stderr, "%s\n", error.Text().c_str());
  const auto& declared = flag::CommandLine().formal;
  return error && declared && declared->contains("log_backtrace_at") &&
                 !declared->contains("logtostderr")
             ? 0
             : 1;
}

TEST(StartUpSettingsTest, DefaultsWithoutEnvironment) {
  ScopedEnv threshold("TAVREL_STDERRTHRESHOLD", std::nullopt);
  ScopedEnv toStderr("TAVREL_LOGTOSTDERR", std::nullopt);
  ScopedEnv alsoToStderr("TAVREL_ALSOLOGTOSTDERR", std::nullopt);
  expectStartUp("2", "false", "false");
}

TEST(StartUpSettingsTest, DefaultsFromEnvironment) {
  ScopedEnv threshold("TAVREL_STDERRTHRESHOLD", "warning");
  ScopedEnv toStderr("TAVREL_LOGTOSTDERR", "True");
  ScopedEnv alsoToStderr("TAVREL_ALSOLOGTOSTDERR", "1");
  expectStartUp("1", "true", "true");
}

TEST(StartUpSettingsTest, EmptyVariablesCountAsUnset) {
  ScopedEnv threshold("TAVREL_STDERRTHRESHOLD", "");
  ScopedEnv toStderr("TAVREL_LOGTOSTDERR", "0");
  ScopedEnv alsoToStderr("TAVREL_ALSOLOGTOSTDERR", "");
  expectStartUp("2", "false", "false");
}

TEST(StartUpSettingsTest, BadThresholdIsReported) {
  ScopedEnv threshold("TAVREL_STDERRTHRESHOLD", "loud");
  const std::string message =
      Sprintf("Invalid TAVREL_STDERRTHRESHOLD value \"loud\": %s.", parserError("loud"));
  EXPECT_EXIT(std::exit(startUpWithBadThreshold()), testing::ExitedWithCode(0),
              testing::HasSubstr(message));
}

TEST(StartUpSettingsTest, BadSwitchEndsStartUp) {
  ScopedEnv toStderr("TAVREL_LOGTOSTDERR", "on");
  EXPECT_EXIT(static_cast<void>(startUpSettings()), testing::ExitedWithCode(2),
              testing::HasSubstr("panic: log: error parsing TAVREL_LOGTOSTDERR=\"on\": "));
}

}  // namespace
}  // namespace tavrel::base::log::internal
