#pragma once
// Where the access token is kept between runs: the desktop's secret store
// (the Secret Service: GNOME Keyring, KWallet) when one answers on the
// session bus; otherwise a file in the working folder that only its owner
// may read. Nothing else ever holds it: not setting.ini, not the log, not an
// error report, not a command line or a child's environment.
#include <optional>
#include <string>

#include "account/session.h"
#include "core/gui.h"

namespace quillaby {

// The file that holds the token when no secret store answers, in the
// working folder.
inline constexpr const char* kTokenFile = "signin_token.json";

enum class TokenPlace { secret_service, file };

// The stored sign-in, if any. Throws Error for a store that cannot be read.
std::optional<Session> load_token();
// Keeps `session`, replacing what was kept before, and says where. The file
// is written whole to a new owner-only file and renamed over the old one.
// Throws Error (FileError) when neither place takes it.
TokenPlace store_token(const Session& session);
// Forgets the stored sign-in in both places. True when one was kept.
bool forget_token();
// The same for the service `service` names (token_service(): the one the
// settings name). A thread that may outlive the program's end, waiting for
// the desktop's keyring, takes the name with it rather than reading the
// settings, which the end destroys.
std::string token_service();
TokenPlace store_token(const Session& session, const std::string& service);
bool forget_token(const std::string& service);

// A run's start: the stored sign-in becomes the current session (none when
// nothing is kept, or when api_secret is not set), and
// "<username> としてサインインしています。" is logged when there is one. A store that cannot be
// read is reported and leaves the run signed out.
void load_session_for_run(Gui& gui);

}  // namespace quillaby
