// The table of photo sizes: what its users rely on when they walk it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sizes.h"

namespace quillaby {
namespace {

// Each order walks its rows by their rank: a repeated rank would leave the
// order to the sort, and a gap would hint at a row lost in an edit.
TEST(PhotoSizes, EachOrderNumbersItsRowsWithoutRepeatOrGap) {
  const struct {
    const char* name;
    int PhotoSize::*rank;
  } orders[] = {
      {"largest_rank", &PhotoSize::largest_rank},
      {"extras_rank", &PhotoSize::extras_rank},
      {"dialog_rank", &PhotoSize::dialog_rank},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    std::set<int> ranks;
    std::size_t ranked = 0;
    for (const PhotoSize& size : kPhotoSizes) {
      if (size.*order.rank == 0) continue;
      ++ranked;
      EXPECT_TRUE(ranks.insert(size.*order.rank).second) << size.member;
    }
    ASSERT_FALSE(ranks.empty());
    EXPECT_EQ(*ranks.begin(), 1);
    EXPECT_EQ(*ranks.rbegin(), static_cast<int>(ranked));
    const auto walked = sizes_by(order.rank);
    ASSERT_EQ(walked.size(), ranked);
    for (std::size_t k = 0; k < walked.size(); ++k)
      EXPECT_EQ(walked[k]->*order.rank, static_cast<int>(k + 1));
  }
}

// A key, a setting, a member or a label named twice would make two sizes
// one: a getSizes label would fill two members, a key would set two flags.
TEST(PhotoSizes, NoTwoRowsShareAName) {
  std::set<std::string_view> keys, members, labels;
  // Pointers to members have no order, so no set of them.
  std::vector<long long Settings::*> flags;
  for (const PhotoSize& size : kPhotoSizes) {
    SCOPED_TRACE(std::string(size.member));
    if (!size.key.empty()) {
      EXPECT_TRUE(keys.insert(size.key).second);
    }
    EXPECT_TRUE(members.insert(size.member).second);
    EXPECT_TRUE(labels.insert(size.sizes_label).second);
    EXPECT_EQ(std::find(flags.begin(), flags.end(), size.flag), flags.end());
    flags.push_back(size.flag);
    // A box in the dialog stands for a key in the file.
    EXPECT_EQ(size.dialog_label != nullptr, !size.key.empty());
    EXPECT_EQ(size.dialog_rank != 0, size.dialog_label != nullptr);
  }
}

}  // namespace
}  // namespace quillaby
