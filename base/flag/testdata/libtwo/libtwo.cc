/*
 * Passes the caller's name to Bool with true and libtwo's text.
 */
#include "base/flag/flag.h"
#include "base/flag/testdata/declarers.h"

namespace tavrel::base::flag::testdata {

void libTwoDeclare(const std::string& name) { Bool(name, true, "declared by libtwo"); }

}  // namespace tavrel::base::flag::testdata
