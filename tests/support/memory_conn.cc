/*
 * Two queues and one closed signal, held in a Link that both ends share, carry whole messages
 * between a pair of connections. Each end writes to the queue the other reads, and as the signal
 * is common, closing either end makes both fail with the same error.
 */
#include "tests/support/memory_conn.h"

#include <string>
#include <string_view>

#include "platform/sync/chan.h"

namespace tavrel::testsupport {

namespace {

using platform::Error;
using platform::Queue;
using platform::Result;
using platform::Signal;

struct Link {
  Queue<std::string> to_client{platform::kUnbounded};
  Queue<std::string> to_peer{platform::kUnbounded};
  Signal closed;
};

const Error& errClosed() {
  static const Error err = Error::New("memory conn: closed");
  return err;
}

class End : public platform::MessageConn {
 public:
  End(std::shared_ptr<Link> link, Queue<std::string>& in, Queue<std::string>& out)
      : link_(std::move(link)), in_(in), out_(out) {}

  Error Write(std::string_view message) override {
    if (link_->closed.IsClosed()) return errClosed();
    out_.Send(std::string(message));
    return Error();
  }

  Result<std::string> Read() override {
    auto r = platform::ReceiveOr(in_, {&link_->closed});
    if (r.kind != decltype(r)::kItem) return errClosed();
    return std::move(*r.item);
  }

  void Close() override { link_->closed.Close(); }

 private:
  // in_ and out_ refer to queues inside this Link, so sharing its ownership keeps them valid after
  // the other end is destroyed.
  std::shared_ptr<Link> link_;
  Queue<std::string>& in_;
  Queue<std::string>& out_;
};

}  // namespace

MemoryConnPair NewMemoryConnPair() {
  auto link = std::make_shared<Link>();
  return {std::make_unique<End>(link, link->to_client, link->to_peer),
          std::make_unique<End>(link, link->to_peer, link->to_client)};
}

}  // namespace tavrel::testsupport
