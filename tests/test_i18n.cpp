// Translations: every text the sources show has its English and its
// Japanese in the catalogues, with the same {n} slots; the compiled
// catalogues read back; the language follows the locale variables and the
// [advanced] override.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/i18n.h"
#include "core/settings.h"
#include "recording_gui.h"
#include "test_files.h"

namespace {

using quillaby::test::read_all;

namespace fs = std::filesystem;
using quillaby::Language;

// A missing variable becomes an empty string, because building a std::string from a null pointer
// is undefined. The catalogue test asserts that the result is not empty before it scans, since an
// empty root would make the scan look in whatever "src" lies in the working directory.
std::string source_dir() {
  const char* dir = std::getenv("QUILLABY_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

// --- The sources' texts --------------------------------------------------------

struct Token {
  // For a text token the value is the content without quotes or prefix; for the other kinds it is
  // the source characters themselves.
  enum Kind { word, text, other } kind;
  std::string value;
};

// The C++ tokens that matter here: names, string literals (adjacent ones
// joined, as the compiler joins them) and single punctuation characters.
// Comments and character literals are skipped.
std::vector<Token> tokens_of(const std::string& src) {
  std::vector<Token> out;
  // Joins onto the previous token when that is a text too, so "ab" "cd" becomes one text "abcd",
  // the same key that tr() gets at run time. Comments and spaces leave no token behind, so
  // literals split over commented lines join as well.
  const auto push_text = [&](std::string value) {
    if (!out.empty() && out.back().kind == Token::text) {
      out.back().value += value;
    } else {
      out.push_back({Token::text, std::move(value)});
    }
  };
  const auto is_name = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  };
  std::size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    // This test sees only code: the literal branches below consume a whole literal in one go, so a
    // // inside a string never reaches it. The index stops on the newline, which is then dropped
    // as white space.
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' &&
               (out.empty() || out.back().value != "u8")) {
      // The closing mark is built from the delimiter: for R"x(a)x" the part between the quote and
      // the parenthesis is x, the end looked for is )x", and the text is a. Nothing is unescaped,
      // as backslashes are plain characters in a raw literal.
      const std::size_t open = src.find('(', i + 2);
      const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = src.find(close, open);
      push_text(src.substr(open + 1, end - open - 1));
      i = end + close.size();
    } else if (c == '"') {
      std::string value;
      for (++i; i < src.size() && src[i] != '"'; ++i) {
        if (src[i] != '\\') {
          value += src[i];
          continue;
        }
        // Taking the character after the backslash here keeps an escaped quote as text; otherwise
        // it would end the literal early and the rest of the file would be read inside out.
        const char e = src[++i];
        value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      ++i;
      push_text(value);
    } else if (c == '\'') {
      // Character literals must be stepped over whole, escapes included: the quote in '"' would
      // otherwise open a string.
      for (++i; i < src.size() && src[i] != '\''; ++i)
        if (src[i] == '\\') ++i;
      ++i;
    } else if (is_name(c)) {
      // Names and numbers; a number's digit separators (1'000) stay inside.
      const std::size_t start = i;
      // Without the separator case, the ' of 1'000 would start a character literal and swallow the
      // code up to the next one. It applies only when the first character is a digit.
      while (i < src.size() && (is_name(src[i]) || (src[i] == '\'' && std::isdigit(src[start]))))
        ++i;
      out.push_back({Token::word, src.substr(start, i - start)});
    } else {
      // White space ends a token but yields none, so tr( "x" ) is recognised like tr("x").
      if (!std::isspace(static_cast<unsigned char>(c))) out.push_back({Token::other, {c}});
      ++i;
    }
  }
  return out;
}

// True for text holding a kana, a CJK ideograph or a full-width form.
bool has_japanese(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // ASCII bytes are one character each and can never be Japanese, so they are passed over
    // without decoding.
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t cp = lead & (0x7F >> (length + 1));
    // The bound on the text's size keeps a sequence cut off at the end from being read past it.
    for (int k = 1; k < length && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if ((cp >= 0x3000 && cp <= 0x30FF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
        (cp >= 0xFF00 && cp <= 0xFFEF))
      return true;
    i += length;
  }
  return false;
}

// The first member drives the catalogue checks, and each entry of the second is a failure by
// itself.
struct SourceTexts {
  std::map<std::string, std::string> translated;  // text -> where it is
  std::vector<std::string> bare;                  // "file: text" of Japanese outside tr()
};

SourceTexts source_texts() {
  SourceTexts found;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(source_dir()) / "src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string file = entry.path().lexically_relative(source_dir()).string();
    const std::vector<Token> t = tokens_of(read_all(entry.path()));
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (t[k].kind != Token::text) continue;
      // Only a literal directly after the parenthesis counts as the text to translate. In
      // tr("{1}", "名") the second literal is an argument, so it lands in the bare list. The token
      // before a text is never a text itself, because neighbours were joined.
      const bool marked = k >= 2 && t[k - 1].value == "(" &&
                          (t[k - 2].value == "tr" || t[k - 2].value == "tr_noop");
      if (marked) {
        // A text used in several files keeps the first one met, which is enough to point a failure
        // message somewhere useful.
        found.translated.emplace(t[k].value, file);
      } else if (has_japanese(t[k].value)) {
        found.bare.push_back(file + ": " + t[k].value);
      }
    }
  }
  return found;
}

// --- The catalogues ------------------------------------------------------------

struct PoEntry {
  std::string translation;
  bool fuzzy = false;
};

// The entries of a .po file by original text; obsolete ones (#~) left out.
std::map<std::string, PoEntry> read_po(const fs::path& path) {
  std::map<std::string, PoEntry> entries;
  std::istringstream in(read_all(path));
  std::string line, original, translation;
  // Points at whichever string the next continuation line extends, and is null between entries, so
  // stray quoted lines there are ignored.
  std::string* field = nullptr;
  bool fuzzy = false;
  // Drops the outer quotes and undoes the escapes. A backslash that has only the closing quote
  // after it is kept as it is.
  const auto unquote = [](const std::string& quoted) {
    std::string out;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
      if (quoted[i] == '\\' && i + 2 < quoted.size()) {
        const char e = quoted[++i];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        out += quoted[i];
      }
    }
    return out;
  };
  // Stores the entry read so far and resets the state for the next. The .po header has an empty
  // msgid and is therefore not stored; the fuzzy mark must be cleared here or it would leak into
  // the following entry.
  const auto finish = [&] {
    if (field != nullptr && !original.empty()) entries[original] = {translation, fuzzy};
    original.clear();
    translation.clear();
    field = nullptr;
    fuzzy = false;
  };
  while (std::getline(in, line)) {
    // A blank line is what ends an entry, so entries have to be separated by one: a msgid straight
    // after a msgstr would replace the original before it was stored.
    if (line.empty()) {
      finish();
    } else if (line.rfind("#,", 0) == 0) {
      // The flags line stands before the msgid it belongs to, so the mark is held until the entry
      // is finished.
      fuzzy = line.find("fuzzy") != std::string::npos;
    } else if (line.rfind("msgid ", 0) == 0) {
      // The cut at 6 leaves the text from its opening quote on. A long text starts as msgid "" and
      // is filled by the quoted lines below it. Obsolete lines start with #~ and match no branch.
      original = unquote(line.substr(6));
      field = &original;
    } else if (line.rfind("msgstr ", 0) == 0) {
      translation = unquote(line.substr(7));
      field = &translation;
    } else if (line[0] == '"' && field != nullptr) {
      *field += unquote(line);
    }
  }
  // The last entry may have no blank line after it.
  finish();
  return entries;
}

// The {1}, {2}, ... slots of a text.
std::multiset<std::string> slots_of(const std::string& text) {
  std::multiset<std::string> out;
  // Only one digit from 1 to 9 makes a slot, so {0}, {10} and {a} are not counted. The multiset
  // keeps repeats but no order: a translation may swap {1} and {2}, but not drop one of two {1}.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '{' && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '}')
      out.insert(text.substr(i, 3));
  }
  return out;
}

TEST(Catalogues, EveryTextOfTheSourcesHasItsEnglishAndItsJapanese) {
  ASSERT_FALSE(source_dir().empty()) << "set QUILLABY_SOURCE_DIR";
  const SourceTexts src = source_texts();
  // The window's labels and the end-of-run line at least: an empty find
  // means the scan itself is broken.
  for (const char* known : {"開始", "終わりました。", "=== エラー内容 ==="})
    ASSERT_TRUE(src.translated.count(known)) << "the scan did not find " << known;

  // ADD_FAILURE does not stop the test, so one run lists every gap in the sources and both
  // catalogues.
  for (const std::string& bare : src.bare)
    ADD_FAILURE() << "a Japanese text not passed to tr() (core/i18n.h): " << bare;

  const auto en = read_po(fs::path(source_dir()) / "po" / "en.po");
  const auto ja = read_po(fs::path(source_dir()) / "po" / "ja.po");
  // The check goes from the sources to the catalogues only; an entry that no source uses any more
  // is not reported.
  for (const auto& [text, file] : src.translated) {
    SCOPED_TRACE(file + ": \"" + text + "\"");
    const auto english = en.find(text);
    // A fuzzy entry counts as missing, since gettext's tools use that mark for a translation still
    // to be confirmed.
    if (english == en.end() || english->second.translation.empty() || english->second.fuzzy) {
      ADD_FAILURE() << "no English in po/en.po (run scripts/update-po.sh, then write it)";
    } else {
      EXPECT_FALSE(has_japanese(english->second.translation)) << english->second.translation;
      EXPECT_EQ(slots_of(english->second.translation), slots_of(text))
          << "the English \"" << english->second.translation << "\" has other {n} slots";
    }
    const auto japanese = ja.find(text);
    if (japanese == ja.end()) {
      ADD_FAILURE() << "missing from po/ja.po (run scripts/update-po.sh)";
    } else if (!japanese->second.translation.empty()) {
      EXPECT_EQ(japanese->second.translation, text) << "po/ja.po changes the original text";
    }
  }
}

TEST(Catalogues, CompiledCataloguesReadBack) {
  const char* build = std::getenv("QUILLABY_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "set QUILLABY_BUILD_DIR";
  // The directory layout is the usual gettext one, with one folder for each language.
  const auto mo = [&](const char* lang) {
    return (fs::path(build) / "locale" / lang / "LC_MESSAGES" / "quillaby.mo").string();
  };
  const auto en = quillaby::Catalogue::load(mo("en"));
  const auto ja = quillaby::Catalogue::load(mo("ja"));
  const std::pair<const char*, const char*> english[] = {
      {"開始", "Start"},
      {"終わりました。", "Finished."},
      {"{1}:{2}。{3}秒後に再試行します（{4}/{5}）。", "{1}: {2}. Retrying in {3} s ({4}/{5})."},
      {"{1} {2} ", "{1} {2}"},
  };
  for (const auto& [japanese, translation] : english) {
    SCOPED_TRACE(japanese);
    // find() gives a pointer that is null for an unknown text, so it has to be asserted before it
    // is dereferenced.
    ASSERT_NE(en.find(japanese), nullptr);
    EXPECT_EQ(*en.find(japanese), translation);
    ASSERT_NE(ja.find(japanese), nullptr);
    EXPECT_EQ(*ja.find(japanese), japanese);
  }
  EXPECT_EQ(en.find("not a text of ours"), nullptr);
  EXPECT_EQ(en.find(""), nullptr) << "the header is no text";

  // A file that is not a catalogue, or is cut short, gives an empty one.
  const fs::path scratch =
      fs::temp_directory_path() / ("quillaby_i18n_" + std::to_string(::getpid()));
  // The process id in the name keeps test programs running at the same time apart. From here on
  // the checks are all EXPECT, so a failed one still reaches the removal at the end.
  fs::create_directories(scratch);
  const std::string whole = read_all(mo("en"));
  // The cut file opens with the same bytes as a real catalogue, so looking at the start of the
  // file is not enough to turn it down.
  const std::pair<const char*, std::string> broken[] = {
      {"text", "msgid \"a\"\nmsgstr \"b\"\n"},
      {"cut", whole.substr(0, whole.size() / 2)},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : broken) {
    SCOPED_TRACE(name);
    // The unnamed stream is destroyed at the end of the statement, which writes the bytes out and
    // closes the file before load() opens it.
    std::ofstream(scratch / name, std::ios::binary) << bytes;
    EXPECT_TRUE(quillaby::Catalogue::load((scratch / name).string()).empty());
  }
  EXPECT_TRUE(quillaby::Catalogue::load((scratch / "missing").string()).empty());
  fs::remove_all(scratch);
}

TEST(Translation, SlotsAreFilledWhereTheTextHasThem) {
  // Slots count from 1 and the arguments from 0: in "{2} before {1}" with a and b, {2} takes the
  // second argument, giving "b before a". The last row shows that filled-in text is not searched
  // again: the {2} put in for {1} stays, although a second argument exists.
  const struct {
    const char* pattern;
    std::vector<std::string> args;
    const char* filled;
  } rows[] = {
      {"{1}個目のキューを処理します。。", {"3"}, "3個目のキューを処理します。。"},
      {"Latitude {1}, longitude {2}", {"35.1", "139.2"}, "Latitude 35.1, longitude 139.2"},
      {"{2} before {1}", {"a", "b"}, "b before a"},
      {"{1}{1}", {"x"}, "xx"},
      // Slots without an argument, and braces that are no slot, stay.
      {"{0} {3} {a} {1", {"x"}, "{0} {3} {a} {1"},
      {"{1}", {"{2}", "y"}, "{2}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(quillaby::fill_in(row.pattern, row.args), row.filled);
  }
  // Untranslated (no catalogue beside the test program): the Japanese,
  // with numbers and names in their slots.
  EXPECT_EQ(quillaby::tr("{1}ページ目", 12LL), "12ページ目");
  // The arguments mix a std::string, literals, an int and an unsigned on purpose: each kind has to
  // turn into text by itself.
  EXPECT_EQ(quillaby::tr("{1}:{2}。{3}秒後に再試行します（{4}/{5}）。", std::string("u"), "r",
                         "1.5", 2, 4u),
            "u:r。1.5秒後に再試行します（2/4）。");
}

// --- The language ----------------------------------------------------------------

TEST(Language, FollowsTheLocaleVariables) {
  // An absent variable and an empty one are separate cases in these rows. An empty LC_ALL is
  // passed over, so LC_MESSAGES decides, while LC_ALL=C is a real answer and ends the search
  // before LANG=en_US.UTF-8.
  const struct {
    std::map<std::string, std::string> env;
    Language expected;
  } rows[] = {
      {{}, Language::ja},
      {{{"LANG", "C"}}, Language::ja},
      {{{"LANG", "C.UTF-8"}}, Language::ja},
      {{{"LANG", "POSIX"}}, Language::ja},
      {{{"LANG", ""}}, Language::ja},
      {{{"LANG", "en_US.UTF-8"}}, Language::en},
      {{{"LANG", "en"}}, Language::en},
      {{{"LANG", "ja_JP.UTF-8"}}, Language::ja},
      {{{"LANG", "ja_JP.eucJP"}}, Language::ja},
      // A language we do not ship: English.
      {{{"LANG", "de_DE.UTF-8"}}, Language::en},
      {{{"LANG", "sr_RS@latin"}}, Language::en},
      // LC_ALL over LC_MESSAGES over LANG.
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "ja_JP.UTF-8"}},
       Language::en},
      {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "en_US.UTF-8"}}, Language::ja},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, Language::en},
      {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, Language::ja},
      // LANGUAGE before the locale, its first language that we ship...
      {{{"LANGUAGE", "en"}, {"LANG", "ja_JP.UTF-8"}}, Language::en},
      {{{"LANGUAGE", "ja:en"}, {"LANG", "en_US.UTF-8"}}, Language::ja},
      {{{"LANGUAGE", "de_DE:fr:en_GB"}, {"LANG", "ja_JP.UTF-8"}}, Language::en},
      {{{"LANGUAGE", "de:fr"}, {"LANG", "ja_JP.UTF-8"}}, Language::ja},
      {{{"LANGUAGE", ""}, {"LANG", "en_US.UTF-8"}}, Language::en},
      // ...but never for the C locale or none, whose lines stay as they were.
      {{{"LANGUAGE", "en"}, {"LANG", "C"}}, Language::ja},
      {{{"LANGUAGE", "en_US:en"}}, Language::ja},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto& [name, value] : row.env) shown += name + "=" + value + " ";
    SCOPED_TRACE(shown);
    // Stands in for getenv, with null for an unset variable, so the test neither reads nor changes
    // the real environment. The returned pointers stay valid because the row outlives the call.
    const auto lookup = [&](const char* name) -> const char* {
      const auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(quillaby::language_from_environment(lookup), row.expected);
  }
}

TEST(Language, TheSettingOverridesTheLocale) {
  quillaby::test::RecordingGui gui;
  // Has to be read before any override is set, as it is the value that the rows without a usable
  // setting must fall back to.
  const Language from_locale = quillaby::language();
  // Always the opposite of the locale's language, so an override that wrongly survived would show:
  // with a Japanese locale it is English, and the row with no setting expects Japanese.
  const Language other = from_locale == Language::en ? Language::ja : Language::en;
  const std::string config = "[config]\ndown_folder = ./\n";

  // An empty value means no setting and is not reported. An unknown one falls back to the locale
  // with one report, and EN counts as unknown because the value is compared with its case.
  const struct {
    const char* advanced;
    Language expected;
    int reports;
  } rows[] = {
      {"language = en\n", Language::en, 0},
      {"language = ja\n", Language::ja, 0},
      {"", from_locale, 0},
      {"language =\n", from_locale, 0},
      {"language = fr\n", from_locale, 1},
      {"language = EN\n", from_locale, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.advanced);
    // Reports are counted for each row alone, so those of the previous row have to go first.
    gui.clear();
    // The override from before is dropped when the settings are read anew.
    quillaby::set_language_override(other);
    const fs::path file =
        fs::temp_directory_path() / ("quillaby_i18n_" + std::to_string(::getpid()) + ".ini");
    // The stream closes at the end of this statement, so the settings are complete on disk when
    // they are read next.
    std::ofstream(file) << config << "[Advanced]\n" << row.advanced;
    quillaby::setting_from_file(file.string(), gui);
    fs::remove(file);
    EXPECT_EQ(quillaby::language(), row.expected);
    // [config] is incomplete: that report comes too, after any about the
    // language.
    EXPECT_EQ(gui.error_reports(), row.reports + 1);
    if (row.reports != 0) {
      EXPECT_NE(gui.error_texts().front().find("language"), std::string::npos);
    }
  }
  // The override outlives this test's objects, so it is taken back here; otherwise later tests in
  // the same process would run in the language of the last row.
  quillaby::set_language_override(std::nullopt);
  EXPECT_EQ(quillaby::language(), from_locale);
}

}  // namespace
