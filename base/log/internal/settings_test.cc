/*
 * Checks the flag values and the environment readers through their texts: what is accepted, what
 * is refused with which error, and that a refused text leaves the setting alone. Several tests
 * work on process-wide state, namely the v of verbose() and the standard-error threshold. They
 * finish by leaving v at 0 and the threshold at ERROR, so that tests run later in the same process
 * start from known values.
 */
#include "base/log/internal/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/internal/parse.h"
#include "platform/text/format.h"
#include "tests/support/scoped_env.h"

namespace tavrel::base::log::internal {
namespace {

using platform::Sprintf;
using testsupport::ScopedEnv;

// Asks the parser itself for the expected text, so the tests check that its error is passed on
// unchanged without fixing its wording here.
std::string parserError(std::string_view text) {
  return base::internal::ParseInt(text, 10, 64).error.Text();
}

TEST(LevelValueTest, SetsTheVerbosityLevel) {
  levelValue value(verbose().v);
  ASSERT_FALSE(value.Set("3"));
  EXPECT_EQ(verbose().v.load(), 3);
  EXPECT_EQ(value.String(), "3");
  EXPECT_EQ(std::any_cast<int32_t>(value.Get()), 3);
  // 4294967298 is 2^32 + 2, so 2 remains.
  ASSERT_FALSE(value.Set("4294967298"));  // the low 32 bits
  EXPECT_EQ(value.String(), "2");
  for (std::string_view bad : {"", "x", " 1", "1.5", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(value.Set(bad).Text(), parserError(bad));
    // Still the 2 from the wrapped number above, since a rejected text stores nothing.
    EXPECT_EQ(verbose().v.load(), 2);
  }
  // Besides checking the sign on zero, this puts the shared v back to 0, which the next test
  // reads.
  ASSERT_FALSE(value.Set("-0"));
  EXPECT_EQ(value.String(), "0");
}

TEST(LevelValueTest, OtherLevelsAreOverwritten) {
  std::atomic<int32_t> level{0};
  levelValue value(level);
  ASSERT_FALSE(value.Set("-7"));
  EXPECT_EQ(level.load(), -7);
  // A cell other than the process's v is written directly and leaves v as it was.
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
  // An Error converts to true when it holds an error, so this expects a refusal.
  EXPECT_TRUE(none.Set("a=1"));
}

TEST(SeverityFlagTest, Texts) {
  // The 256 row guards the order of check and narrowing: cut to eight bits first, it would pass as
  // 0.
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
    // Each case starts from WARNING, so a rejected text must still read 1.
    const int expected = c.severity < 0 ? 1 : c.severity;
    EXPECT_EQ(threshold.get().value, expected);
    EXPECT_EQ(std::any_cast<logsink::Severity>(threshold.Get()).value, expected);
    EXPECT_EQ(threshold.String(), Sprintf("%d", expected));
  }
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
  // ParseBool knows fixed spellings and does not fold case: TRUE, True and true pass, tRUE does
  // not.
  for (std::string_view text : {"yes", "tRUE", " 1"}) {
    SCOPED_TRACE(text);
    ScopedEnv env("TAVREL_TEST_SWITCH", std::string(text));
    const std::string message = Sprintf("panic: log: error parsing TAVREL_TEST_SWITCH=%q: %v", text,
                                        base::internal::ParseBool(text).error);
    // The statement runs in a child process, so the panic ends the child with status 2 and the
    // loop goes on.
    EXPECT_EXIT(envBool("TAVREL_TEST_SWITCH"), testing::ExitedWithCode(2),
                testing::HasSubstr(message));
  }
}

TEST(ThresholdFromEnvironmentTest, ReadsTheVariableOrTakesError) {
  const struct {
    std::optional<std::string> value;
    int8_t want;
  } cases[] = {{std::nullopt, 2}, {"", 2}, {"warning", 1}, {"FATAL", 3}, {"0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Starting from FATAL shows that the unset and empty cases really write 2 and do not merely
    // keep it.
    stderrThreshold().set(logsink::kFatal);
    ScopedEnv threshold("TAVREL_STDERRTHRESHOLD", c.value);
    EXPECT_FALSE(thresholdFromEnvironment());
    EXPECT_EQ(stderrThreshold().get().value, c.want);
  }
  stderrThreshold().set(logsink::kError);
}

TEST(ThresholdFromEnvironmentTest, BadValueIsReturnedAndChangesNothing) {
  // WARNING differs from the ERROR fallback, so a bad value that fell back to the default would be
  // noticed.
  stderrThreshold().set(logsink::kWarning);
  ScopedEnv threshold("TAVREL_STDERRTHRESHOLD", "loud");
  EXPECT_EQ(thresholdFromEnvironment().Text(),
            Sprintf("Invalid TAVREL_STDERRTHRESHOLD value \"loud\": %s.", parserError("loud")));
  EXPECT_EQ(stderrThreshold().get().value, logsink::kWarning.value);
  stderrThreshold().set(logsink::kError);
}

}  // namespace
}  // namespace tavrel::base::log::internal
