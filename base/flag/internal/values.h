// The registry's four value types, each over a variable that the declaring package keeps.
// Set parses with the base library's parser; on failure the boolean and integer values still
// store the parser's fallback (false, 0, the nearest 64-bit bound). No locking: a variable is
// read and set by one thread at a time, except that the boolean value reads and writes its
// variable as a relaxed atomic, so that a switch which other threads read (the logging library's
// logtostderr) may be Set meanwhile.
#ifndef TAVREL_BASE_FLAG_INTERNAL_VALUES_H_
#define TAVREL_BASE_FLAG_INTERNAL_VALUES_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flag/flag.h"

namespace tavrel::base::flag {

class boolValue : public Value {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  std::any Get() const override { return get(); }
  // "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
  platform::Error Set(std::string_view text) override;
  std::string String() const override { return get() ? "true" : "false"; }
  std::string TypeDescription() const { return "bool"; }
  bool IsBoolFlag() const { return true; }

 private:
  bool get() const { return std::atomic_ref<bool>(*p_).load(std::memory_order_relaxed); }

  bool* p_;
};

class intValue : public Value {
 public:
  explicit intValue(int64_t* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  // Optional sign, base prefix 0x, 0o, 0 or 0b, underscores between digits.
  platform::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeDescription() const { return "int"; }

 private:
  int64_t* p_;
};

class stringValue : public Value {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  // Never fails.
  platform::Error Set(std::string_view text) override;
  std::string String() const override { return *p_; }
  std::string TypeDescription() const { return "string"; }

 private:
  std::string* p_;
};

class stringListValue : public Value {
 public:
  explicit stringListValue(std::vector<std::string>* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  // The list becomes text cut at every ",", untrimmed; "" gives one empty entry. Never fails.
  platform::Error Set(std::string_view text) override;
  // The entries joined with ",".
  std::string String() const override;
  std::string TypeDescription() const { return "comma delimited string"; }

 private:
  std::vector<std::string>* p_;
};

}  // namespace tavrel::base::flag

#endif  // TAVREL_BASE_FLAG_INTERNAL_VALUES_H_
