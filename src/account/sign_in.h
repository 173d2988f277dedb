#pragma once
// Signing in to the photo service with OAuth 1.0a, out of band: a request
// token, the user's consent in a browser (which shows a code), the access
// token for that code. And the signing of API requests once signed in.
//
// The consumer key is setting `api`, its secret `api_secret`. The OAuth
// endpoints live under the [advanced] web_base.
#include <optional>
#include <string>

#include "account/oauth.h"
#include "account/session.h"
#include "core/errors.h"
#include "core/i18n.h"

namespace quillaby {

// The line a run ends with when the service no longer accepts the token.
inline constexpr const char* kSignInInvalid =
    tr_noop("サインインが無効になりました。もう一度サインインしてください。");

// The service answered an OAuth request with `oauth_problem=<problem>`. The
// message is one line naming the problem and the address without its query.
class OAuthProblem : public HttpError {
 public:
  OAuthProblem(const std::string& what, std::string problem, long status);
  const std::string& problem() const { return problem_; }

 private:
  std::string problem_;
};

// The service no longer accepts the signed-in token (revoked, or rejected):
// the run ends; only signing in again helps.
class SignInRejected : public Error {
 public:
  SignInRejected() : Error(tr(kSignInInvalid)) {}
};

// A request token and its secret, held only while the user is asked.
struct RequestToken {
  std::string token;
  std::string secret;
};

// The consumer of the settings in use: `api` and `api_secret`. Throws Error
// naming the one that is not set.
OAuthKeys consumer_keys();

// Asks <web_base>/services/oauth/request_token (oauth_callback=oob). Throws
// Error when the key or its secret is not set, OAuthProblem for a refusal,
// HttpError for a failed transfer, ParseError for an answer without a token.
RequestToken get_request_token(const OAuthSigner& signer = OAuthSigner());
// The same as `consumer` (its token left empty), which need not be the
// settings' yet: the settings dialog signs in with the key its fields show.
RequestToken get_request_token(const OAuthKeys& consumer,
                               const OAuthSigner& signer = OAuthSigner());

// <web_base>/services/oauth/authorize?oauth_token=…&perms=read
std::string authorize_address(const RequestToken& request);

// The code as the user typed it: white space around it dropped.
std::string clean_verifier(const std::string& typed);

// Trades the request token and the code the browser showed for the access
// token, at <web_base>/services/oauth/access_token. Throws as
// get_request_token does.
Session get_access_token(const RequestToken& request, const std::string& code,
                         const OAuthSigner& signer = OAuthSigner());
// The same as `consumer`, which must be the one the request token was asked
// as.
Session get_access_token(const OAuthKeys& consumer, const RequestToken& request,
                         const std::string& code, const OAuthSigner& signer = OAuthSigner());

// The access answer (form-encoded) as a session: user_nsid decoded.
// Throws ParseError when the token, its secret or the user name is missing.
Session session_from_access_answer(const std::string& form);

// The address of an API request as it is sent: signed with the current
// session's token (a fresh nonce and time each call) when signed in and the
// key has its secret, unchanged otherwise.
std::string signed_api_address(const std::string& url);
// Whether signed_api_address signs.
bool api_signing_on();

// Turns a failed transfer of `sent` (the address as sent, signed or not) into
// the error to report: an oauth_problem answer becomes OAuthProblem (with
// token_rejected for a request signed with the access token,
// SignInRejected); otherwise the same failure with `sent` shown as `shown`,
// and any signature masked.
[[noreturn]] void rethrow_request_failure(const HttpError& e, const std::string& sent,
                                          const std::string& shown, bool with_access_token);

}  // namespace quillaby
