// A byte buffer whose large sizes are mapped straight from the kernel and unmapped when freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace ss {

// The allocator keeps a freed large block for later use (glibc raises its mapping threshold with
// every such free), so buffers that grew to megabytes for a burst would stay resident after it.
// Mapped pages also become resident only as they are written. Below kMapFrom bytes the heap serves.
// The contents are not initialised.
class PageBuffer {
 public:
  static constexpr std::size_t kMapFrom = 128 * 1024;

  PageBuffer() = default;
  explicit PageBuffer(std::size_t size);
  PageBuffer(PageBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    PageBuffer(std::move(o)).swap(*this);
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }

  // Gives the pages from `offset` (rounded up to a page) to the end back to the system; they read
  // as zero and become resident again when written. Only mapped buffers shrink; the contents from
  // there on are lost.
  void discard_from(std::size_t offset);
  // Bytes of the buffer that are resident now (all of a heap buffer).
  std::size_t resident() const;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void swap(PageBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ss
