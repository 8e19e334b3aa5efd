/*
 * Cuts a template once into literal and field pieces, then joins them in order at each rendering,
 * looking up fields by name. Both steps return an error instead of a partial result.
 */
#include "platform/text/text_template.h"

#include <algorithm>
#include <type_traits>

#include "platform/text/format.h"

namespace tavrel::platform {
namespace {

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool isName(std::string_view s) {
  return !s.empty() && isNameStart(s[0]) && std::all_of(s.begin() + 1, s.end(), [](char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
  });
}

int lineAt(std::string_view text, size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + pos, '\n'));
}

}  // namespace

Result<TextTemplate> TextTemplate::Parse(std::string_view name, std::string_view text) {
  std::vector<Piece> pieces;
  size_t pos = 0;
  for (size_t open; (open = text.find("{{", pos)) != std::string_view::npos;) {
    const size_t close = text.find("}}", open);
    // For "{{.A}}" this is ".A". Without a closing "}}" it is empty and fails the check below, as
    // does "{{ .A }}", because spaces are not trimmed.
    const std::string_view field =
        close == std::string_view::npos ? "" : text.substr(open + 2, close - open - 2);
    if (!field.starts_with('.') || !isName(field.substr(1))) {
      return Error::New(Sprintf("template %s: line %d: bad field", name, lineAt(text, open)));
    }
    // Fields that touch, as in "{{.A}}{{.B}}", have no text between them, and no empty piece is
    // stored.
    if (open > pos) pieces.push_back({std::string(text.substr(pos, open - pos)), false});
    pieces.push_back({std::string(field.substr(1)), true});
    // Only "{{" is searched for, so a stray "}}" outside a field stays literal text.
    pos = close + 2;
  }
  if (pos < text.size()) pieces.push_back({std::string(text.substr(pos)), false});
  return TextTemplate(std::string(name), std::move(pieces));
}

Result<std::string> TextTemplate::Render(const TemplateValues& values) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (!piece.field) {
      out += piece.text;
      continue;
    }
    const auto value = values.find(piece.text);
    if (value == values.end()) {
      return Error::New(Sprintf("template %s: no value for field %q", name_, piece.text));
    }
    std::visit(
        [&out](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            out += v;
          } else {
            // The variant's other alternative is int64_t, so this branch handles only numbers.
            out += std::to_string(v);
          }
        },
        value->second);
  }
  return out;
}

}  // namespace tavrel::platform
