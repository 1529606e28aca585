// Bytes read a page at a time from where they stand and kept in a few
// slots: a repair of a file of any size holds only the pages it is looking
// at, and reads a page again when it comes back to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace repair {

class PageCache {
public:
  // Reads bytes first..first+count-1 into `out`.
  using Filler = std::function<void(std::size_t first, std::size_t count, std::uint8_t* out)>;

  // At most `slots` pages of `pageSize` bytes are kept, each once it is read.
  PageCache(std::size_t pageSize, std::size_t slots, Filler fill)
      : PageSize(pageSize), Cached(std::max<std::size_t>(slots, 1)), Fill(std::move(fill)) {}

  std::size_t size() const { return Size; }
  bool empty() const { return Size == 0; }

  std::uint8_t operator[](std::size_t at) const {
    if (at - LastFirst >= LastCount) {
      Load(at);
    }
    return LastData[at - LastFirst];
  }

  void Copy(std::size_t from, std::size_t count, std::uint8_t* out) const {
    while (count > 0) {
      if (from - LastFirst >= LastCount) {
        Load(from);
      }
      const std::size_t inPage = from - LastFirst;
      const std::size_t step = std::min(count, LastCount - inPage);
      std::copy_n(LastData + inPage, step, out);
      out += step;
      from += step;
      count -= step;
    }
  }

  // Bytes that are no longer what they were: every page is read again.
  void Reset(std::size_t size) {
    Size = size;
    for (Slot& slot : Cached) {
      slot.Count = 0;
    }
    SlotOf.assign(PageCount(), NoSlot);
    Forget();
  }

  // More bytes behind the last: a page that held the end is read again.
  void Grow(std::size_t size) {
    Size = size;
    for (Slot& slot : Cached) {
      if (slot.Count > 0 && slot.Count < PageSize) {
        SlotOf[slot.First / PageSize] = NoSlot;
        slot.Count = 0;
      }
    }
    SlotOf.resize(PageCount(), NoSlot);
    Forget();
  }

private:
  static constexpr std::size_t NoSlot = std::numeric_limits<std::size_t>::max();

  struct Slot {
    std::size_t First = 0;
    std::size_t Count = 0; // 0: empty
    std::vector<std::uint8_t> Bytes;
  };

  std::size_t PageCount() const { return (Size + PageSize - 1) / PageSize; }

  void Forget() const {
    LastFirst = std::numeric_limits<std::size_t>::max();
    LastCount = 0;
    LastData = nullptr;
  }

  void Load(std::size_t at) const {
    const std::size_t page = at / PageSize;
    std::size_t index = SlotOf[page];
    if (index == NoSlot) {
      // The slot filled longest ago.
      index = NextSlot;
      NextSlot = (NextSlot + 1) % Cached.size();
      Slot& slot = Cached[index];
      if (slot.Count > 0) {
        SlotOf[slot.First / PageSize] = NoSlot;
      }
      slot.Bytes.resize(PageSize);
      slot.First = page * PageSize;
      slot.Count = std::min(PageSize, Size - slot.First);
      Fill(slot.First, slot.Count, slot.Bytes.data());
      SlotOf[page] = index;
    }
    const Slot& slot = Cached[index];
    LastFirst = slot.First;
    LastCount = slot.Count;
    LastData = slot.Bytes.data();
  }

  std::size_t PageSize;
  mutable std::vector<Slot> Cached;
  mutable std::vector<std::size_t> SlotOf; // each page's slot, or NoSlot
  mutable std::size_t NextSlot = 0;
  Filler Fill;
  std::size_t Size = 0;
  mutable std::size_t LastFirst = std::numeric_limits<std::size_t>::max();
  mutable std::size_t LastCount = 0;
  mutable const std::uint8_t* LastData = nullptr;
};

} // namespace repair
