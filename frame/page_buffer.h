// A byte buffer that read() fills or write() drains: it starts on a page
// boundary and has a mapping of its own (platform::AllocatePages), whatever
// the allocator would do with a block of its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace frame {

class PageBuffer {
public:
  PageBuffer() = default;
  // `size` zero bytes; throws std::bad_alloc when the system refuses them.
  explicit PageBuffer(std::size_t size);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::uint8_t* data() { return Bytes; }
  const std::uint8_t* data() const { return Bytes; }
  std::size_t size() const { return Size; }
  std::span<std::uint8_t> Span() { return {Bytes, Size}; }
  std::span<const std::uint8_t> Span() const { return {Bytes, Size}; }

private:
  void Release();

  std::uint8_t* Bytes = nullptr;
  std::size_t Size = 0;
};

} // namespace frame
