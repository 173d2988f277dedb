#pragma once
// The account the program is signed in as: the access token the service
// gave at sign-in and who it belongs to. Set when a run starts from the
// token's store, read by whatever signs a request or needs the account's
// identity; empty when nobody is signed in.
#include <optional>
#include <string>

namespace quillaby {

struct Session {
  std::string token;         // oauth_token
  std::string token_secret;  // oauth_token_secret; never logged or shown
  std::string nsid;          // user_nsid, decoded ("12345678@N00")
  std::string username;
  std::string fullname;  // may be empty
};

// The current session, or none. Safe to call from any thread.
std::optional<Session> current_session();
// Replaces the current session (none: signed out).
void set_current_session(std::optional<Session> session);

}  // namespace quillaby
