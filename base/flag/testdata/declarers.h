// Flag declarations from code at known paths, for tests of the registry: two library packages
// ("tavrel3/base/flag/testdata/libone" and ".../libtwo") and the main package
// (encoder/flag_fixture.cc, import path "main"). Each declares a boolean flag in CommandLine.
#ifndef TAVREL_BASE_FLAG_TESTDATA_DECLARERS_H_
#define TAVREL_BASE_FLAG_TESTDATA_DECLARERS_H_

#include <string>

namespace tavrel::base::flag::testdata {

void libOneDeclare(const std::string& name);
// Declares name + "_function" from the first of its lambdas, run through std::function,
// name + "_once" from the second, run through std::call_once, and name + "_direct" from the
// third, called directly; each left to the compiler to inline.
void libOneDeclareFromLambdas(const std::string& name);
void libTwoDeclare(const std::string& name);

// From a plain function of the main package, a method and a lambda.
void mainDeclare(const std::string& name);
struct MainDeclarer {
  void Declare(const std::string& name) const;
};
void mainDeclareFromLambda(const std::string& name);

// Calls declare from a plain function of the main package, so that a declaration that
// declare makes through declareFlag is attributed to it.
void mainCalls(void (*declare)());

}  // namespace tavrel::base::flag::testdata

#endif  // TAVREL_BASE_FLAG_TESTDATA_DECLARERS_H_
