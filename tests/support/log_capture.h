// Catching the log facade's lines in tests.
//
// A LogCapture sends the facade's lines into an in-memory file from its construction to its
// destruction, when they go to standard error again. The facade has one output, so only one
// LogCapture may live at a time; its methods are safe to call from any thread while it does.
#ifndef TAVREL_TESTS_SUPPORT_LOG_CAPTURE_H_
#define TAVREL_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <string>
#include <vector>

namespace tavrel::testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far, each with its newline.
  std::vector<std::string> Lines() const;

  // The lines without what changes from run to run: each as its severity letter, a space and
  // its message ("W webm encoder: ..."), without time stamp, process id, source position and
  // newline. A line without a header is kept whole, newline aside.
  std::vector<std::string> Messages() const;

 private:
  const int fd_;
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_LOG_CAPTURE_H_
