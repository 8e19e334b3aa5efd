// Watching a page for signs of life while a call waits for it.
//
// A call to the page may wait long for good reasons (room in the page, a very large frame), so
// it is not limited by its own length but by the page's silence: it fails once the page has
// neither answered a call nor sent recorded data for the limit. Silence counts only while the
// page has work it could do: while it waits for the program (for input that has not come), it is
// not silent. Alive may be called from any thread; Await from one thread at a time.
#ifndef TAVREL_ENCODER_BROWSER_PAGE_WATCH_H_
#define TAVREL_ENCODER_BROWSER_PAGE_WATCH_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"

namespace tavrel::encoder::browser {

// A call that waits for the page fails when the page has shown no sign of life for this long.
// Generous: the page takes seconds for the largest frames, and sends data about once a second
// while it works.
inline constexpr std::chrono::seconds kInactivityLimit{30};

class PageWatch {
 public:
  // Whether the page has work it could do now; asked from the watch's thread.
  using HasWork = std::function<bool()>;

  // Watches with the given limit, from a thread of its own. With hasWork, the page's silence
  // counts only while hasWork() is true (asked every twentieth of the limit, at most every half
  // second); without, always.
  explicit PageWatch(platform::Clock::duration limit, HasWork hasWork = nullptr);
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;
  ~PageWatch();

  // The page has shown a sign of life (it sent recorded data).
  void Alive();

  // While a Hold lives, the page is not counted silent: what it sent waits for the program.
  // Ending it is a sign of life.
  class Hold {
   public:
    explicit Hold(PageWatch& watch);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    PageWatch& watch_;
  };

  // Runs call(callCtx), where callCtx is a child of ctx that is cancelled once the page has
  // been silent for the limit, counted from the later of the call's start and the page's last
  // sign of life. Returns call's result, or then Silent(). The call's end is a sign of life.
  template <class Call>
  auto Await(const platform::Context& ctx, Call&& call) -> decltype(call(ctx));

  // The error of a call that the page left waiting: "the page has neither answered nor sent
  // recorded data for <limit>".
  const platform::Error& Silent() const { return silent_; }

 private:
  void arm(platform::Canceler cancel);
  // Ends the call's watch; true when the page was silent for too long.
  bool disarm();
  void watch();

  const platform::Clock::duration limit_;
  const HasWork hasWork_;
  const platform::Error silent_;
  std::mutex mu_;
  platform::Clock::time_point last_;         // guarded by mu_: the last sign of life
  std::optional<platform::Canceler> armed_;  // guarded by mu_: the waiting call's
  bool fired_ = false;                       // guarded by mu_: the waiting call was cancelled
  int holds_ = 0;                            // guarded by mu_: Holds alive
  platform::Signal stop_;
  std::jthread thread_;  // declared last: started once the members above are made
};

template <class Call>
auto PageWatch::Await(const platform::Context& ctx, Call&& call) -> decltype(call(ctx)) {
  auto [callCtx, cancel] = platform::WithCancel(ctx);
  arm(std::move(cancel));
  auto result = call(callCtx);
  if (disarm()) return silent_;
  return result;
}

}  // namespace tavrel::encoder::browser

#endif  // TAVREL_ENCODER_BROWSER_PAGE_WATCH_H_
