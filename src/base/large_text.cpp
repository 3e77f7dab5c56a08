#include "base/large_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace quarro {
namespace {

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

std::size_t read_huge_page_size() {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's heap checks every byte of a block; memory mapped by hand it cannot check.
  return 0;
#else
  // Transparent huge pages that a region can ask for: "always" or "madvise", not "never".
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  if (!mode || !std::getline(mode, modes) || modes.find("[never]") != std::string::npos) return 0;
  std::ifstream size_file("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
  std::size_t size = 0;
  if (!(size_file >> size)) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Larger huge pages (512 MiB beside 64 KiB pages) would round a body up to far more than it holds.
  constexpr std::size_t kLargest = 2 * 1024 * 1024;
  if (page == 0 || size <= page || size % page != 0 || size > kLargest) return 0;
  return size;
#endif
}

}  // namespace

std::size_t huge_page_size() {
  static const std::size_t size = read_huge_page_size();
  return size;
}

void* map_huge_pages(std::size_t size) {
  const std::size_t huge = huge_page_size();
  const std::size_t length = round_up(size, huge);
  // Mapped one huge page longer, then trimmed to the boundary inside: the system places a mapping
  // on a page boundary, not on a huge-page one.
  void* mapped = ::mmap(nullptr, length + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = round_up(start, huge);
  const std::uintptr_t head = aligned - start;  // before the boundary; the rest of the extra page lies past the block
  if (head > 0) ::munmap(mapped, head);
  ::munmap(reinterpret_cast<void*>(aligned + length), huge - head);
  // Only advice: without it the block still works, on small pages.
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_huge_pages(void* block, std::size_t size) noexcept { ::munmap(block, round_up(size, huge_page_size())); }

}  // namespace quarro
