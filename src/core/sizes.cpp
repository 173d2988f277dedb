#include "core/sizes.h"

#include <algorithm>

namespace quillaby {

std::vector<const PhotoSize*> sizes_by(int PhotoSize::*rank) {
  std::vector<const PhotoSize*> out;
  for (const PhotoSize& size : kPhotoSizes)
    if (size.*rank > 0) out.push_back(&size);
  std::sort(out.begin(), out.end(),
            [rank](const PhotoSize* a, const PhotoSize* b) { return a->*rank < b->*rank; });
  return out;
}

}  // namespace quillaby
