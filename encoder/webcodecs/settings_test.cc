#include "encoder/webcodecs/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::encoder::webcodecs {
namespace {

TEST(SettingsTest, Parallel) {
  struct Case {
    const char* value;
    unsigned cores;
    int want;
  };
  for (Case c : {Case{nullptr, 1, 1}, Case{"", 8, 4}, Case{"", 32, 4}, Case{nullptr, 4, 2},
                 Case{"3", 1, 3}, Case{"16", 1, 16}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(ParallelSetting(c.value, c.cores).value(), c.want);
  }
  for (const char* bad : {"0", "17", "64", "2x", "-1", "1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParallelSetting(bad, 8).ok());
  }
}

}  // namespace
}  // namespace tavrel::encoder::webcodecs
