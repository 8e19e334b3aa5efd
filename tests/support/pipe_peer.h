// The far end of a pipe connection for tests: the descriptors a browser would have as 3 and 4,
// written and read byte for byte.
//
// A PipePeer is driven by one test thread at a time, except that Close may come from any thread.
// Destroying it closes its descriptors.
#ifndef TAVREL_TESTS_SUPPORT_PIPE_PEER_H_
#define TAVREL_TESTS_SUPPORT_PIPE_PEER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/transport/message_conn.h"

namespace tavrel::testsupport {

class PipePeer {
 public:
  // A peer for the descriptors it takes over: read_fd carries what the client writes, write_fd
  // what the client reads.
  PipePeer(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  PipePeer(const PipePeer&) = delete;
  PipePeer& operator=(const PipePeer&) = delete;
  ~PipePeer();

  // Writes bytes as they are: no NUL is added.
  void WriteRaw(std::string_view bytes);
  // Writes message followed by its NUL.
  void Send(std::string_view message) { WriteRaw(std::string(message) + '\0'); }
  // The next message the client wrote, without its NUL; nullopt once the client's end has
  // closed (a partial message is dropped then).
  std::optional<std::string> NextMessage();
  // Ends the peer's writing: the client reads the end after what was written.
  void CloseWrite();
  // Closes both directions.
  void Close();

 private:
  int read_fd_;
  int write_fd_;
  std::string buffered_;  // read and not yet returned
};

// A pipe connection and the peer at its other end.
struct PipeLink {
  PipeLink();

  std::unique_ptr<platform::MessageConn> conn;
  std::unique_ptr<PipePeer> peer;
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_PIPE_PEER_H_
