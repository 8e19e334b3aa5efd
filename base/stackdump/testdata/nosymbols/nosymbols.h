// A shared library built without debug information and with its symbol table stripped, for the
// tests of stack texts: of its two frames between the caller and the callback, only the exported
// entry has a name (from the dynamic symbol table); the other has nothing but its address.
#ifndef TAVREL_BASE_STACKDUMP_TESTDATA_NOSYMBOLS_NOSYMBOLS_H_
#define TAVREL_BASE_STACKDUMP_TESTDATA_NOSYMBOLS_NOSYMBOLS_H_

extern "C" {

// Calls callback(arg) through a function of the library that no symbol names.
void stackdumpCallThrough(void (*callback)(void*), void* arg);

}  // extern "C"

#endif  // TAVREL_BASE_STACKDUMP_TESTDATA_NOSYMBOLS_NOSYMBOLS_H_
