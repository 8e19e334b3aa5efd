#include <functional>
#include <mutex>

#include "base/flag/flag.h"
#include "base/flag/testdata/declarers.h"

namespace tavrel::base::flag::testdata {

void libOneDeclare(const std::string& name) { Bool(name, false, "declared by libone"); }

void libOneDeclareFromLambdas(const std::string& name) {
  const std::function<void()> throughFunction = [&name] {
    Bool(name + "_function", false, "declared by a lambda of libone through std::function");
  };
  throughFunction();
  std::once_flag once;
  std::call_once(once, [&name] {
    Bool(name + "_once", false, "declared by a lambda of libone through std::call_once");
  });
  auto direct = [&name] { Bool(name + "_direct", false, "declared by a lambda of libone"); };
  direct();
}

}  // namespace tavrel::base::flag::testdata
