// Text of megabytes that is written once, sent and dropped, such as a long conversation's request body.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace quarro {

// The size of a huge page when the system lets a region ask for them, else 0.
std::size_t huge_page_size();

// Maps `size` bytes apart, starting on a huge-page boundary and advised to use huge pages; throws
// std::bad_alloc when nothing can be mapped. The app hands its memory back after every turn, so a
// block of megabytes is new memory each time it is written, and faulting it in 4 KiB at a time
// costs more than writing it.
void* map_huge_pages(std::size_t size);
void unmap_huge_pages(void* block, std::size_t size) noexcept;

// Blocks of half a huge page or more come from map_huge_pages, the rest from the usual heap.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (mapped_apart(bytes)) return static_cast<T*>(map_huge_pages(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (mapped_apart(bytes)) return unmap_huge_pages(block, bytes);
    ::operator delete(block);
  }
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }

 private:
  // From half a huge page: zeroing one whole huge page costs less than faulting in half of it in
  // small pages.
  static bool mapped_apart(std::size_t bytes) {
    const std::size_t huge = huge_page_size();
    return huge != 0 && bytes >= huge / 2;
  }
};

using LargeText = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;

}  // namespace quarro
