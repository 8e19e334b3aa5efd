// The text line: its header, written digit by digit, and the pool of line buffers.
#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/logsink/internal/logsink.h"
#include "base/logsink/logsink.h"

namespace tavrel::base::logsink::internal {
namespace {

// Reusable line buffers, so that a line normally allocates nothing. Buffers that grew beyond
// kKeptCapacity are dropped rather than kept.
class LinePool {
 public:
  // Hands out the buffer returned last, or a new one, allocated after the lock is released. A
  // reused buffer still holds its old line, so the caller has to clear it.
  std::unique_ptr<std::string> Get() {
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        std::unique_ptr<std::string> buffer = std::move(free.back());
        free.pop_back();
        return buffer;
      }
    }
    auto buffer = std::make_unique<std::string>();
    buffer->reserve(256);
    return buffer;
  }

  // A buffer that is too large or one too many is freed with the parameter. The list has its full
  // capacity reserved, so push_back does not allocate under the lock.
  void Put(std::unique_ptr<std::string> buffer) {
    if (buffer->capacity() > kKeptCapacity) return;
    std::lock_guard lock(mu);
    if (free.size() < kKeptBuffers) free.push_back(std::move(buffer));
  }

 private:
  static constexpr size_t kKeptCapacity = 64 * 1024, kKeptBuffers = 64;
  std::mutex mu;
  std::vector<std::unique_ptr<std::string>> free = reserved();  // guarded by mu

  static std::vector<std::unique_ptr<std::string>> reserved() {
    std::vector<std::unique_ptr<std::string>> buffers;
    buffers.reserve(kKeptBuffers);
    return buffers;
  }
};

LinePool& linePool() {
  static auto* const pool = new LinePool();  // lives as long as the process
  return *pool;
}

char severityLetter(Severity severity) {
  static constexpr char kLetters[] = "IWEF";
  // The range check guards the index: a severity of -1 or 7 gives '?' without touching the table.
  return severity >= kInfo && severity <= kFatal ? kLetters[severity.value] : '?';
}

// The base name of a source path: what follows its last "/".
std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void writeHeader(const Meta& meta, std::string& buffer) {
  using namespace std::chrono;
  // Adding the offset first lets plain UTC calendar arithmetic yield local fields: 08:26:53 with
  // +1 h reads 09:26:53, and a shift past midnight moves the date too.
  const auto local = meta.Time.instant + meta.Time.utcOffset;
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss time(floor<nanoseconds>(local - day));
  buffer += severityLetter(meta.Severity);
  twoDigits(buffer, static_cast<int>(static_cast<unsigned>(date.month())));
  twoDigits(buffer, static_cast<int>(static_cast<unsigned>(date.day())));
  buffer += ' ';
  twoDigits(buffer, static_cast<int>(time.hours().count()));
  buffer += ':';
  twoDigits(buffer, static_cast<int>(time.minutes().count()));
  buffer += ':';
  twoDigits(buffer, static_cast<int>(time.seconds().count()));
  buffer += '.';
  nDigits(buffer, 6, time.subseconds().count() / 1000, '0');
  buffer += ' ';
  nDigits(buffer, 7, meta.Thread, ' ');
  buffer += ' ';
  buffer += baseName(meta.File);
  buffer += ':';
  // The longest 32-bit value, -2147483648, takes 11 characters, so to_chars has room for it.
  char line[12];
  buffer.append(line, std::to_chars(line, std::end(line), meta.Line).ptr);
  buffer += "] ";
}

// The sinks of the list that are enabled for meta. Few sinks are ever registered: up to eight
// are kept without allocating.
class EnabledSinks {
 public:
  EnabledSinks(const Meta& meta, std::span<Text* const> sinks) {
    for (Text* sink : sinks) {
      if (sink->Enabled(meta)) add(sink);
    }
  }

  std::span<Text* const> get() const {
    return count_ <= few_.size() ? std::span<Text* const>(few_.data(), count_) : many_;
  }

 private:
  void add(Text* sink) {
    if (count_ < few_.size()) {
      few_[count_] = sink;
    } else {
      // The ninth sink brings the first eight over, so many_ holds them all in their order; from
      // then on it is not empty and this step is skipped.
      if (many_.empty()) many_.assign(few_.begin(), few_.end());
      many_.push_back(sink);
    }
    ++count_;
  }

  std::array<Text*, 8> few_;
  std::vector<Text*> many_;  // all of them, once there are more than few_ holds
  size_t count_ = 0;
};

}  // namespace

void twoDigits(std::string& buffer, int value) {
  buffer += static_cast<char>('0' + value / 10 % 10);
  buffer += static_cast<char>('0' + value % 10);
}

void nDigits(std::string& buffer, int width, int64_t value, char pad) {
  // The largest uint64_t has 20 digits. They are filled in from the end: 481 takes the last three
  // places and leaves start at 17.
  char scratch[20];
  size_t start = sizeof scratch;
  for (uint64_t u = static_cast<uint64_t>(value); u != 0; u /= 10) {
    scratch[--start] = static_cast<char>('0' + u % 10);
  }
  const size_t digits = sizeof scratch - start;
  // The comparison has to come before the subtraction, which is unsigned: width 2 with five digits
  // would wrap to a huge count. A negative width counts as 0.
  if (static_cast<size_t>(std::max(width, 0)) > digits) buffer.append(width - digits, pad);
  buffer.append(scratch + start, digits);
}

Emitted textPrintf(const Meta& meta, std::span<Text* const> sinks, std::string_view format,
                   std::span<const platform::FormatArg> args) {
  // The answers are kept for the whole call, so a sink that changes its mind during formatting
  // still gets the line.
  const EnabledSinks enabled(meta, sinks);
  if (enabled.get().empty()) return {};
  std::unique_ptr<std::string> buffer = linePool().Get();
  buffer->clear();
  writeHeader(meta, *buffer);
  platform::AppendFormat(format, args, *buffer);
  // Cutting comes before the newline, which is added on top of the limit. The cut may split a
  // multi-byte character. The header is never empty, so back() is valid even for an empty message.
  if (buffer->size() > kMaxLineBytes) buffer->resize(kMaxLineBytes);
  if (buffer->back() != '\n') *buffer += '\n';
  Emitted result;
  for (Text* sink : enabled.get()) {
    Emitted emitted = sink->Emit(meta, *buffer);
    result.n = std::max(result.n, emitted.n);
    if (!result.err) result.err = std::move(emitted.err);
  }
  // The buffer goes back only after the last Emit, as the sinks read the line straight from it.
  linePool().Put(std::move(buffer));
  return result;
}

}  // namespace tavrel::base::logsink::internal
