/*
 * Passes the caller's name to Bool with false and libone's text.
 */
#include "base/flag/flag.h"
#include "base/flag/testdata/declarers.h"

namespace tavrel::base::flag::testdata {

void libOneDeclare(const std::string& name) { Bool(name, false, "declared by libone"); }

}  // namespace tavrel::base::flag::testdata
