/*
 * Checks TextTemplate in its two steps: Parse turns a text into a template under a name, and
 * Render fills the fields from a table of values. Both return a Result, and where the fault
 * surfaces is part of what is tested: bad field syntax must fail in Parse, while a field without a
 * value fails only in Render, since Parse never sees the values.
 */
#include "platform/text/text_template.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::platform {
namespace {

// Texts and integers share one table. No case names Unused, so each successful render also shows
// that a surplus value is not an error.
const TemplateValues kValues = {
    {"Name", std::string("sendWebMChunk")},        {"Width", 640},           {"Negative", -12},
    {"Quoted", std::string(R"("a\b" {{.Name}})")}, {"Empty", std::string()}, {"Unused", 1},
};

TEST(TextTemplateTest, RendersFields) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"", ""},
      {"no fields at all", "no fields at all"},
      {"{{.Name}}", "sendWebMChunk"},
      {"w = {{.Width}};", "w = 640;"},
      {"{{.Width}}x{{.Width}}", "640x640"},
      {"{{.Name}}{{.Width}}", "sendWebMChunk640"},
      {"{{.Negative}}", "-12"},
      {"[{{.Empty}}]", "[]"},
      // Values go in as they are: no escaping, and no second expansion.
      {"{{.Quoted}}", R"("a\b" {{.Name}})"},
      // Single braces and a lone closing pair are literal text.
      {"{a} }} {", "{a} }} {"},
      {"line 1\n{{.Width}}\n", "line 1\n640\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TextTemplate> t = TextTemplate::Parse("t", c.text);
    // ASSERT leaves the whole test at the first case that fails, so the trace above is what tells
    // which text it was.
    ASSERT_TRUE(t.ok()) << t.error().Text();
    Result<std::string> got = t->Render(kValues);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TextTemplateTest, RendersOnePreparedTemplateWithDifferentValues) {
  // Both renders use this one parsed template, so a Render that used up or changed its template
  // would show in the second result.
  Result<TextTemplate> t = TextTemplate::Parse("t", "{{.Width}}x{{.Height}}");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(*t->Render({{"Width", 640}, {"Height", 360}}), "640x360");
  EXPECT_EQ(*t->Render({{"Width", 1280}, {"Height", 720}}), "1280x720");
}

TEST(TextTemplateTest, RejectsMalformedFields) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"{{", "template t: line 1: bad field"},
      {"{{}}", "template t: line 1: bad field"},
      {"{{Name}}", "template t: line 1: bad field"},
      {"{{.}}", "template t: line 1: bad field"},
      {"{{.1st}}", "template t: line 1: bad field"},
      {"{{. Name}}", "template t: line 1: bad field"},
      {"{{.Name }}", "template t: line 1: bad field"},
      {"{{.Na-me}}", "template t: line 1: bad field"},
      {"ok {{.Name}}\nstill ok\n{{.Name", "template t: line 3: bad field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TextTemplate> t = TextTemplate::Parse("t", c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.error);
  }
}

TEST(TextTemplateTest, RenderFailsOnFieldWithoutValue) {
  Result<TextTemplate> t = TextTemplate::Parse("recorderScript", "{{.Width}}x{{.Height}}");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // Height is left out on purpose. The error must carry the name given to Parse as well as the
  // missing field's name.
  Result<std::string> got = t->Render({{"Width", 640}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), R"(template recorderScript: no value for field "Height")");
}

}  // namespace
}  // namespace tavrel::platform
