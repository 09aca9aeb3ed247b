#include <algorithm>

#include "lib/json/internal.h"

namespace tp::json {

namespace {

// Blocks double in size up to this; a request larger than it gets a block of its own size.
constexpr size_t kMaxBlock = size_t{1} << 22;

// What one thread keeps of freed blocks.
constexpr size_t kCachedBlocks = 4;
constexpr size_t kCachedBytes = size_t{16} << 20;

class BlockCache {
 public:
  ~BlockCache() { gone_ = true; }

  // The smallest cached block of at least `n` bytes, or a new one of `n` bytes.
  static Block Take(size_t n) {
    if (!gone_) {
      BlockCache& c = cache_;
      auto best = c.blocks_.end();
      for (auto it = c.blocks_.begin(); it != c.blocks_.end(); ++it) {
        if (it->size >= n && (best == c.blocks_.end() || it->size < best->size)) {
          best = it;
        }
      }
      if (best != c.blocks_.end()) {
        Block b = std::move(*best);
        c.blocks_.erase(best);
        c.bytes_ -= b.size;
        return b;
      }
    }
    // Not zeroed: every byte handed out is written before it is read.
    return Block{std::make_unique_for_overwrite<char[]>(n), n};
  }

  // Frees every cached block.
  static void Clear() {
    if (gone_) {
      return;
    }
    cache_.blocks_.clear();
    cache_.bytes_ = 0;
  }

  // Keeps `b` when there is room, else frees it.
  static void Give(Block b) {
    if (gone_) {
      return;
    }
    BlockCache& c = cache_;
    if (c.blocks_.size() < kCachedBlocks && c.bytes_ + b.size <= kCachedBytes) {
      c.bytes_ += b.size;
      c.blocks_.push_back(std::move(b));
    }
  }

 private:
  static thread_local BlockCache cache_;
  // Set once the thread's cache is destroyed (documents may outlive it in other thread-local
  // objects); being trivial, it stays readable.
  static thread_local bool gone_;

  std::vector<Block> blocks_;
  size_t bytes_ = 0;
};

thread_local BlockCache BlockCache::cache_;
thread_local bool BlockCache::gone_ = false;

}  // namespace

void ReleaseThreadCache() { BlockCache::Clear(); }

Arena::~Arena() {
  for (Block& b : blocks_) {
    BlockCache::Give(std::move(b));
  }
}

char* Arena::OwnBlock(size_t n) {
  blocks_.push_back(BlockCache::Take(n));
  return blocks_.back().data.get();
}

void Arena::NewBlock(size_t min) {
  blocks_.push_back(BlockCache::Take(std::max(min, next_size_) + kSlack));
  cur_ = blocks_.back().data.get();
  end_ = cur_ + blocks_.back().size - kSlack;
  next_size_ = std::min(next_size_ * 2, kMaxBlock);
}

void* Arena::AllocateSlow(size_t n) {
  NewBlock(n + kAlign);
  return Allocate(n);
}

void Arena::Grow(Open& o, size_t n) {
  // The text written so far moves to a block with room for twice as much again; the tail of
  // the old block is given up.
  size_t used = static_cast<size_t>(o.pos - o.begin);
  NewBlock(2 * (used + n));
  std::memcpy(cur_, o.begin, used);
  o.begin = cur_;
  o.pos = cur_ + used;
  o.limit = end_;
}

}  // namespace tp::json
