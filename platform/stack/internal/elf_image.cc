/*
 * Maps the running executable's file, keeps views of its debug sections and records where the
 * loader placed its segments. OpenExecutable drives the steps in order: the mapping, then
 * readSections, then findLoadedSegments; a failure of the first two gives null. The section views
 * point into the mapping, so they are valid only while the ElfImage lives. FileAddress needs none
 * of the file's bytes, only the segments and the bias taken from the loader.
 */
#include "platform/stack/internal/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "platform/error.h"
#include "platform/os/file.h"

namespace tavrel::platform::stack::internal {
namespace {

constexpr char kExecutable[] = "/proc/self/exe";

// The section's bytes, or nothing when it lies outside the file.
std::string_view sectionBytes(const char* file, size_t fileSize, const Elf64_Shdr& header) {
  // The size is compared with what remains after the offset, since the sum of the two could wrap
  // around. With a file of 100 bytes, offset 90 and size 20, 20 > 10 gives an empty view.
  if (header.sh_type == SHT_NOBITS || header.sh_offset > fileSize ||
      header.sh_size > fileSize - header.sh_offset) {
    return {};
  }
  return {file + header.sh_offset, header.sh_size};
}

// The slot of sections that holds the section called name, or null for one not needed.
std::string_view* slotFor(DebugSections& s, std::string_view name) {
  const std::pair<std::string_view, std::string_view*> slots[] = {
      {".debug_info", &s.info},
      {".debug_abbrev", &s.abbrev},
      {".debug_str", &s.str},
      {".debug_line_str", &s.lineStr},
      {".debug_str_offsets", &s.strOffsets},
      {".debug_addr", &s.addr},
      {".debug_rnglists", &s.rnglists},
      {".debug_ranges", &s.ranges},
      {".debug_aranges", &s.aranges},
  };
  for (const auto& [slotName, slot] : slots) {
    if (slotName == name) return slot;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<ElfImage> ElfImage::OpenExecutable() {
  Result<os::File> file = os::OpenFile(kExecutable, O_RDONLY);
  if (!file.ok()) return nullptr;
  struct stat st {};
  void* data = MAP_FAILED;
  if (fstat(file->fd(), &st) == 0 && st.st_size > 0) {
    data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, file->fd(), 0);
  }
  // The mapping outlives the descriptor, which the File closes.
  if (data == MAP_FAILED) return nullptr;
  std::unique_ptr<ElfImage> image(new ElfImage(data, static_cast<size_t>(st.st_size)));
  // Returning here destroys the image, whose destructor unmaps the file.
  if (!image->readSections()) return nullptr;
  image->findLoadedSegments();
  return image;
}

ElfImage::~ElfImage() { munmap(const_cast<void*>(data_), size_); }

bool ElfImage::readSections() {
  const char* const file = static_cast<const char*>(data_);
  Elf64_Ehdr header;
  if (size_ < sizeof header) return false;
  std::memcpy(&header, file, sizeof header);
  // The table's offset is checked before it is subtracted from the size, which would otherwise
  // wrap. A file without section headers fails too, as no name table index is below a count of 0.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff > size_ || header.e_shnum > (size_ - header.e_shoff) / sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum) {
    return false;
  }
  auto sectionHeader = [&](size_t i) {
    Elf64_Shdr s;
    // Copied rather than cast, because the file's offset need not be aligned for the struct.
    std::memcpy(&s, file + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  const std::string_view names = sectionBytes(file, size_, sectionHeader(header.e_shstrndx));
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr section = sectionHeader(i);
    // A name table outside the file is an empty view, so every section is skipped and the slots
    // stay empty.
    if (section.sh_name >= names.size()) continue;
    const std::string_view rest = names.substr(section.sh_name);
    std::string_view* slot = slotFor(sections_, rest.substr(0, rest.find('\0')));
    if (slot == nullptr) continue;
    // Reached only for sections that have a slot, so other compressed sections do no harm.
    if ((section.sh_flags & SHF_COMPRESSED) != 0) return false;
    *slot = sectionBytes(file, size_, section);
  }
  return true;
}

void ElfImage::findLoadedSegments() {
  // The first object that the dynamic loader lists is the executable.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* image = static_cast<ElfImage*>(data);
        image->bias_ = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          image->segments_.push_back({start, start + segment.p_memsz});
        }
        return 1;  // only the first
      },
      this);
}

std::optional<uint64_t> ElfImage::FileAddress(uintptr_t pc) const {
  for (const Segment& segment : segments_) {
    // The end is exclusive. With a bias of 0x5000 and a segment at [0x6000, 0x7000), pc 0x6010
    // gives 0x1010 and 0x7000 does not match.
    if (pc >= segment.start && pc < segment.end) return pc - bias_;
  }
  return std::nullopt;
}

}  // namespace tavrel::platform::stack::internal
