/*
 * Turns the program's Japanese texts into the language in use, through gettext catalogues. tr()
 * asks language() for the current choice, which is the override when one is set and otherwise the
 * answer drawn from the environment on first need, and then searches that language's Catalogue.
 * Both catalogues are loaded together on first use and stay unchanged, which is what lets tr()
 * return bare pointers into them. A missing catalogue file or an absent entry ends in the Japanese
 * text itself.
 */
#include "core/i18n.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/install_paths.h"
#include "core/version.h"

namespace quillaby {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDomain = "quillaby";

// The language part of a locale or LANGUAGE entry: "en" of "en_GB.UTF-8@euro".
std::string_view language_part(std::string_view locale) {
  // With none of these marks present, find_first_of gives npos and substr takes the whole string,
  // so a plain "en" passes unchanged.
  return locale.substr(0, locale.find_first_of("_.@"));
}

// -1 means no override; other values are a Language cast to int. Relaxed order is enough, because
// no other data is published along with this number.
std::atomic<int> g_override{-1};

Language environment_language() {
  // Read once: the environment is not safe to read while another thread
  // may change it, and the language must not change under a running search.
  static const Language chosen = language_from_environment();
  return chosen;
}

fs::path catalogue_path(const std::string& folder, Language language) {
  return fs::path(folder) / language_code(language) / "LC_MESSAGES" /
         (std::string(kDomain) + ".mo");
}

// Both catalogues, read once; every thread reads them afterwards.
const Catalogue& catalogue(Language language) {
  // The order must follow the Language enum (ja is 0, en is 1), since the enum value is the index
  // below. A static local is initialised once even when several threads arrive together.
  static const Catalogue catalogues[] = {
      Catalogue::load(catalogue_path(catalogue_folder(), Language::ja).string()),
      Catalogue::load(catalogue_path(catalogue_folder(), Language::en).string()),
  };
  return catalogues[static_cast<int>(language)];
}

}  // namespace

std::optional<Language> language_named(std::string_view name) {
  if (name == "ja") return Language::ja;
  if (name == "en") return Language::en;
  return std::nullopt;
}

const char* language_code(Language language) { return language == Language::en ? "en" : "ja"; }

Language language_from_environment(const EnvLookup& get_env) {
  std::string_view locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = get_env(name);
    // A variable set to the empty string counts as unset, so the next name is tried.
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  const std::string_view own = language_part(locale);
  if (own.empty() || own == "C" || own == "POSIX") return Language::ja;
  const char* list = get_env("LANGUAGE");
  for (std::string_view rest = list != nullptr ? list : ""; !rest.empty();) {
    const std::size_t colon = rest.find(':');
    // Empty entries and languages without a catalogue fall through to the next entry. With
    // LANG=de_DE.UTF-8 and LANGUAGE=fr:ja_JP:en, "fr" is passed over and ja is returned.
    if (const auto shipped = language_named(language_part(rest.substr(0, colon)))) return *shipped;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return language_named(own).value_or(Language::en);
}

Language language() {
  const int chosen = g_override.load(std::memory_order_relaxed);
  return chosen < 0 ? environment_language() : static_cast<Language>(chosen);
}

void set_language_override(std::optional<Language> language) {
  g_override.store(language ? static_cast<int>(*language) : -1, std::memory_order_relaxed);
}

const char* tr(const char* japanese) {
  const std::string* found = catalogue(language()).find(japanese);
  // The fallback is the caller's own pointer, so the text passed in must live as long as the
  // result is used.
  return found != nullptr ? found->c_str() : japanese;
}

std::string fill_in(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only a brace, one digit from 1 to 9 and a closing brace make a placeholder; {0}, {10} and
    // numbers beyond the arguments are copied as written. With the single argument "a.txt", "{1}
    // of {2}" gives "a.txt of {2}". Inserted text is not scanned again.
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' &&
        pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const auto n = static_cast<std::size_t>(pattern[i + 1] - '1');
      if (n < args.size()) {
        out += args[n];
        i += 2;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

Catalogue Catalogue::load(const std::string& path) {
  Catalogue c;
  std::ifstream in(path, std::ios::binary);
  if (!in) return c;
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file's own byte order is told by how its magic number reads.
  bool swapped = false;
  // Reads the 32-bit number at a byte offset, or nothing when fewer than four bytes are left.
  // Subtracting in the check keeps a huge offset from wrapping round. `swapped` is captured by
  // reference, so setting it after the magic number affects the reads that follow.
  const auto word = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at > data.size() || data.size() - at < 4) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, data.data() + at, 4);
    return swapped ? __builtin_bswap32(v) : v;
  };
  const auto magic = word(0);
  if (!magic) return c;
  if (*magic == 0xde120495) {
    swapped = true;
  } else if (*magic != 0x950412de) {
    return c;
  }
  const auto count = word(8), originals = word(12), translations = word(16);
  if (!count || !originals || !translations) return c;
  const auto text_at = [&](std::uint32_t table, std::uint32_t k) -> std::optional<std::string> {
    // A table entry is eight bytes, the length and then the offset of its text: entry 3 of a table
    // at 28 starts at 52.
    const std::size_t entry = static_cast<std::size_t>(table) + 8 * static_cast<std::size_t>(k);
    const auto length = word(entry), offset = word(entry + 4);
    if (!length || !offset || *offset > data.size() || data.size() - *offset < *length)
      return std::nullopt;
    // A plural entry holds its forms one after another; the first serves.
    const std::string text = data.substr(*offset, *length);
    return text.substr(0, text.find('\0'));
  };
  for (std::uint32_t k = 0; k < *count; ++k) {
    const auto original = text_at(*originals, k);
    const auto translation = text_at(*translations, k);
    // One entry that points outside the file discards all those gathered so far, so a damaged
    // catalogue counts as an empty one.
    if (!original || !translation) return Catalogue{};
    // The header (empty original) and entries with a context are not ours.
    if (original->empty() || original->find('\x04') != std::string::npos) continue;
    c.texts_.emplace(*original, *translation);
  }
  return c;
}

const std::string* Catalogue::find(const std::string& original) const {
  const auto it = texts_.find(original);
  return it == texts_.end() ? nullptr : &it->second;
}

std::string catalogue_folder() {
  const std::string program = program_folder();
  if (program.empty()) return "";
  // The build tree keeps the catalogues in locale/ beside the programs; an
  // installed tree in share/locale.
  for (const fs::path& folder :
       {fs::path(program) / "locale", fs::path(program) / kLocaleDirFromProgram}) {
    std::error_code ec;
    // The English catalogue alone decides; without a Japanese one the texts simply stay as they
    // are. The error_code form makes a failed check count as absent instead of throwing.
    if (fs::exists(catalogue_path(folder.string(), Language::en), ec))
      return folder.lexically_normal().string();
  }
  return "";
}

}  // namespace quillaby
