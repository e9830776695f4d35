/*
 * Holds a fixed-size byte buffer, taken from the heap below kMapFrom and from an anonymous mapping
 * at that size or above. The size alone tells the later calls which kind it is, so size_ must not
 * change before the memory is released. Only a mapped buffer can give pages back to the kernel.
 */
#include "sarnsocket/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <vector>

namespace ss {

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  if (size < kMapFrom) {
    data_ = new std::uint8_t[size];
    return;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    size_ = 0;
    throw std::bad_alloc();
  }
  data_ = static_cast<std::uint8_t*>(p);
}

namespace {
std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}
}  // namespace

void PageBuffer::discard_from(std::size_t offset) {
  if (size_ < kMapFrom) return;
  const std::size_t page = page_size();
  // Rounds up to keep a page that is partly in use: with 4096-byte pages, offset 5000 discards
  // from 8192.
  const std::size_t from = (offset + page - 1) / page * page;
  if (from >= size_) return;
  ::madvise(data_ + from, size_ - from, MADV_DONTNEED);
}

std::size_t PageBuffer::resident() const {
  if (size_ < kMapFrom) return size_;
  const std::size_t page = page_size();
  std::vector<unsigned char> in((size_ + page - 1) / page);
  if (::mincore(data_, size_, in.data()) != 0) return size_;
  std::size_t pages = 0;
  for (auto v : in) pages += v & 1;
  return pages * page;
}

void PageBuffer::release() noexcept {
  if (data_ == nullptr) return;
  if (size_ < kMapFrom)
    delete[] data_;
  else
    ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace ss
