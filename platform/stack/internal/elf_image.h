// The running executable's file, mapped read-only, with its debug sections and the addresses at
// which its code was loaded.
//
// The file is the one libbacktrace reads (/proc/self/exe), opened as every file of the system
// is, through platform/os and its file hook. An ElfImage is immutable after OpenExecutable and
// safe to read from any thread.
#ifndef TAVREL_PLATFORM_STACK_INTERNAL_ELF_IMAGE_H_
#define TAVREL_PLATFORM_STACK_INTERNAL_ELF_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrel::platform::stack::internal {

// The DWARF sections of an executable; a section the file lacks is empty.
struct DebugSections {
  std::string_view info, abbrev, str, lineStr, strOffsets, addr, rnglists, ranges, aranges;
};

class ElfImage {
 public:
  // The running executable, or null when it cannot be read, is not a 64-bit little-endian ELF
  // file or has compressed debug sections.
  static std::unique_ptr<ElfImage> OpenExecutable();

  ElfImage(const ElfImage&) = delete;
  ElfImage& operator=(const ElfImage&) = delete;
  ~ElfImage();

  const DebugSections& sections() const { return sections_; }

  // The address in the debug information of the code at pc, a code address of this process;
  // nullopt when pc lies outside the executable's loaded segments.
  std::optional<uint64_t> FileAddress(uintptr_t pc) const;

 private:
  struct Segment {
    uintptr_t start, end;  // loaded addresses
  };

  ElfImage(const void* data, size_t size) : data_(data), size_(size) {}
  bool readSections();
  void findLoadedSegments();

  const void* data_;
  size_t size_;
  DebugSections sections_;
  uintptr_t bias_ = 0;  // loaded address less file address
  std::vector<Segment> segments_;
};

}  // namespace tavrel::platform::stack::internal

#endif  // TAVREL_PLATFORM_STACK_INTERNAL_ELF_IMAGE_H_
