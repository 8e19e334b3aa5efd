#include "platform/stack/qualified_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/stack/internal/debug_names.h"

namespace tavrel::platform::stack {
namespace {

constexpr std::string_view kRepositoryPrefix = "tavrel3/";
constexpr std::string_view kMainPackageDirectory = "encoder";
constexpr std::string_view kMainImportPath = "main";
constexpr std::string_view kStartUpRoutine = "StartUp";
constexpr std::string_view kEntryFunction = "main";
// The compiler's static initialiser of a file, and the function that it calls to run the file's
// initialisations (numbered, with or without its arguments, inlined or not).
constexpr std::string_view kStaticInitialiserPrefix = "_GLOBAL__sub_I_";
constexpr std::string_view kStaticInitialisationPrefix = "__static_initialization_and_destruction_";
constexpr std::string_view kInitName = "init";
constexpr std::string_view kAnonymousNamespace = "(anonymous namespace)";
constexpr std::string_view kLambdaPrefix = "{lambda";
constexpr std::string_view kOperator = "operator";
constexpr std::string_view kOperatorSymbols = "+-*/%^&|~!=<>,[]";
// A return type that the demangler writes before a template function's name.
constexpr std::string_view kDecltype = "decltype";
constexpr std::string_view kUnknownLambda = ".func?";

// One scope of a demangled name: a namespace, type or function, without template arguments.
struct Scope {
  std::string name;
  bool function = false;  // it had an argument list
};

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The position after the bracket that closes the one at text[i], counting only brackets of the
// same kind; the end of text when it is never closed.
size_t skipBracketed(std::string_view text, size_t i, char open, char close) {
  int depth = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == open) {
      ++depth;
    } else if (text[i] == close && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

// The position of the "::" that follows a function's argument list and its qualifiers
// (" const", " &&", " [clone .cold]"), or the end of text.
size_t skipQualifiers(std::string_view text, size_t i) {
  while (i < text.size() && !text.substr(i).starts_with("::")) {
    i = text[i] == '[' ? skipBracketed(text, i, '[', ']') : i + 1;
  }
  return i;
}

// The length of an operator function's name at the start of text ("operator()", "operator<<",
// "operator new[]"), or 0 when text does not start with one.
size_t operatorNameLength(std::string_view text) {
  if (!text.starts_with(kOperator) ||
      (text.size() > kOperator.size() && isIdentifierChar(text[kOperator.size()]))) {
    return 0;
  }
  size_t i = kOperator.size();
  if (text.substr(i).starts_with("()")) return i + 2;
  if (text.substr(i).starts_with(" ")) {  // operator new, delete and conversions
    ++i;
    while (i < text.size() && isIdentifierChar(text[i])) ++i;
    if (text.substr(i).starts_with("[]")) i += 2;
    return i;
  }
  while (i < text.size() && kOperatorSymbols.find(text[i]) != std::string_view::npos) ++i;
  return i;
}

// The scopes of a demangled function name, outermost first. A return type (printed before the
// names of template functions) is left out, and so are template arguments, ABI tags, argument
// lists and qualifiers.
std::vector<Scope> scopesOf(std::string_view text) {
  std::vector<Scope> scopes;
  Scope current;
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const char c = text[i];
    if (rest.starts_with("::")) {
      scopes.push_back(std::move(current));
      current = Scope{};
      i += 2;
    } else if (current.name.empty() && rest.starts_with(kAnonymousNamespace)) {
      current.name = kAnonymousNamespace;
      i += kAnonymousNamespace.size();
    } else if (const size_t length = current.name.empty() ? operatorNameLength(rest) : 0) {
      current.name = rest.substr(0, length);
      i += length;
      if (text.substr(i).starts_with(" <")) ++i;  // "operator< <int>"
    } else if (c == '{') {
      const size_t end = skipBracketed(text, i, '{', '}');
      current.name = text.substr(i, end - i);
      i = end;
    } else if (c == '<') {
      i = skipBracketed(text, i, '<', '>');
    } else if (c == '[') {
      i = skipBracketed(text, i, '[', ']');
    } else if (c == '(' && current.name == kDecltype) {  // "decltype(auto) f()"
      i = skipBracketed(text, i, '(', ')');
    } else if (c == '(') {
      current.function = true;
      i = skipQualifiers(text, skipBracketed(text, i, '(', ')'));
    } else if (c == ' ') {  // what came before was a return type or a thunk's description
      scopes.clear();
      current = Scope{};
      ++i;
    } else {
      current.name += c;
      ++i;
    }
  }
  scopes.push_back(std::move(current));
  return scopes;
}

bool isNamespace(const Scope& scope) {
  if (scope.function || scope.name.empty()) return false;
  if (scope.name == kAnonymousNamespace) return true;
  for (char c : scope.name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool isLambda(const Scope& scope) { return scope.name.starts_with(kLambdaPrefix); }

// "func" and the compiler's number of a lambda: "{lambda(int)#2}" gives "func2".
std::string lambdaName(const Scope& lambda) {
  const size_t hash = lambda.name.rfind('#');
  if (hash == std::string::npos) return "func1";
  return "func" + lambda.name.substr(hash + 1, lambda.name.size() - hash - 2);
}

// The name a scope contributes, or nothing: a lambda's call operator is the lambda itself.
std::string scopePart(const std::vector<Scope>& scopes, size_t first, size_t k) {
  const Scope& scope = scopes[k];
  if (k > first && isLambda(scopes[k - 1]) &&
      (scope.name == "operator()" || scope.name == "_FUN")) {
    return "";
  }
  if (isLambda(scope)) return lambdaName(scope);
  if (k == first && ((scope.function && scope.name == kStartUpRoutine) ||
                     scope.name.starts_with(kStaticInitialisationPrefix))) {
    return std::string(kInitName);
  }
  return scope.name;
}

std::string qualified(const std::string& importPath, const std::string& function) {
  return importPath.empty() ? function : importPath + "." + function;
}

std::optional<std::string> demangle(std::string_view symbol) {
  const std::string mangled(symbol);
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || text == nullptr) return std::nullopt;
  return std::string(text.get());
}

bool isMangled(std::string_view symbol) { return symbol.starts_with("_Z"); }

// The function part of a demangled name, or of a plain one.
std::string functionPartOfText(std::string_view text) {
  const std::vector<Scope> scopes = scopesOf(text);
  size_t first = 0;
  // The program's entry has no argument list in the names of its lambdas ("main::{lambda()#1}"),
  // so its name alone tells it from a namespace.
  while (first + 1 < scopes.size() && isNamespace(scopes[first]) &&
         !(first == 0 && scopes[0].name == kEntryFunction)) {
    ++first;
  }
  std::string part;
  for (size_t k = first; k < scopes.size(); ++k) {
    const std::string name = scopePart(scopes, first, k);
    if (name.empty()) continue;
    if (!part.empty()) part += '.';
    part += name;
  }
  return part.empty() ? "???" : part;
}

// The names of a lambda's call operator and of its static invoker, a template's instances with
// their arguments, as the debug information gives them to a call inlined from a lambda.
bool isBareLambdaName(std::string_view name) {
  return name == "operator()" || name.starts_with("operator()<") || name == "_FUN" ||
         name.starts_with("_FUN<");
}

// Whether the frame's function is better named from the debug information than from its symbol:
// a bare name, which the debug information gives to a call inlined from a function without
// linkage (a lambda, code in an anonymous namespace) or to a lambda without a symbol, or a
// symbol that the run time's demangler cannot read (a generic lambda's, among others).
bool wantsDebugName(const Frame& frame) {
  const std::string& function = frame.position.function;
  if (function.empty()) return false;
  if (isMangled(function)) return !demangle(function).has_value();
  return frame.inlined || isBareLambdaName(function);
}

// The function parts of the frames of one address, frames[first] to frames[last], from the
// debug information where their symbols serve badly and the debug information has them all.
void addressParts(std::span<const Frame> frames, size_t first, size_t last,
                  std::vector<std::string>& parts, std::vector<bool>& named) {
  std::optional<std::vector<std::string>> debugNames;
  for (size_t i = first; i <= last; ++i) {
    if (wantsDebugName(frames[i])) {
      if (!debugNames) {
        debugNames = internal::FunctionNamesAt(frames[i].pc);
        if (debugNames->size() != last - first + 1) debugNames->clear();
      }
      if (!debugNames->empty()) {
        parts[i] = functionPartOfText((*debugNames)[i - first]);
        named[i] = true;
        continue;
      }
    }
    parts[i] = FunctionPartOf(frames[i].position.function);
  }
}

// The part of the frame nearest outside frames[i] that is the repository's own code, or of the
// next frame when none is: what a lambda that the debug information does not name is named
// after. Calls of the standard library that run it (std::function, std::call_once, std::invoke)
// are passed over.
std::string enclosingPart(std::span<const Frame> frames, const std::vector<std::string>& parts,
                          size_t i) {
  for (size_t j = i + 1; j < frames.size(); ++j) {
    if (IsRepositoryPath(frames[j].position.file) && !parts[j].empty()) return parts[j];
  }
  return i + 1 < frames.size() ? parts[i + 1] : "";
}

}  // namespace

std::string Demangled(std::string_view symbol) {
  std::optional<std::string> text = demangle(symbol);
  return text ? std::move(*text) : std::string(symbol);
}

bool IsRepositoryPath(std::string_view file) {
  return !file.empty() && !file.starts_with('/') && !file.starts_with("./") &&
         !file.starts_with("../");
}

std::string ImportPathOf(std::string_view file) {
  if (file.empty()) return "";
  const size_t slash = file.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? "" : file.substr(0, slash);
  if (!IsRepositoryPath(file)) return std::string(directory);
  if (directory == kMainPackageDirectory) return std::string(kMainImportPath);
  if (directory.empty())
    return std::string(kRepositoryPrefix.substr(0, kRepositoryPrefix.size() - 1));
  return std::string(kRepositoryPrefix) + std::string(directory);
}

std::string FunctionPartOf(std::string_view symbol) {
  if (symbol.empty()) return "";
  if (symbol.starts_with(kStaticInitialiserPrefix)) return std::string(kInitName);
  return functionPartOfText(Demangled(symbol));
}

std::string QualifiedFunctionName(const SourcePosition& position) {
  if (position.function.empty()) return "";
  return qualified(ImportPathOf(position.file), FunctionPartOf(position.function));
}

std::vector<std::string> QualifiedFunctionNames(std::span<const Frame> frames) {
  std::vector<std::string> parts(frames.size());
  std::vector<bool> named(frames.size());  // by the debug information
  for (size_t first = 0; first < frames.size();) {
    size_t last = first;  // the frames of one address end with its machine function's
    while (last + 1 < frames.size() && frames[last].inlined) ++last;
    addressParts(frames, first, last, parts, named);
    first = last + 1;
  }
  std::vector<std::string> names(frames.size());
  for (size_t i = frames.size(); i-- > 0;) {
    const Frame& frame = frames[i];
    if (!named[i] && isBareLambdaName(frame.position.function) && i + 1 < frames.size()) {
      parts[i] = enclosingPart(frames, parts, i) + std::string(kUnknownLambda);
    }
    if (!parts[i].empty()) names[i] = qualified(ImportPathOf(frame.position.file), parts[i]);
  }
  return names;
}

}  // namespace tavrel::platform::stack
