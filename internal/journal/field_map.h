// The data fields of one journal entry: a map from field name to value,
// both byte strings, iterated in ascending order of the names' raw bytes.
//
// All names and values live in one owned buffer, so gathering an entry
// copies each datum once and makes a handful of allocations instead of a
// few per field; cleared, the map keeps its buffers, so a map reused from
// one entry to the next allocates nothing once it has seen the largest.
// At least kReadablePastEnd initialized bytes of that buffer follow every
// name and value, so that encoders may read past them in whole blocks. A
// value set again for a name replaces the earlier one.
// Not thread-safe; a plain value type.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace journal {

class FieldMap {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  // Readable bytes after each name and value.
  static constexpr size_t kReadablePastEnd = 16;

  FieldMap() = default;
  FieldMap(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    for (const auto& [name, value] : fields) Set(name, value);
  }
  FieldMap(const FieldMap&) = default;
  FieldMap& operator=(const FieldMap&) = default;
  FieldMap(FieldMap&&) = default;
  FieldMap& operator=(FieldMap&&) = default;

  // Sets name to value, replacing an earlier value of the same name.
  void Set(std::string_view name, std::string_view value) {
    uint32_t name_at = Append(name);
    uint32_t value_at = Append(value);
    Place(Slot{PrefixKey(name), name_at, uint32_t(name.size()), value_at, uint32_t(value.size())});
  }

  // Sets a datum "name=value" given as its raw bytes, split at its first
  // "="; false (and nothing set) when it holds none. The datum is copied
  // in one piece. Inlined into the loop that gathers an entry: a call for
  // each field added about a sixth to the instructions spent here.
  [[gnu::always_inline]] bool SetDatum(std::string_view datum) {
    // Searched in the source: the copy's stores are still on their way,
    // and a block load over them would stall.
    const size_t eq = FindEquals(datum);
    if (eq == std::string_view::npos) return false;
    const uint64_t key = datum.size() >= 8 ? PrefixKeyOf(datum.data(), eq) : PrefixKey(datum.substr(0, eq));
    uint32_t at = Append(datum);
    Place(Slot{key, at, uint32_t(eq), at + uint32_t(eq) + 1, uint32_t(datum.size() - eq - 1)});
    return true;
  }

  std::optional<std::string_view> Find(std::string_view name) const {
    const Slot* end = slots_.data() + count_;
    const Slot* it = LowerBound(name, PrefixKey(name));
    if (it == end || NameOf(*it) != name) return std::nullopt;
    return ValueOf(*it);
  }

  // The value of name; name must be present.
  std::string_view at(std::string_view name) const { return Find(name).value(); }

  size_t size() const { return count_; }
  // Empties the map and keeps its memory for the next entry.
  void clear() {
    used_ = 0;
    count_ = 0;
  }
  // Bytes of all names and values, a bound for sizing encoders.
  size_t stored_bytes() const { return used_; }

  class const_iterator {
   public:
    const_iterator(const FieldMap* map, size_t at) : map_(map), at_(at) {}
    value_type operator*() const { return {map_->NameOf(map_->slots_[at_]), map_->ValueOf(map_->slots_[at_])}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const FieldMap* map_;
    size_t at_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

 private:
  struct Slot {
    uint64_t key;  // the name's first eight bytes, big-endian, zero-padded
    uint32_t name_at, name_size, value_at, value_size;
  };

  // The first '=' in datum, or npos. Names are mostly shorter than 16
  // bytes: one block compare finds the '=' without a call.
  static size_t FindEquals(std::string_view datum) {
    size_t from = 0;
#if defined(__SSE2__)
    if (datum.size() >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(datum.data()));
      const unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('='))));
      if (mask != 0) return size_t(__builtin_ctz(mask));
      from = 16;
    }
#endif
    return datum.find('=', from);
  }

  // Orders like the raw bytes of the names for names that differ in their
  // first eight bytes, without a call to memcmp.
  static uint64_t PrefixKey(std::string_view name) {
    if (name.size() >= 8) return PrefixKeyOf(name.data(), name.size());
    uint64_t key = 0;
    for (size_t i = 0; i < name.size(); ++i) key |= uint64_t(static_cast<unsigned char>(name[i])) << (56 - 8 * i);
    return key;
  }
  // The same for the name of size bytes at data, where eight bytes may be
  // read whatever the name's size: one load, no loop over short names.
  static uint64_t PrefixKeyOf(const char* data, size_t size) {
    uint64_t key;
    std::memcpy(&key, data, 8);
    // Big-endian, so that the order of the integers is the order of the bytes.
    if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
    return size >= 8 ? key : key & ~(~uint64_t(0) >> (8 * size));
  }

  // Whether name a (with its prefix key) orders before name b.
  static bool NameBefore(uint64_t key_a, std::string_view a, uint64_t key_b, std::string_view b) {
    if (key_a != key_b) return key_a < key_b;
    return a < b;
  }

  const Slot* LowerBound(std::string_view name, uint64_t key) const {
    return std::lower_bound(
        slots_.data(), slots_.data() + count_, name,
        [this, key](const Slot& s, std::string_view n) { return NameBefore(s.key, NameOf(s), key, n); });
  }

  // Puts slot, whose bytes are stored, in its place by name, replacing a
  // slot of the same name. Searches from the end, moving the slots it
  // passes: for the twenty-odd fields of an entry this beats a binary
  // search, whose branches the processor cannot predict. Inlined, with
  // Append, so that the slot stays in registers: filling an entry's map
  // took about 15% longer when it went through memory.
  [[gnu::always_inline]] void Place(const Slot& slot) {
    if (count_ == slots_.size()) [[unlikely]]
      GrowSlots();
    Slot* const first = slots_.data();
    Slot* at = first + count_++;
    // Where the keys differ they decide, and the names are not fetched:
    // fetched for every comparison, they would cost a load of the
    // buffer's address each time, since the moved slots might alias it.
    while (at != first && (slot.key < at[-1].key || (slot.key == at[-1].key &&
                                                     NameBefore(slot.key, NameOf(slot), at[-1].key, NameOf(at[-1]))))) {
      at[0] = at[-1];
      --at;
    }
    if (at != first && at[-1].key == slot.key && NameOf(at[-1]) == NameOf(slot)) {
      at[-1] = slot;
      std::copy(at + 1, first + count_, at);
      --count_;
      return;
    }
    *at = slot;
  }

  // Stores bytes after those in use; the buffer's size is its capacity, so
  // all of it is readable, and only growing it touches the allocator.
  [[gnu::always_inline]] uint32_t Append(std::string_view bytes) {
    const size_t at = used_;
    const size_t needed = at + bytes.size() + kReadablePastEnd;
    if (needed > bytes_.size()) [[unlikely]]
      GrowBytes(needed);
    std::memcpy(bytes_.data() + at, bytes.data(), bytes.size());
    used_ += bytes.size();
    return uint32_t(at);
  }

  [[gnu::noinline]] void GrowSlots() { slots_.resize(std::max<size_t>(32, 2 * slots_.size())); }
  [[gnu::noinline]] void GrowBytes(size_t needed) { bytes_.resize(std::max(needed, 2 * bytes_.size())); }

  std::string_view NameOf(const Slot& s) const { return {bytes_.data() + s.name_at, s.name_size}; }
  std::string_view ValueOf(const Slot& s) const { return {bytes_.data() + s.value_at, s.value_size}; }

  std::string bytes_;  // names and values in its first used_ bytes
  size_t used_ = 0;
  std::vector<Slot> slots_;  // the first count_ sorted by name bytes
  size_t count_ = 0;
};

}  // namespace journal
