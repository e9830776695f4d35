#include "sarnsocket/page_buffer.hpp"

#include <sys/mman.h>

#include <new>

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
