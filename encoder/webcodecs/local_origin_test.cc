#include "encoder/webcodecs/local_origin.h"

#include <gtest/gtest.h>

#include "tests/support/media.h"

namespace tavrel::encoder::webcodecs {
namespace {

using testsupport::CommandOutput;

// curl's status code and body for url, with its extra arguments.
std::string fetch(const std::string& url, const std::string& args = "") {
  return CommandOutput("curl -s -o - -w ' %{http_code}' " + args + " '" + url + "'");
}

TEST(LocalOriginTest, AnswersOnlyUnderItsPrefix) {
  auto origin = LocalOrigin::Start([](const HttpRequest& request) {
    return HttpResponse{
        .status = 200,
        .contentType = "text/plain",
        .body = request.method + " " + request.path + " " + request.query + " " + request.body};
  });
  ASSERT_TRUE(origin.ok());
  const std::string base = (*origin)->BaseURL();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_EQ(fetch(base + "frame/3?x=1"), "GET frame/3 x=1  200");
  EXPECT_EQ(fetch(base + "chunk", "--data-binary abc"), "POST chunk  abc 200");
  std::string root = base.substr(0, base.find('/', 7) + 1);
  std::string prefix = base.substr(root.size());
  for (const std::string& url : {root, root + "frame/3", root + prefix.substr(1),
                                 root + prefix.substr(0, prefix.size() - 1)}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(fetch(url), " 404");
  }
  (*origin)->Stop();
  EXPECT_EQ(fetch(base), "") << "curl fails: nothing listens any more";
}

}  // namespace
}  // namespace tavrel::encoder::webcodecs
