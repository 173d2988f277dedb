#include "account/token_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/core_dumps.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/i18n.h"
#include "core/settings.h"

namespace quillaby {

namespace {

// --- The Secret Service ---------------------------------------------------

// One item per service address, so a test service's token never stands in
// for the real one's.
const SecretSchema* token_schema() {
  // Static, because callers receive a pointer to it. The name and the attribute are what stored
  // items are found by: changing either would leave existing sign-ins behind, unfound. The null
  // entry ends the attribute list.
  static const SecretSchema schema = {
      "org.quillaby.Quillaby.SignIn",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// unique_ptr skips its deleter for null, so the error pointer can be wrapped after a call whether
// or not it was set.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Passwords from libsecret must go back through its own function, not plain g_free, as they may
// lie in its non-pageable memory.
struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Whether a session bus is there to ask. Without one, GLib would try to
// start a bus of its own (dbus-launch), which outlives the program.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A set address is believed without a test; only the fallback path is checked, and it must be a
  // socket, not just an existing file.
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string service_attribute() { return settings().api_base; }

// Nothing when no secret store answers; the kept text otherwise ("" when
// it keeps no token).
std::optional<std::string> keyring_lookup() {
  if (!session_bus_present()) return std::nullopt;
  GError* raw = nullptr;
  PasswordPtr secret(secret_password_lookup_sync(token_schema(), nullptr, &raw, "service",
                                                 service_attribute().c_str(), nullptr));
  ErrorPtr error(raw);
  // A null secret alone is ambiguous: with an error the store failed, without one it simply holds
  // no item. The error has to be tested first to tell nullopt from "".
  if (error) return std::nullopt;
  return secret ? std::string(secret.get()) : std::string();
}

bool keyring_store(const std::string& text, const std::string& label, const std::string& service) {
  if (!session_bus_present()) return false;
  GError* raw = nullptr;
  const gboolean ok =
      secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 text.c_str(), nullptr, &raw, "service", service.c_str(), nullptr);
  ErrorPtr error(raw);
  return ok && !error;
}

bool keyring_clear(const std::string& service) {
  if (!session_bus_present()) return false;
  GError* raw = nullptr;
  const gboolean removed = secret_password_clear_sync(token_schema(), nullptr, &raw, "service",
                                                      service.c_str(), nullptr);
  ErrorPtr error(raw);
  return removed && !error;
}

// --- The owner-only file --------------------------------------------------

[[noreturn]] void file_error(const std::string& path, const char* what) {
  throw FileError(path + ": " + what + ": " + std::strerror(errno));
}

// The token file is refused unless it is a regular file of this user that no
// one else may read or write, as ssh refuses a key file: a FIFO in its place
// would hang every signed-in run at the open, and a file that others may
// write could hand the run their account. O_NONBLOCK lets the open of a FIFO
// return at once, and fstat judges what was opened, not what a name showed
// a moment before.
constexpr const char* kNotRegular = tr_noop("{1} は通常のファイルではないので使いません。");

std::optional<std::string> file_lookup() {
  const UniqueFd fd(::open(kTokenFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw FileError(tr(kNotRegular, kTokenFile));
    file_error(kTokenFile, "cannot be opened");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) file_error(kTokenFile, "cannot be read");
  if (!S_ISREG(st.st_mode)) throw FileError(tr(kNotRegular, kTokenFile));
  if (st.st_uid != ::geteuid()) {
    throw FileError(tr("{1} はほかのユーザー (uid {2}) のものなので使いません。", kTokenFile,
                       static_cast<long long>(st.st_uid)));
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw FileError(tr("{1} はほかのユーザーも読み書きできる (mode {2}) ので使いません。",
                       kTokenFile, std::string(mode)));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      file_error(kTokenFile, "cannot be read");
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 65536) throw FileError(std::string(kTokenFile) + ": too large");
  }
  return text;
}

// Made 0600 at its creation (never wider, whatever the umask) and replaced
// whole: a reader sees the old token or the new one, never half of one.
void file_store(const std::string& text) { replace_file(kTokenFile, text, 0600); }

bool file_clear() {
  if (::unlink(kTokenFile) == 0) return true;
  if (errno == ENOENT) return false;
  file_error(kTokenFile, "cannot be removed");
}

// --- The kept text ----------------------------------------------------------

std::string token_text(const Session& s) {
  // The names must match those session_of looks up, or sign-ins already kept become unreadable.
  return nlohmann::json{{"oauth_token", s.token},
                        {"oauth_token_secret", s.token_secret},
                        {"user_nsid", s.nsid},
                        {"username", s.username},
                        {"fullname", s.fullname}}
      .dump();
}

std::optional<Session> session_of(const std::string& text, const std::string& where) {
  if (text.empty()) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value. That is not an object, so the fields
  // stay empty and the ParseError below covers this case too.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  const auto member = [&](const char* name) {
    const auto m = doc.find(name);
    // A member that is absent or not a string counts as empty, so a number for oauth_token is
    // refused like a missing one.
    return m != doc.end() && m->is_string() ? m->get<std::string>() : std::string();
  };
  Session s;
  if (doc.is_object()) {
    s = {member("oauth_token"), member("oauth_token_secret"), member("user_nsid"),
         member("username"), member("fullname")};
  }
  if (s.token.empty() || s.token_secret.empty() || s.username.empty())
    throw ParseError(where + ": the kept sign-in is unreadable; sign in again");
  return s;
}

}  // namespace

std::optional<Session> load_token() {
  // What is read may be the token, wherever it comes from.
  no_core_dumps();
  if (const auto kept = keyring_lookup(); kept && !kept->empty())
    return session_of(*kept, "the secret store");
  if (const auto kept = file_lookup()) return session_of(*kept, kTokenFile);
  return std::nullopt;
}

std::string token_service() { return service_attribute(); }

TokenPlace store_token(const Session& session) { return store_token(session, token_service()); }

TokenPlace store_token(const Session& session, const std::string& service) {
  no_core_dumps();
  const std::string text = token_text(session);
  if (keyring_store(text, "Quillaby sign-in (" + session.username + ")", service)) {
    // Only one place holds the token: an older file copy goes.
    file_clear();
    return TokenPlace::secret_service;
  }
  file_store(text);
  return TokenPlace::file;
}

bool forget_token() { return forget_token(token_service()); }

bool forget_token(const std::string& service) {
  const bool from_keyring = keyring_clear(service);
  const bool from_file = file_clear();
  return from_keyring || from_file;
}

void load_session_for_run(Gui& gui) {
  std::optional<Session> session;
  // Without the key's secret nothing can be signed: the run is a public one,
  // whatever is kept.
  if (settings().api_secret.empty()) return set_current_session(std::nullopt);
  try {
    session = load_token();
  } catch (...) {
    // session is still empty here, so after the report the run goes on signed out.
    QB_ERROR_MES(gui);
  }
  // The name has to be logged before the move below, which may leave username empty.
  if (session) gui.mes(tr("{1} としてサインインしています。", session->username), 1);
  set_current_session(std::move(session));
}

}  // namespace quillaby
