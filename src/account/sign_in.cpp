/*
 * Leads from the consumer key to a session, and signs API addresses afterwards. get_request_token
 * fetches a temporary token, authorize_address builds the page where the user approves it, and
 * get_access_token trades that token and the typed code for a Session, which it returns without
 * making it current. Both exchanges go through oauth_exchange, which hands an HttpError to
 * rethrow_request_failure. signed_api_address reads the current session and the settings anew on
 * each call.
 */
#include "account/sign_in.h"

#include <utility>

#include "core/i18n.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/http.h"
#include "net/policy.h"

namespace quillaby {

namespace {

const char* const kOAuthPath = "/services/oauth/";

// One exchange with an OAuth endpoint: its form-encoded answer.
std::string oauth_exchange(const std::string& step, const OAuthKeys& keys, const OAuthParams& extra,
                           const OAuthSigner& signer) {
  const std::string address = settings().web_base + kOAuthPath + step;
  const std::string sent = signer.sign_get(address, keys, extra);
  try {
    return http_get_text(sent, net_policy(settings()), {});
  } catch (const HttpError& e) {
    // Passing the unsigned address keeps the nonce and signature out of the message. False,
    // because these exchanges come before there is an access token: a token_rejected here stays an
    // OAuthProblem and does not become SignInRejected.
    rethrow_request_failure(e, sent, address, false);
  }
}

}  // namespace

OAuthKeys consumer_keys() {
  const Settings& s = settings();
  if (s.api_st.empty()) throw Error(tr("setting.ini の api に API キーを入れてください。"));
  if (s.api_secret.empty())
    throw Error(tr("setting.ini の api_secret に API キーの secret を入れてください。"));
  return {s.api_st, s.api_secret, "", ""};
}

// The base is initialised first and only copies problem, so the move into problem_ must stay after
// it.
OAuthProblem::OAuthProblem(const std::string& what, std::string problem, long status)
    : HttpError(what, TransferFault::other, "oauth_problem=" + problem, status),
      problem_(std::move(problem)) {}

RequestToken get_request_token(const OAuthSigner& signer) {
  return get_request_token(consumer_keys(), signer);
}

RequestToken get_request_token(const OAuthKeys& consumer, const OAuthSigner& signer) {
  // Only the key and its secret are taken over, since a token left in consumer would be sent and
  // its secret would enter the signing key.
  const OAuthKeys keys{consumer.consumer_key, consumer.consumer_secret, "", ""};
  const std::string answer =
      oauth_exchange("request_token", keys, {{"oauth_callback", "oob"}}, signer);
  RequestToken t{form_value(answer, "oauth_token"), form_value(answer, "oauth_token_secret")};
  // The secret is needed as much as the token: it is part of the key that signs the access_token
  // exchange.
  if (t.token.empty() || t.secret.empty())
    throw ParseError(settings().web_base + kOAuthPath +
                     "request_token: the answer holds no oauth_token and oauth_token_secret");
  return t;
}

std::string authorize_address(const RequestToken& request) {
  return QueryBuilder()
      .add("oauth_token", request.token)
      .add("perms", "read")
      .appended_to(settings().web_base + kOAuthPath + "authorize");
}

std::string clean_verifier(const std::string& typed) { return trim(typed); }

Session get_access_token(const RequestToken& request, const std::string& code,
                         const OAuthSigner& signer) {
  return get_access_token(consumer_keys(), request, code, signer);
}

Session get_access_token(const OAuthKeys& consumer, const RequestToken& request,
                         const std::string& code, const OAuthSigner& signer) {
  OAuthKeys keys = consumer;
  keys.token = request.token;
  keys.token_secret = request.secret;
  return session_from_access_answer(
      oauth_exchange("access_token", keys, {{"oauth_verifier", clean_verifier(code)}}, signer));
}

Session session_from_access_answer(const std::string& form) {
  Session s;
  s.token = form_value(form, "oauth_token");
  s.token_secret = form_value(form, "oauth_token_secret");
  s.nsid = form_value(form, "user_nsid");
  s.username = form_value(form, "username");
  s.fullname = form_value(form, "fullname");
  // An empty nsid or fullname is let through. The token store demands these same three values when
  // it reads a sign-in back, so the two checks must agree.
  if (s.token.empty() || s.token_secret.empty() || s.username.empty())
    throw ParseError("access_token: the answer lacks oauth_token, oauth_token_secret or username");
  return s;
}

// Tests the same two conditions as signed_api_address; change them together, or callers are told
// wrongly whether an address gets signed.
bool api_signing_on() { return !settings().api_secret.empty() && current_session().has_value(); }

std::string signed_api_address(const std::string& url) {
  // A copy, so the token and its secret belong together even if another thread replaces the
  // session meanwhile.
  const auto session = current_session();
  const Settings& s = settings();
  if (!session || s.api_secret.empty()) return url;
  return OAuthSigner().sign_get(url,
                                {s.api_st, s.api_secret, session->token, session->token_secret});
}

void rethrow_request_failure(const HttpError& e, const std::string& sent, const std::string& shown,
                             bool with_access_token) {
  std::string problem = form_value(e.body(), "oauth_problem");
  // A word of the service's, shown on one line: nothing else of it is kept.
  std::erase_if(problem, [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_');
  });
  // Only 400 and 401 count as a refusal; a problem word that comes with, say, 503 is reported as
  // an ordinary failed request.
  if (!problem.empty() && (e.status() == 400 || e.status() == 401)) {
    if (problem == "token_rejected" && with_access_token) throw SignInRejected();
    // Without a ? find gives npos, and substr then keeps the whole address.
    const std::string where = shown.substr(0, shown.find('?'));
    throw OAuthProblem(
        where + ": oauth_problem=" + problem + " (HTTP " + std::to_string(e.status()) + ")",
        problem, e.status());
  }
  std::string what = e.what();
  for (auto at = what.find(sent); at != std::string::npos; at = what.find(sent, at))
    what.replace(at, sent.size(), shown);
  throw e.retold(redact(what));
}

}  // namespace quillaby
