#include "platform/stack/throw_stack.h"

#include <dlfcn.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <typeinfo>

#include "platform/os/thread_number.h"
#include "platform/stack/stack_text.h"

namespace tavrel::platform::stack {
namespace {

// One live exception's throw. A free slot has no object.
struct Record {
  void* object = nullptr;
  void (*destroy)(void*) = nullptr;  // the object's own destructor, run when it goes
  int thread = 0;
  size_t depth = 0;
  uintptr_t returnAddresses[kMaxFrames] = {};
};

// Fixed storage, so that a throw (std::bad_alloc's too) never allocates here; never destroyed.
struct Records {
  std::mutex mu;
  Record slots[kMaxRecorded];  // guarded by mu
};
constinit Records records;

struct Walk {
  Record& record;
  int framesToPass;
};

_Unwind_Reason_Code addReturnAddress(_Unwind_Context* context, void* data) {
  Walk& walk = *static_cast<Walk*>(data);
  if (walk.framesToPass > 0) {
    --walk.framesToPass;
    return _URC_NO_REASON;
  }
  const uintptr_t address = _Unwind_GetIP(context);
  if (address == 0 || walk.record.depth == kMaxFrames) return _URC_END_OF_STACK;
  walk.record.returnAddresses[walk.record.depth++] = address;
  return _URC_NO_REASON;
}

// Keeps record in a free slot; false when every slot is taken.
bool keep(const Record& record) {
  std::lock_guard lock(records.mu);
  for (Record& slot : records.slots) {
    if (slot.object == nullptr) {
      slot = record;
      return true;
    }
  }
  return false;
}

// The destructor that the run time calls for a recorded exception object: drops the record,
// then runs the object's own destructor.
void destroyRecorded(void* object) {
  void (*destroy)(void*) = nullptr;
  {
    std::lock_guard lock(records.mu);
    for (Record& slot : records.slots) {
      if (slot.object == object) {
        destroy = slot.destroy;
        slot.object = nullptr;
        break;
      }
    }
  }
  if (destroy != nullptr) destroy(object);
}

// The thrown object that failure refers to: libstdc++'s exception_ptr holds exactly its address
// (that of the first throw's object, also after a rethrow).
void* thrownObject(const std::exception_ptr& failure) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&failure), sizeof object);
  return object;
}

}  // namespace

std::string ThrownStackText(const std::exception_ptr& failure) {
  void* const object = thrownObject(failure);
  if (object == nullptr) return "";
  Record found;
  {
    std::lock_guard lock(records.mu);
    for (const Record& slot : records.slots) {
      if (slot.object == object) found = slot;
    }
  }
  if (found.object == nullptr) return "";
  std::string text = "thread " + std::to_string(found.thread) + " [running]:\n";
  AppendFrameLines(std::span(found.returnAddresses, found.depth), text);
  text += '\n';
  return text;
}

}  // namespace tavrel::platform::stack

namespace __cxxabiv1 {

// Every throw comes here first: the throwing thread's return addresses from the function that
// threw outwards are recorded, then the C++ run time's own __cxa_throw takes over. Kept out of
// line with its own frame, the one frame the walk passes over.
extern "C" [[gnu::noinline]] void __cxa_throw(void* object, std::type_info* type,
                                              void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const auto runtimeThrow = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (runtimeThrow == nullptr) std::abort();  // no C++ run time after this program
  using tavrel::platform::stack::Record;
  Record record;
  record.object = object;
  record.destroy = destroy;
  record.thread = tavrel::platform::os::ThreadNumber();
  tavrel::platform::stack::Walk walk{record, 1};
  _Unwind_Backtrace(tavrel::platform::stack::addReturnAddress, &walk);
  const bool kept = tavrel::platform::stack::keep(record);
  runtimeThrow(object, type, kept ? tavrel::platform::stack::destroyRecorded : destroy);
  std::abort();  // the run time's throw never returns
}

}  // namespace __cxxabiv1
