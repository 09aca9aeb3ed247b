#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/json/internal.h"

namespace tp::json {

namespace {

// The first eight bytes of a key as a big-endian number, zero-filled: comparing two of these
// orders keys as their bytes do, except that equal prefixes need the whole keys.
uint64_t PrefixOf(std::string_view key) {
  uint64_t w;
  // Keys are followed by readable slack, so eight bytes can always be loaded.
  std::memcpy(&w, key.data(), sizeof w);
  if (key.size() < 8) {
    w &= (uint64_t{1} << (8 * key.size())) - 1;
  }
#if defined(_MSC_VER) && !defined(__clang__)
  return _byteswap_uint64(w);
#else
  return __builtin_bswap64(w);
#endif
}

bool PrefixKeyLess(std::string_view a, std::string_view b) {
  uint64_t pa = PrefixOf(a);
  uint64_t pb = PrefixOf(b);
  return pa != pb ? pa < pb : a < b;
}

bool MemberLess(const Member& a, const Member& b) { return PrefixKeyLess(a.key, b.key); }

// Whether the members in the given order have strictly increasing keys.
template <typename Index>
bool Increasing(const Member* m, size_t n, Index index) {
  for (size_t i = 1; i < n; ++i) {
    if (!PrefixKeyLess(m[index(i - 1)].key, m[index(i)].key)) {
      return false;
    }
  }
  return true;
}

struct SortKey {
  uint64_t prefix;
  uint32_t index;
};

}  // namespace

size_t SortMembers(Member* in, size_t n, Member* out, OrderHints* hints) {
  if (Increasing(in, n, [](size_t i) { return i; })) {
    std::memcpy(static_cast<void*>(out), in, n * sizeof(Member));
    return n;
  }
  if (n > kSmallObject) {
    // Stable, O(n log n); it falls back to an in-place merge when no buffer can be had.
    std::stable_sort(in, in + n, MemberLess);
    // Equal keys now sit together in input order; the last of each run is the one kept.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && in[i].key == in[i + 1].key) {
        continue;
      }
      out[kept++] = in[i];
    }
    return kept;
  }

  if (hints != nullptr && hints->valid[n]) {
    const uint8_t* order = hints->order[n];
    if (Increasing(in, n, [order](size_t i) { return order[i]; })) {
      for (size_t i = 0; i < n; ++i) {
        out[i] = in[order[i]];
      }
      return n;
    }
  }

  // Insertion sort of the prefixes, which settle most comparisons without touching the keys;
  // being stable, it leaves equal keys in input order.
  SortKey keys[kSmallObject];
  for (size_t i = 0; i < n; ++i) {
    keys[i] = SortKey{PrefixOf(in[i].key), static_cast<uint32_t>(i)};
  }
  auto less = [in](const SortKey& a, const SortKey& b) {
    return a.prefix < b.prefix || (a.prefix == b.prefix && in[a.index].key < in[b.index].key);
  };
  for (size_t i = 1; i < n; ++i) {
    SortKey x = keys[i];
    size_t j = i;
    for (; j > 0 && less(x, keys[j - 1]); --j) {
      keys[j] = keys[j - 1];
    }
    keys[j] = x;
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && keys[i].prefix == keys[i + 1].prefix &&
        in[keys[i].index].key == in[keys[i + 1].index].key) {
      continue;
    }
    out[kept++] = in[keys[i].index];
  }
  if (hints != nullptr && kept == n) {
    for (size_t i = 0; i < n; ++i) {
      hints->order[n][i] = static_cast<uint8_t>(keys[i].index);
    }
    hints->valid[n] = true;
  }
  return kept;
}

}  // namespace tp::json
