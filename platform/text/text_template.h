// Text templates with named fields: a text in which each "{{.Name}}" is a field, parsed once and
// then rendered with a value for each field (numbers in decimal, text as is, nothing escaped).
// A parsed template is immutable, so it may be rendered from any number of threads at once.
#ifndef TAVREL_PLATFORM_TEXT_TEXT_TEMPLATE_H_
#define TAVREL_PLATFORM_TEXT_TEXT_TEMPLATE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace tavrel::platform {

using TemplateValue = std::variant<int64_t, std::string>;
using TemplateValues = std::map<std::string, TemplateValue, std::less<>>;

class TextTemplate {
 public:
  // Parses text into literal pieces and fields; name appears in error texts. A field name is a
  // letter or '_' followed by letters, digits and '_'. Fails on a "{{" that does not open a
  // well-formed field: "template NAME: line N: bad field".
  [[nodiscard]] static Result<TextTemplate> Parse(std::string_view name, std::string_view text);

  // The text with every field replaced by its value. Fails on a field without a value:
  // "template NAME: no value for field \"Field\"". Values without a field are ignored.
  [[nodiscard]] Result<std::string> Render(const TemplateValues& values) const;

 private:
  struct Piece {
    std::string text;  // the literal text, or the field's name
    bool field;
  };
  TextTemplate(std::string name, std::vector<Piece> pieces)
      : name_(std::move(name)), pieces_(std::move(pieces)) {}

  std::string name_;
  std::vector<Piece> pieces_;
};

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_TEXT_TEXT_TEMPLATE_H_
