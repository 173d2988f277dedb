#pragma once
// The program's texts in the user's language.
//
// Every text the user reads (labels, buttons, dialog texts, log lines) is
// written in Japanese in the code and passed through tr():
//
//   gui.mes(tr("終わりました。"), 1);
//   gui.mes(tr("{1}を取得します。", url), 1);   // {1}, {2}, ... : the arguments
//
// The Japanese text is the key (the gettext msgid) of the catalogues in po/,
// so the Japanese catalogue is the identity and a text nobody has translated
// yet stays Japanese. A line with a number or a name in it takes them as
// arguments, so that a translation may put them where its grammar wants
// them; tr() with arguments returns the filled-in line.
//
// Both programs use this one lookup: the window's labels and the worker's log
// lines (any thread) alike, with the language and catalogue folder chosen
// here, so the window and quillaby-cli always agree. The window also hands
// the same language and folder to wxWidgets' wxTranslations, for the
// toolkit's own texts.
//
// After adding or changing a text: bash scripts/update-po.sh, then give the
// new entries of po/en.po their English (test_i18n fails until every text
// has one).
#include <concepts>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillaby {

enum class Language { ja, en };

// "ja" or "en" for a language we ship.
std::optional<Language> language_named(std::string_view name);
const char* language_code(Language language);

using EnvLookup = std::function<const char*(const char*)>;

// The language the locale variables ask for, read the way gettext reads
// them: the locale is the first set of LC_ALL, LC_MESSAGES and LANG. With no
// locale, C or POSIX the texts stay Japanese whatever LANGUAGE says (so a
// script run with LANG=C reads the lines it always read). Otherwise the first
// language of LANGUAGE's list that we ship wins, then the locale's own; any
// other language gets English.
Language language_from_environment(const EnvLookup& get_env = [](const char* name) {
  return std::getenv(name);
});

// The language in use: the override when one is set ([advanced] language),
// else the one the environment asked for when the program started.
Language language();
void set_language_override(std::optional<Language> language);

// The translation of `japanese` into the language in use; `japanese` itself
// when the catalogue has none. The result lives as long as the program.
const char* tr(const char* japanese);

// A message text to be translated later with tr(): marks a text kept in a
// constant so the catalogue extraction finds it.
constexpr const char* tr_noop(const char* japanese) { return japanese; }

// `pattern` with {1}, {2}, ... replaced by args[0], args[1], ...
std::string fill_in(std::string_view pattern, const std::vector<std::string>& args);

inline std::string tr_arg(std::string_view text) { return std::string(text); }
template <std::integral Number>
std::string tr_arg(Number n) {
  return std::to_string(n);
}

// The translation of `japanese` with its {1}, {2}, ... filled in.
template <typename... Args>
std::string tr(const char* japanese, const Args&... args) {
  return fill_in(tr(japanese), {tr_arg(args)...});
}

// A compiled gettext catalogue (.mo file): the translation of each text.
class Catalogue {
 public:
  // Reads the .mo file at `path`; an empty catalogue when it is missing or
  // not a catalogue.
  static Catalogue load(const std::string& path);
  // The translation of `original`, or null when there is none.
  const std::string* find(const std::string& original) const;
  bool empty() const { return texts_.empty(); }

 private:
  std::unordered_map<std::string, std::string> texts_;
};

// The folder holding <language>/LC_MESSAGES/quillaby.mo: the build tree's
// beside the program, else the installed share/locale; "" when neither is
// there.
std::string catalogue_folder();

}  // namespace quillaby
