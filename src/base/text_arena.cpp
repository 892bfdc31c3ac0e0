#include "base/text_arena.hpp"

#include <cstring>

namespace kmi {

std::string_view TextArena::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kBlockBytes / 4) {
    // A large text has a block of its own, placed before the block being
    // filled so that the room left in that one is not given up.
    std::unique_ptr<char[]> own(new char[text.size()]);
    std::memcpy(own.get(), text.data(), text.size());
    const std::string_view kept(own.get(), text.size());
    bytes_ += text.size();
    blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(own));
    return kept;
  }
  if (room_ - used_ < text.size()) {
    blocks_.emplace_back(new char[kBlockBytes]);
    used_ = 0;
    room_ = kBlockBytes;
    bytes_ += kBlockBytes;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return std::string_view(at, text.size());
}

}  // namespace kmi
