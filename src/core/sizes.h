#pragma once
// The photo sizes the service offers, one row a size. The extras a list asks
// for, the labels of a getSizes answer, a photo's save order and "the
// largest only" walk this table, and its keys, flags and dialog columns are
// what the settings' rows and the dialog's check boxes need of a size. It
// lives in the core because the settings need it too. A size the service
// adds is one more row.
#include <string_view>
#include <vector>

#include "core/i18n.h"
#include "core/settings.h"

namespace quillaby {

struct PhotoSize {
  // Its key in [config]; empty for url_s, which no key turns on.
  std::string_view key = {};
  // The setting that asks for it.
  long long Settings::*flag;
  // The member that brings its address with a listed photo, and the extra
  // that asks for that member.
  std::string_view member;
  // Its label in a flickr.photos.getSizes answer.
  std::string_view sizes_label;
  // Stop is looked at after this size's turn, whether or not it was saved:
  // a stopped run ends a photo at the same point whatever sizes are asked for.
  bool stop_after = false;
  // Its place among the candidates of "the largest only", 1 taken first; 0
  // for a size never taken.
  int largest_rank = 0;
  // Its place among the sizes in a list request's extras, 1 first.
  int extras_rank;
  // Its check box in the settings dialog (a tr_noop text) and the box's
  // place, largest first; nullptr and 0 for a size with no box.
  const char* dialog_label = nullptr;
  int dialog_rank = 0;
  // Its place among the [config] keys read in order (the file's format:
  // b z h c k o q t sq n m); 0 for a size without a key or with an
  // optional one.
  int config_rank = 0;
  // Its key came to setting.ini after files without it had been written, so
  // a file may lack it.
  bool optional_key = false;
  // The member's address carries a "?zz=1" that is not to be fetched.
  bool strips_zz = false;
  // Saved from the standard address the photo's farm, server, id and secret
  // make, after the photo's other sizes, rather than from its member: a
  // video and a photo whose members could not all be read still have it.
  bool standard_image = false;

  // The file's size letters: the member without "url_" ("l" for key "b").
  constexpr std::string_view letters() const { return member.substr(member.find('_') + 1); }
};

// The rows in a photo's save order: a run saving one file at a time saves a
// photo's sizes in this order, looking at Stop where stop_after says. The
// order is the one files have always been saved in; it is not by size.
inline constexpr PhotoSize kPhotoSizes[] = {
    {.key = "z",
     .flag = &Settings::_z,
     .member = "url_z",
     .sizes_label = "Medium 640",
     .stop_after = true,
     .largest_rank = 10,
     .extras_rank = 7,
     .dialog_label = tr_noop("中 640 (z)"),
     .dialog_rank = 10,
     .config_rank = 2,
     .strips_zz = true},
    {.key = "c",
     .flag = &Settings::_c,
     .member = "url_c",
     .sizes_label = "Medium 800",
     .stop_after = true,
     .largest_rank = 9,
     .extras_rank = 8,
     .dialog_label = tr_noop("中 800 (c)"),
     .dialog_rank = 9,
     .config_rank = 4},
    {.key = "o",
     .flag = &Settings::_o,
     .member = "url_o",
     .sizes_label = "Original",
     .stop_after = true,
     .largest_rank = 1,
     .extras_rank = 10,
     .dialog_label = tr_noop("オリジナル (o)"),
     .dialog_rank = 1,
     .config_rank = 6},
    {.key = "b",
     .flag = &Settings::_b,
     .member = "url_l",
     .sizes_label = "Large",
     .largest_rank = 8,
     .extras_rank = 9,
     .dialog_label = tr_noop("大 1024 (b)"),
     .dialog_rank = 8,
     .config_rank = 1},
    {.key = "t",
     .flag = &Settings::_t,
     .member = "url_t",
     .sizes_label = "Thumbnail",
     .extras_rank = 2,
     .dialog_label = tr_noop("サムネイル (t)"),
     .dialog_rank = 15,
     .config_rank = 8},
    // No key sets _s, and the dialog has no box for it: url_s is saved in its
    // turn only when something sets _s directly.
    {.flag = &Settings::_s, .member = "url_s", .sizes_label = "Small", .extras_rank = 3},
    {.key = "n",
     .flag = &Settings::_n,
     .member = "url_n",
     .sizes_label = "Small 320",
     .extras_rank = 6,
     .dialog_label = tr_noop("小 320 (n)"),
     .dialog_rank = 11,
     .config_rank = 10},
    {.key = "q",
     .flag = &Settings::_q,
     .member = "url_q",
     .sizes_label = "Large Square",
     .extras_rank = 4,
     .dialog_label = tr_noop("正方形 150 (q)"),
     .dialog_rank = 13,
     .config_rank = 7},
    {.key = "sq",
     .flag = &Settings::_sq,
     .member = "url_sq",
     .sizes_label = "Square",
     .stop_after = true,
     .extras_rank = 1,
     .dialog_label = tr_noop("正方形 75 (sq)"),
     .dialog_rank = 14,
     .config_rank = 9},
    {.key = "h",
     .flag = &Settings::_h,
     .member = "url_h",
     .sizes_label = "Large 1600",
     .stop_after = true,
     .largest_rank = 7,
     .extras_rank = 11,
     .dialog_label = tr_noop("大 1600 (h)"),
     .dialog_rank = 7,
     .config_rank = 3},
    {.key = "k",
     .flag = &Settings::_k,
     .member = "url_k",
     .sizes_label = "Large 2048",
     .largest_rank = 6,
     .extras_rank = 12,
     .dialog_label = tr_noop("大 2048 (k)"),
     .dialog_rank = 6,
     .config_rank = 5},
    {.key = "3k",
     .flag = &Settings::_3k,
     .member = "url_3k",
     .sizes_label = "X-Large 3K",
     .largest_rank = 5,
     .extras_rank = 13,
     .dialog_label = tr_noop("特大 3072 (3k)"),
     .dialog_rank = 5,
     .optional_key = true},
    {.key = "4k",
     .flag = &Settings::_4k,
     .member = "url_4k",
     .sizes_label = "X-Large 4K",
     .largest_rank = 4,
     .extras_rank = 14,
     .dialog_label = tr_noop("特大 4096 (4k)"),
     .dialog_rank = 4,
     .optional_key = true},
    {.key = "5k",
     .flag = &Settings::_5k,
     .member = "url_5k",
     .sizes_label = "X-Large 5K",
     .largest_rank = 3,
     .extras_rank = 15,
     .dialog_label = tr_noop("特大 5120 (5k)"),
     .dialog_rank = 3,
     .optional_key = true},
    {.key = "6k",
     .flag = &Settings::_6k,
     .member = "url_6k",
     .sizes_label = "X-Large 6K",
     .largest_rank = 2,
     .extras_rank = 16,
     .dialog_label = tr_noop("特大 6144 (6k)"),
     .dialog_rank = 2,
     .optional_key = true},
    // The standard image is the 500 size, url_m in a list: key m asks for it
    // from the standard address, and "the largest only" takes it from url_m.
    {.key = "m",
     .flag = &Settings::_normal,
     .member = "url_m",
     .sizes_label = "Medium",
     .largest_rank = 11,
     .extras_rank = 5,
     .dialog_label = tr_noop("標準 500 (m)"),
     .dialog_rank = 12,
     .config_rank = 11,
     .standard_image = true},
};

// The rows with a place in `rank` (largest_rank, extras_rank, dialog_rank
// or config_rank), in that order.
std::vector<const PhotoSize*> sizes_by(int PhotoSize::*rank);

}  // namespace quillaby
