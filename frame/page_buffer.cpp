#include "page_buffer.h"

#include <new>
#include <utility>

#include "platform.h"

namespace frame {

PageBuffer::PageBuffer(std::size_t size) : Size(size) {
  if (size == 0) {
    return;
  }
  Bytes = static_cast<std::uint8_t*>(platform::AllocatePages(size));
  if (Bytes == nullptr) {
    throw std::bad_alloc();
  }
}

PageBuffer::~PageBuffer() { Release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : Bytes(std::exchange(other.Bytes, nullptr)), Size(std::exchange(other.Size, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    Bytes = std::exchange(other.Bytes, nullptr);
    Size = std::exchange(other.Size, 0);
  }
  return *this;
}

void PageBuffer::Release() {
  if (Bytes != nullptr) {
    platform::FreePages(Bytes, Size);
  }
  Bytes = nullptr;
  Size = 0;
}

} // namespace frame
