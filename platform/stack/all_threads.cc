#include "platform/stack/all_threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/stack/stack.h"
#include "platform/stack/stack_text.h"

namespace tavrel::platform::stack {
namespace {

constexpr size_t kMaxFrames = 256;
// A frame pointer further than this above the interrupted stack pointer is taken for garbage.
constexpr uintptr_t kMaxStackSpan = uintptr_t{1} << 30;

// What a thread's answer slot holds. Only the transitions kAsked -> kWriting -> kAnswered (by the
// handler) and kAsked -> kAbandoned (by the capturing thread) happen, each by compare-exchange,
// so a late answer never writes into a slot that was given up.
enum SlotState : int { kAsked, kWriting, kAnswered, kAbandoned };

struct Slot {
  pid_t tid = 0;
  std::atomic<int> state{kAbandoned};
  size_t depth = 0;
  uintptr_t addresses[kMaxFrames];
};

struct Round {
  Slot* slots;
  size_t count;
};

std::atomic<Round*> currentRound{nullptr};
std::atomic<int> handlersRunning{0};  // handlers that may hold currentRound's old value

// Reads one word at address without faulting on unmapped memory.
bool readWord(uintptr_t address, uintptr_t& word) {
  iovec local{&word, sizeof word};
  iovec remote{reinterpret_cast<void*>(address), sizeof word};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == sizeof word;
}

// The interrupted instruction, frame pointer and stack pointer.
struct Registers {
  uintptr_t pc, fp, sp;
};

bool interruptedRegisters(const void* context, Registers& regs) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  regs = {static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]),
          static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]),
          static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP])};
  return true;
#elif defined(__aarch64__)
  regs = {uc->uc_mcontext.pc, uc->uc_mcontext.regs[29], uc->uc_mcontext.sp};
  return true;
#else
  (void)uc, (void)regs;
  return false;
#endif
}

// Walks the chain of frame records (the caller's frame pointer, then the return address) from
// the interrupted registers. The interrupted instruction is stored plus one, like a return
// address. Stops at a record that is not above the previous one, cannot be read, or ends the
// chain.
size_t walkFrames(const void* context, uintptr_t* addresses) {
  Registers regs;
  if (!interruptedRegisters(context, regs)) return 0;
  size_t depth = 0;
  addresses[depth++] = regs.pc + 1;
  uintptr_t fp = regs.fp, low = regs.sp;
  while (depth < kMaxFrames && fp >= low && fp - regs.sp < kMaxStackSpan &&
         fp % sizeof(uintptr_t) == 0) {
    uintptr_t next, returnAddress;
    if (!readWord(fp, next) || !readWord(fp + sizeof next, returnAddress)) break;
    if (returnAddress == 0) break;
    addresses[depth++] = returnAddress;
    low = fp + 2 * sizeof next;
    fp = next;
  }
  return depth;
}

void answer(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  handlersRunning.fetch_add(1);
  if (Round* round = currentRound.load()) {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    for (size_t i = 0; i < round->count; ++i) {
      Slot& slot = round->slots[i];
      int asked = kAsked;
      if (slot.tid != self || !slot.state.compare_exchange_strong(asked, kWriting)) continue;
      slot.depth = walkFrames(context, slot.addresses);
      slot.state.store(kAnswered);
      break;
    }
  }
  handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

void installHandler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = answer;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(kAnswerSignal, &action, nullptr) == 0;
  }();
  (void)installed;  // without the handler every other thread stays silent
}

// The thread ids of the process other than the caller's.
std::vector<pid_t> otherThreads() {
  std::vector<pid_t> tids;
  struct CloseDir {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  const std::unique_ptr<DIR, CloseDir> dir(opendir("/proc/self/task"));
  if (!dir) return tids;
  const pid_t self = gettid();
  while (const dirent* entry = readdir(dir.get())) {
    pid_t tid = 0;
    const char* end = entry->d_name + strlen(entry->d_name);
    if (std::from_chars(entry->d_name, end, tid).ptr == end && tid != 0 && tid != self) {
      tids.push_back(tid);
    }
  }
  return tids;
}

bool allSettled(const std::vector<Slot>& slots) {
  return std::all_of(slots.begin(), slots.end(),
                     [](const Slot& slot) { return slot.state.load() != kAsked; });
}

// Asks every other thread for its stack and collects the answers that come within wait.
void askOthers(std::vector<Slot>& slots, std::chrono::milliseconds wait) {
  Round round{slots.data(), slots.size()};
  currentRound.store(&round);
  for (Slot& slot : slots) {
    slot.state.store(kAsked);
    if (syscall(SYS_tgkill, getpid(), slot.tid, kAnswerSignal) != 0) slot.state.store(kAbandoned);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!allSettled(slots) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (Slot& slot : slots) {
    int asked = kAsked;
    slot.state.compare_exchange_strong(asked, kAbandoned);
    while (slot.state.load() == kWriting) std::this_thread::yield();  // a walk under way
  }
  currentRound.store(nullptr);
  while (handlersRunning.load() != 0) std::this_thread::yield();
}

AllStacks group(const std::vector<std::vector<uintptr_t>>& stacks, int silent) {
  std::map<std::vector<uintptr_t>, int> counts;
  for (const auto& stack : stacks) ++counts[stack];
  AllStacks all{{}, silent};
  for (const auto& [addresses, threads] : counts) all.groups.push_back({addresses, threads});
  std::stable_sort(all.groups.begin(), all.groups.end(),
                   [](const StackGroup& a, const StackGroup& b) { return a.threads > b.threads; });
  return all;
}

}  // namespace

[[gnu::noinline]] AllStacks CaptureAllStacks(std::chrono::milliseconds wait) {
  static std::mutex mu;  // one capture at a time: the handler serves one round
  std::lock_guard lock(mu);
  installHandler();
  const std::vector<pid_t> tids = otherThreads();
  std::vector<Slot> slots(tids.size());
  for (size_t i = 0; i < tids.size(); ++i) slots[i].tid = tids[i];
  askOthers(slots, wait);

  std::vector<std::vector<uintptr_t>> stacks{ThreadStackTextAddresses()};
  int silent = 0;
  for (const Slot& slot : slots) {
    if (slot.state.load() == kAnswered) {
      stacks.emplace_back(slot.addresses, slot.addresses + slot.depth);
    } else {
      ++silent;
    }
  }
  return group(stacks, silent);
}

std::string AllStacksText(const AllStacks& stacks) {
  int total = stacks.silent;
  for (const StackGroup& group : stacks.groups) total += group.threads;
  std::string out = "threads: total " + std::to_string(total);
  if (stacks.silent > 0) out += ", " + std::to_string(stacks.silent) + " silent";
  out += '\n';
  for (const StackGroup& group : stacks.groups) {
    out += std::to_string(group.threads) + " @";
    for (uintptr_t address : group.returnAddresses) {
      char digits[20];
      out += " 0x";
      out.append(digits, std::to_chars(digits, std::end(digits), address, 16).ptr);
    }
    out += '\n';
    AppendFrameLines(group.returnAddresses, out);
    out += '\n';
  }
  return out;
}

}  // namespace tavrel::platform::stack
