// Flag declarations from the main package, for the registry's tests; compiled into those tests
// only, never into the program.
#include "base/flag/flag.h"
#include "base/flag/testdata/declarers.h"

namespace tavrel::base::flag::testdata {

void mainDeclare(const std::string& name) { Bool(name, true, "declared by main"); }

void MainDeclarer::Declare(const std::string& name) const {
  Bool(name, true, "declared by a method of main");
}

void mainDeclareFromLambda(const std::string& name) {
  auto declare = [&name]() __attribute__((noinline)) {
    Bool(name, true, "declared by a lambda of main");
  };
  declare();
}

void mainCalls(void (*declare)()) { declare(); }

}  // namespace tavrel::base::flag::testdata
