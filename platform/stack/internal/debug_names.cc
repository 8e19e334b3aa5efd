#include "platform/stack/internal/debug_names.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/defer.h"
#include "platform/stack/internal/dwarf.h"
#include "platform/stack/internal/elf_image.h"

namespace tavrel::platform::stack::internal {
namespace {

// Bounds on the chains followed while naming, against damaged or cyclic debug information.
constexpr int kMaxLinks = 16;
constexpr int kMaxScopes = 64;

constexpr std::string_view kAnonymousNamespace = "(anonymous namespace)";
constexpr std::string_view kUnnamedType = "{unnamed type#1}";

// The executable's debug information and the lock that serialises its use.
struct Names {
  std::mutex mu;
  bool opened = false;              // guarded by mu
  std::unique_ptr<ElfImage> image;  // null when the executable cannot be read; guarded by mu
  std::unique_ptr<DebugInfo> info;  // guarded by mu
  std::unordered_map<uintptr_t, std::vector<std::string>> byPc;  // answers given; guarded by mu
};

Names& names() {
  static Names* const n = new Names();  // lives as long as the process
  return *n;
}

// Whether this thread is naming frames now. Opening the executable consults the file hook, which
// may itself ask for a stack; that inner request gets no names instead of waiting for the lock
// that its own thread holds.
thread_local bool naming = false;

class Namer {
 public:
  explicit Namer(DebugInfo& info) : info_(info) {}

  // The function of d, an inlined call or a function's entry, as its declaration names it.
  std::string FunctionName(DieRef d, int depth = 0);

 private:
  std::string scopeOf(DieRef declaration, int depth);
  int lambdaNumber(DieRef closure) const;

  DebugInfo& info_;
};

std::string Namer::FunctionName(DieRef d, int depth) {
  // The call's function, then its abstract instance, then its declaration: the first of them
  // that has a name names it, and the last one's place in the tree is its scope.
  std::string_view name = d.die().name;
  for (int link = 0; link < kMaxLinks; ++link) {
    const uint64_t next = d.die().origin != 0 ? d.die().origin : d.die().declaredAt;
    if (next == 0) break;
    const DieRef target = info_.Resolve(next);
    if (!target.valid()) break;
    d = target;
    if (name.empty()) name = d.die().name;
  }
  return scopeOf(d, depth) + std::string(name) + "()";
}

std::string Namer::scopeOf(DieRef declaration, int depth) {
  std::string scope;
  DieRef p = declaration.parent();
  for (int step = 0; step < kMaxScopes && p.valid(); ++step) {
    const Die& d = p.die();
    switch (d.kind) {
      case DieKind::kUnit:
        return scope;
      case DieKind::kNamespace:
        scope.insert(0, std::string(d.name.empty() ? kAnonymousNamespace : d.name) + "::");
        break;
      case DieKind::kType:
        if (d.closure) {
          scope.insert(0, "{lambda()#" + std::to_string(lambdaNumber(p)) + "}::");
        } else {
          scope.insert(0, std::string(d.name.empty() ? kUnnamedType : d.name) + "::");
        }
        break;
      case DieKind::kFunction:
        if (depth >= kMaxScopes) return scope;
        return FunctionName(p, depth + 1) + "::" + scope;
      case DieKind::kInlinedCall:
      case DieKind::kBlock:
        break;
    }
    p = p.parent();
  }
  return scope;
}

// The lambda's place among the lambdas of the function, type or namespace that encloses it,
// counting those in its blocks but not those of lambdas or types inside it, which number their
// own.
int Namer::lambdaNumber(DieRef closure) const {
  const Unit& unit = *closure.unit;
  uint32_t scope = closure.die().parent;
  while (scope != kNoDie && unit.dies[scope].kind == DieKind::kBlock) {
    scope = unit.dies[scope].parent;
  }
  if (scope == kNoDie) return 1;
  // Entries come in the order of the file, so a walk in that order meets lambdas in source order.
  int number = 0;
  auto visit = [&](auto& self, uint32_t parent) -> bool {
    for (uint32_t i = parent + 1; i < unit.dies[parent].end; i = unit.dies[i].end) {
      const Die& d = unit.dies[i];
      if (d.closure) ++number;
      if (i == closure.index) return true;
      if (d.kind == DieKind::kBlock && self(self, i)) return true;
    }
    return false;
  };
  return visit(visit, scope) ? number : 1;
}

// The function entry whose code holds address, then the calls inlined there, outermost first.
std::vector<DieRef> callsAt(DebugInfo& info, const Unit& unit, uint64_t address) {
  std::vector<DieRef> calls;
  for (uint32_t i = 0; i < unit.dies.size(); ++i) {
    const Die& d = unit.dies[i];
    if (d.kind == DieKind::kFunction && !d.declaration && info.Contains(unit, d, address)) {
      calls.push_back({&unit, i});
      break;
    }
  }
  if (calls.empty()) return calls;
  // Blocks are looked through without their ranges, as libbacktrace does.
  auto inner = [&](auto& self, uint32_t parent) -> bool {
    for (uint32_t i = parent + 1; i < unit.dies[parent].end; i = unit.dies[i].end) {
      const Die& d = unit.dies[i];
      if (d.kind == DieKind::kInlinedCall && info.Contains(unit, d, address)) {
        calls.push_back({&unit, i});
        self(self, i);
        return true;
      }
      if (d.kind == DieKind::kBlock && self(self, i)) return true;
    }
    return false;
  };
  inner(inner, calls.front().index);
  return calls;
}

}  // namespace

std::vector<std::string> FunctionNamesAt(uintptr_t pc) {
  if (naming) return {};
  naming = true;
  const Defer notNaming([] { naming = false; });
  Names& n = names();
  std::lock_guard lock(n.mu);
  if (!n.opened) {
    n.opened = true;
    n.image = ElfImage::OpenExecutable();
    if (n.image != nullptr) n.info = std::make_unique<DebugInfo>(n.image->sections());
  }
  if (n.info == nullptr) return {};
  const auto known = n.byPc.find(pc);
  if (known != n.byPc.end()) return known->second;
  std::vector<std::string>& out = n.byPc[pc];
  const std::optional<uint64_t> address = n.image->FileAddress(pc);
  const Unit* unit = address ? n.info->UnitAt(*address) : nullptr;
  if (unit == nullptr) return out;
  const std::vector<DieRef> calls = callsAt(*n.info, *unit, *address);
  Namer namer(*n.info);
  for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
    out.push_back(namer.FunctionName(*call));
  }
  return out;
}

}  // namespace tavrel::platform::stack::internal
