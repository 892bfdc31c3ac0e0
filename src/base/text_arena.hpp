#pragma once

// Texts kept for as long as the arena lives, copied one after another into
// large blocks: a store of many small texts (a trace's distinct requests and
// answers) without an allocation and its header for each, laid out in the
// order they were kept, so that reading them back in that order reads
// memory in order. The views keep() returns stay valid until the arena
// goes: blocks never move. A TextArena belongs to one thread at a time.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace kmi {

class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  TextArena(TextArena&&) = default;
  TextArena& operator=(TextArena&&) = default;

  // A copy of `text` that lives as long as the arena.
  std::string_view keep(std::string_view text);

  // The bytes of the blocks held.
  size_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kBlockBytes = 1 << 20;

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // of the last block
  size_t room_ = 0;  // the last block's size
  size_t bytes_ = 0;
};

}  // namespace kmi
