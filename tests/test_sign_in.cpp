// Signing in: the HMAC-SHA1 signer against worked examples, the out-of-band
// exchange with the fake service, signed API requests (fresh at each retry,
// never shown), a token the service stops accepting, and the owner-only
// token file.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/oauth.h"
#include "account/sign_in.h"
#include "account/token_store.h"
#include "core/errors.h"
#include "core/ini_writer.h"
#include "core/settings.h"
#include "core/stop.h"
#include "file_calls_recorder.h"
#include "no_session_bus.h"
#include "run/run_state.h"
#include "run/workdir.h"
#include "run/worker.h"
#include "search/page_loop.h"
#include "service_test.h"
#include "test_files.h"

namespace quillaby::test {
namespace {

namespace fs = std::filesystem;

// Worked examples. The first is RFC 5849 section 1.2's photo request, whose
// printed signature this reproduces; the second is section 3.4.1's request,
// whose printed base string this reproduces (its printed signature is that
// of the same string signed as GET). The others were computed for this
// table with Python's hmac module and checked with `openssl dgst -hmac`.
struct Vector {
  // Printed through SCOPED_TRACE, so a failed comparison says which row it came from.
  const char* name;
  const char* method;
  const char* url;
  // Decoded names and values, unsorted, with those of the address's query listed again beside the
  // protocol's own. Encoding happens twice on the way to base_string: in the second row "r b"
  // becomes r%20b and then r%2520b, and the b5 value "=%3D" becomes %3D%253D and then
  // %253D%25253D.
  OAuthParams params;
  const char* consumer_secret;
  // Empty while there is no token yet. Both secrets are percent-encoded before "&" joins them into
  // the HMAC key, so the third row's key is s3cret%20%26%20more& with nothing after the last "&".
  const char* token_secret;
  // Method, address and parameters joined by "&", each encoded as a whole. The parameters are
  // sorted by name and then by value, which puts a3 with "2 q" before a3 with "a". The address
  // loses its query, its host is in lower case, and a port that is the scheme's default (443 for
  // https, 80 for http) is left out.
  const char* base_string;
  // Base64 of the 20-byte digest, so 28 characters ending in "=". It is not percent-encoded here;
  // that is done only when it goes into an address.
  const char* signature;
};

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"RFC 5849 1.2, a protected resource",
       "GET",
       "http://photos.example.net/photos?file=vacation.jpg&size=original",
       {{"file", "vacation.jpg"},
        {"size", "original"},
        {"oauth_consumer_key", "dpf43f3p2l4k3l03"},
        {"oauth_token", "nnch734d00sl2jdk"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "137131202"},
        {"oauth_nonce", "chapoH"}},
       "kd94hf93k423kf44",
       "pfkkdhi9sl3r4s00",
       "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26oauth_consumer_key%"
       "3Ddpf43f3p2l4k3l03%26oauth_nonce%3DchapoH%26oauth_signature_method%3DHMAC-SHA1%26oauth_"
       "timestamp%3D137131202%26oauth_token%3Dnnch734d00sl2jdk%26size%3Doriginal",
       "MdpQcU8iPSUjWoN/UDMsK2sui9I="},
      {"RFC 5849 3.4.1: repeated names, empty values, encoded input",
       "POST",
       "http://example.com/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b",
       {{"b5", "=%3D"},
        {"a3", "a"},
        {"c@", ""},
        {"a2", "r b"},
        {"oauth_consumer_key", "9djdj82h48djs9d2"},
        {"oauth_token", "kkk9d7dh3k39sjv7"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "137131201"},
        {"oauth_nonce", "7d8f3e4a"},
        {"c2", ""},
        {"a3", "2 q"}},
       "j49sk3j29djd",
       "dh893hdasih9",
       "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%26b5%3D%"
       "253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_nonce%"
       "3D7d8f3e4a%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_"
       "token%3Dkkk9d7dh3k39sjv7",
       "r6/TJjbCOr97/+UU0NsvSne7s5g="},
      {"request token: no token, so the key ends in &",
       "GET",
       "https://WWW.Example.ORG:443/services/oauth/request_token",
       {{"oauth_callback", "oob"},
        {"oauth_consumer_key", "key1"},
        {"oauth_nonce", "n0nce"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "1700000000"},
        {"oauth_version", "1.0"}},
       "s3cret & more",
       "",
       "GET&https%3A%2F%2Fwww.example.org%2Fservices%2Foauth%2Frequest_token&oauth_callback%"
       "3Doob%26oauth_consumer_key%3Dkey1%26oauth_nonce%3Dn0nce%26oauth_signature_method%3DHMAC-"
       "SHA1%26oauth_timestamp%3D1700000000%26oauth_version%3D1.0",
       "UeLVTEDfaZeiHpH6lle3Tr/N+6E="},
      {"UTF-8 text, '+', ',' and secrets that need encoding",
       "GET",
       "http://api.example.org:80/services/rest/",
       {{"text", "猫 犬+鳥"},
        {"extras", "url_o,url_k"},
        {"method", "flickr.photos.search"},
        {"oauth_consumer_key", "k"},
        {"oauth_nonce", "abc/def=="},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "1"},
        {"oauth_token", "t-1"},
        {"oauth_version", "1.0"}},
       "c/s+1",
       "t s~2",
       "GET&http%3A%2F%2Fapi.example.org%2Fservices%2Frest%2F&extras%3Durl_o%252Curl_k%26method%"
       "3Dflickr.photos.search%26oauth_consumer_key%3Dk%26oauth_nonce%3Dabc%252Fdef%253D%253D%"
       "26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D1%26oauth_token%3Dt-1%26oauth_"
       "version%3D1.0%26text%3D%25E7%258C%25AB%2520%25E7%258A%25AC%252B%25E9%25B3%25A5",
       "qmy+9JqvvzffPc9UmyLZzG/+6xg="},
  };
  return v;
}

TEST(OAuthSigning, WorkedExamples) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    // The base string is compared before the signature so that a failure can be placed: a mismatch
    // in the first is a matter of sorting or encoding, one in the second alone is a matter of the
    // key or the digest.
    const std::string base = signature_base_string(v.method, v.url, v.params);
    EXPECT_EQ(base, v.base_string);
    EXPECT_EQ(oauth_signature(base, v.consumer_secret, v.token_secret), v.signature);
  }
}

TEST(OAuthSigning, QueryParametersAreReadAsTheServerReadsThem) {
  // "+" reads as a space, a name without "=" gets an empty value, "=e" keeps its empty name, and
  // the empty piece between two "&" gives no entry. Order is kept as well, since the lists are
  // compared element by element.
  EXPECT_EQ(query_params("a=1&b=x+y&c%40=%E7%8C%AB&d&=e&&f="),
            (OAuthParams{{"a", "1"}, {"b", "x y"}, {"c@", "猫"}, {"d", ""}, {"", "e"}, {"f", ""}}));
  // Only the scheme and host are lowered; the path keeps its capitals. Port 8080 is not the
  // default for http and so stays, while query and fragment go.
  EXPECT_EQ(base_string_uri("HTTP://Api.Example.COM:8080/Services/Rest/?x=1#y"),
            "http://api.example.com:8080/Services/Rest/");
  // An empty path is signed as "/".
  EXPECT_EQ(base_string_uri("https://example.com"), "https://example.com/");
  // The line end that closes a reply's body must not become part of the value.
  EXPECT_EQ(form_value("oauth_problem=token_rejected\r\n", "oauth_problem"), "token_rejected");
  EXPECT_EQ(form_value("user_nsid=199246608%40N02&username=a", "user_nsid"), "199246608@N02");
}

// The signer's whole address with a fixed nonce and time, computed for this
// test beside the vectors above.
TEST(OAuthSigning, SignedAddressAddsTheProtocolParametersToTheQuery) {
  // The nonce and the clock are passed in as functions, which makes the signature repeatable and
  // lets the whole address be compared as one string.
  const OAuthSigner signer([] { return std::string("0123456789abcdef"); },
                           [] { return 1765800000LL; });
  const std::string url =
      "http://127.0.0.1:8080/services/rest/?jsoncallback=foo&format=json&method=flickr.photos."
      "search&api_key=KEY&text=%E7%8C%AB&per_page=500&extras=url_o,url_k";
  // The address is kept byte for byte, including the bare comma in extras, and the protocol's
  // parameters follow it with the signature last. The signature's final "=" appears as %3D,
  // because here it is a query value.
  EXPECT_EQ(signer.sign_get(url, {"KEY", "consumer secret", "72157-tok", "token/secret"}),
            url +
                "&oauth_consumer_key=KEY&oauth_nonce=0123456789abcdef&oauth_signature_method="
                "HMAC-SHA1&oauth_timestamp=1765800000&oauth_version=1.0&oauth_token=72157-tok"
                "&oauth_signature=0p2eJzfUDcaeLsJc0hg4lf9eHyk%3D");
}

TEST(OAuthSigning, EveryRequestHasItsOwnNonceAndTheTimeOfSigning) {
  const OAuthSigner signer;
  std::set<std::string> nonces;
  for (int k = 0; k < 50; ++k) {
    // A signer built without arguments uses its own nonce source and clock, which are what this
    // test is about.
    const std::string signed_url = signer.sign_get("http://h/p?a=1", {"k", "s", "t", "u"});
    std::string nonce, stamp;
    for (const auto& [name, value] : query_params(signed_url.substr(signed_url.find('?') + 1))) {
      if (name == "oauth_nonce") nonce = value;
      if (name == "oauth_timestamp") stamp = value;
    }
    // Exactly 32 characters, all lower-case hexadecimal, so the nonce needs no encoding in an
    // address.
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert() reports false in second when the value was already in the set, which is how a
    // repeated nonce is noticed.
    EXPECT_TRUE(nonces.insert(nonce).second) << "nonce used twice: " << nonce;
    // A few seconds are allowed because the clock is read again here, after the signing.
    EXPECT_LE(std::llabs(std::stoll(stamp) - static_cast<long long>(std::time(nullptr))), 5);
  }
}

TEST(OAuthSigning, MaskHidesEverySecretPart) {
  EXPECT_EQ(redact("http://h/?a=1&oauth_token=T1&oauth_nonce=N&oauth_signature=S%3D "
                   "oauth_verifier=123-456-789"),
            "http://h/?a=1&oauth_token=****&oauth_nonce=****&oauth_signature=**** "
            "oauth_verifier=****");
}

// api_secret stands outside the ordered keys: absent, nothing changes; present
// anywhere in [config], even after a key whose absence ends the reading, it
// is read.
TEST(ApiSecretSetting, OptionalAndReadWhereverItStands) {
  RecordingGui gui;
  const std::string example = setting_example();
  // The example carries the key commented out and empty. This is an ASSERT because the replacement
  // below needs the line to be there: replace() throws when given npos.
  ASSERT_NE(example.find("\n#api_secret =\n"), std::string::npos);
  setting_from_file("/nonexistent/setting.ini", gui);
  read_settings_text(example, gui);
  // Covers both calls above: neither the file that does not exist nor the absent api_secret counts
  // as an error.
  EXPECT_EQ(gui.error_reports(), 0);
  EXPECT_EQ(settings().api_secret, "");
  EXPECT_EQ(settings().mes_clear, 0);
  EXPECT_EQ(settings()._radio_check, 1);  // the last keys were read

  std::string with_secret = example;
  // 13 is the length of "#api_secret =", so the line end after it stays and the new setting has a
  // line to itself.
  with_secret.replace(with_secret.find("#api_secret ="), 13, "api_secret = s3cret/1");
  // 14 counts the leading line break and "mes_clear = 0"; the break that follows is kept, so the
  // neighbouring lines stay apart.
  with_secret.replace(with_secret.find("\nmes_clear = 0"), 14, "");
  setting_from_file("/nonexistent/setting.ini", gui);
  read_settings_text(with_secret, gui);
  EXPECT_EQ(settings().api_secret, "s3cret/1");
  EXPECT_EQ(settings()._radio_check, 1);
  // The recorder was not cleared in between, so this is the total for both readings: none from the
  // first and one from the second.
  EXPECT_EQ(gui.error_reports(), 1);  // mes_clear is missing, as before
  setting_from_file("/nonexistent/setting.ini", gui);
}

// --- Against the fake service ----------------------------------------------------

class SignInTest : public ServiceTest {
 protected:
  // The key and secret are set after the base class's SetUp, so nothing it does to the settings
  // can replace them. They have to be the pair the fake knows, or its signature check refuses the
  // request.
  void SetUp() override {
    ServiceTest::SetUp();
    settings().api_st = FakeOAuth::consumer_key;
    settings().api_secret = FakeOAuth::consumer_secret;
  }

  // Every secret the sign-in hands out; none may appear where it is shown.
  static std::vector<std::string> secrets() {
    return {FakeOAuth::consumer_secret,
            FakeOAuth::request_secret,
            FakeOAuth::access_secret,
            FakeOAuth::access_token,
            encode_component(FakeOAuth::access_secret),
            encode_component(FakeOAuth::consumer_secret)};
  }
  void expect_no_secret_in(const std::string& text) {
    for (const std::string& secret : secrets())
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " shown in: " << text;
    EXPECT_EQ(text.find("oauth_signature="), std::string::npos) << text;
  }
  // The same, where a masked parameter may still be named.
  void expect_no_secret_in_values(const std::string& text) {
    for (const std::string& secret : secrets())
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " shown in: " << text;
  }
};

TEST_F(SignInTest, OutOfBandExchangeGivesTheAccount) {
  // The order is fixed: the request token comes first, the user approves it at the authorize
  // address and receives a code, and the code is exchanged together with that same token and its
  // secret.
  const RequestToken request = get_request_token();
  EXPECT_EQ(request.token, FakeOAuth::request_token);
  EXPECT_EQ(authorize_address(request), service.base() + "/services/oauth/authorize?oauth_token=" +
                                            FakeOAuth::request_token + "&perms=read");
  // The blanks and the line break around the code stand for what a paste brings along; they must
  // be trimmed, because the code is compared by the service.
  const Session s = get_access_token(request, "  123-456-789 \n");
  EXPECT_EQ(s.token, FakeOAuth::access_token);
  EXPECT_EQ(s.token_secret, FakeOAuth::access_secret);
  EXPECT_EQ(s.nsid, "12345678@N00");
  EXPECT_EQ(s.username, FakeOAuth::username);
  EXPECT_EQ(s.fullname, FakeOAuth::fullname);
  // The signature travels in the query of each recorded request, where the fake can read it.
  for (const std::string& t : service.targets())
    EXPECT_NE(t.find("oauth_signature="), std::string::npos) << t;
}

TEST_F(SignInTest, RefusalsNameTheProblemOnOneLineWithoutSecrets) {
  const RequestToken request = get_request_token();
  struct Case {
    const char* name;
    std::function<void()> step;
    const char* problem;
  };
  // Each case is a step run later by the loop, so the captured request token and settings are used
  // as they stand at that moment.
  const Case cases[] = {
      {"a wrong code", [&] { get_access_token(request, "987-654-321"); }, "verifier_invalid"},
      {"a wrong consumer secret",
       [&] {
         settings().api_secret = "not the secret";
         get_request_token();
       },
       "signature_invalid"},
      {"an unknown request token",
       [&] {
         // The secret is the right one and only the token is unknown, which keeps this refusal
         // apart from signature_invalid.
         get_access_token({"other-token", FakeOAuth::request_secret}, "123-456-789");
       },
       "token_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case overwrites the secret. Without putting it back, the third would be signed
    // with the wrong one and could be refused for its signature instead of its token.
    settings().api_secret = FakeOAuth::consumer_secret;
    try {
      c.step();
      // Reached only when the step returns normally. An exception of another type is not caught
      // below and fails the test by itself.
      ADD_FAILURE() << "no failure";
    } catch (const OAuthProblem& e) {
      // problem() is the bare word, while what() must hold it as oauth_problem=word within a
      // single line.
      EXPECT_EQ(e.problem(), c.problem);
      const std::string what = e.what();
      EXPECT_NE(what.find(std::string("oauth_problem=") + c.problem), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      expect_no_secret_in(what);
    }
  }
}

TEST_F(SignInTest, WithoutTheSecretNothingIsAsked) {
  settings().api_secret.clear();
  EXPECT_THROW(get_request_token(), Error);
  // The missing secret is noticed before any request goes out, so the fake has recorded nothing.
  EXPECT_TRUE(service.targets().empty());
}

// Signed in, a search sees the private photos; every API request carries a
// valid signature (the fake checks each) and the log shows none of it.
TEST_F(SignInTest, SignedSearchSeesPrivatePhotosAndShowsNoSecret) {
  service.require_signatures(true);
  service.add_image("/img/1_o.jpg", 5000);
  service.add_image("/img/2_o.jpg", 5000);
  settings().max_size = 1;
  const auto photo = [&](const char* id) {
    return fake_photo(id, {{"url_o", service.url(std::string("/img/") + id + "_o.jpg")}});
  };
  service.set_page(1, FakePage{1, {photo("1")}});
  // Photo 2 is listed only in the answer to a signed search, so its file on disk shows that the
  // second run was really signed in.
  service.set_signed_page(1, FakePage{2, {photo("1"), photo("2")}});

  // Not signed in: the fake refuses, and the fetch's report names the problem
  // (the empty answer's own reports follow it).
  flicker_main_loop("cat", "cat", gui);
  // An ASSERT, since element 0 is read next.
  ASSERT_GE(gui.error_texts().size(), 1u);
  EXPECT_NE(gui.error_texts()[0].find("oauth_problem=signature_invalid"), std::string::npos)
      << gui.error_texts()[0];
  // Even the public photo is missing, because the refused search gave no list to download from.
  EXPECT_FALSE(fs::exists(path_of("1_o.jpg")));

  // Drops the reports of the refused run, which would otherwise be counted in the zero expected
  // below.
  gui.clear();
  sign_in_to_fake();
  flicker_main_loop("cat", "cat", gui);
  EXPECT_EQ(gui.error_reports(), 0);
  EXPECT_TRUE(fs::exists(path_of("1_o.jpg")));
  EXPECT_TRUE(fs::exists(path_of("2_o.jpg")));
  for (const std::string& line : gui.lines()) expect_no_secret_in(line);
}

// An answer that is not JSON is quoted in the report; a proxy's error page
// that echoes the signed request must not carry its secrets into the log.
TEST_F(SignInTest, AnUnreadableAnswerIsQuotedWithItsSecretsMasked) {
  service.require_signatures(true);
  FakeFile echo;
  echo.content_type = "text/html";
  echo.body = std::string("<html>Bad gateway: GET /services/rest/?method=flickr.photos.search") +
              "&api_key=" + FakeOAuth::consumer_key + "&oauth_token=" + FakeOAuth::access_token +
              "&oauth_nonce=0123abcd&oauth_signature=SIGNATUREVALUE%3D</html>";
  service.script_page(1, {echo});
  sign_in_to_fake();
  flicker_main_loop("cat", "cat", gui);
  std::string reported;
  for (const std::string& text : gui.error_texts())
    if (text.find("not JSON") != std::string::npos) reported = text;
  ASSERT_FALSE(reported.empty());
  EXPECT_NE(reported.find("Bad gateway"), std::string::npos) << reported;
  EXPECT_NE(reported.find("&oauth_token=****&oauth_nonce=****&oauth_signature=****"),
            std::string::npos)
      << reported;
  for (const std::string& line : gui.lines()) {
    expect_no_secret_in_values(line);
    EXPECT_EQ(line.find("SIGNATUREVALUE"), std::string::npos) << line;
    EXPECT_EQ(line.find("api_key=" + std::string(FakeOAuth::consumer_key)), std::string::npos)
        << line;
  }
}

// A retry is a new request: a new nonce and signature (the fake refuses a
// nonce it has seen), and the retry line shows no signature.
TEST_F(SignInTest, EachAttemptIsSignedAfresh) {
  settings().retries = 2;
  service.require_signatures(true);
  FakeFile busy;
  busy.status = 503;
  busy.body = "busy";
  // The two 503 answers are used up first and the ordinary page serves the third request. With
  // retries at 2 that makes 1 + 2 = 3 requests, and the run ends without an error.
  service.script_page(1, {busy, busy});
  service.set_page(1, FakePage{0, {}});
  sign_in_to_fake();
  flicker_main_loop("cat", "cat", gui);
  EXPECT_EQ(gui.error_reports(), 0);
  const auto targets = service.search_targets();
  ASSERT_EQ(targets.size(), 3u);
  std::set<std::string> nonces;
  for (const std::string& t : targets)
    nonces.insert(form_value(t.substr(t.find('?') + 1), "oauth_nonce"));
  // Equal nonces would collapse in the set, so three entries for three requests mean that no
  // attempt reused one.
  EXPECT_EQ(nonces.size(), 3u);
  for (const std::string& line : gui.lines()) expect_no_secret_in(line);
}

// The service stops accepting the token, in either of its ways: the run ends
// with the line saying so, the queued request is not searched, and nothing
// is left half-saved.
TEST_F(SignInTest, RevokedTokenEndsTheRun) {
  for (const Revocation how : {Revocation::token_rejected, Revocation::code_98}) {
    SCOPED_TRACE(how == Revocation::token_rejected ? "401 token_rejected" : "code 98");
    gui.clear();
    service.reset();
    service.add_image("/img/1_o.jpg", 5000);
    settings().max_size = 1;
    service.set_page(
        1, FakePage{600, std::vector<nlohmann::json>(
                             20, fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")}}))});
    // The first page is answered; the token is revoked before the second.
    service.on_search([&](long long page) {
      if (page == 1) service.revoke_token(how);
    });
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    const NoSessionBus no_bus(dir);
    store_token(fake_session());
    {
      std::lock_guard<std::mutex> hold(run_state().lock);
      run_state().queue_lists.push_back("dog");
    }
    main_sub("cat", "cat", gui);
    forget_token();
    fs::current_path(old);

    const auto lines = gui.lines();
    EXPECT_TRUE(gui.has_line(kSignInInvalid));
    EXPECT_TRUE(gui.has_line("fake_user としてサインインしています。"));
    EXPECT_EQ(lines.back(), "終わりました。");
    EXPECT_FALSE(gui.has_line("1個目のキューを処理します。。"));
    EXPECT_EQ(service.pages_requested(), (std::vector<long long>{1, 2}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"1_o.jpg"});
    set_run_stop(std::stop_source{});
  }
}

// --- The token file --------------------------------------------------------------

// A working folder of its own, with no session bus to ask, so the token goes
// to the file.
class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    no_bus_.emplace(dir_);
    // With no bits masked, the mode seen later is the one the creating call asked for. A umask of
    // 077 would turn a requested 0666 into 0600 and hide the difference.
    old_umask_ = ::umask(0);  // the widest a creator could be given
  }
  // Undoes SetUp and also clears the secret and the session, which are shared by the whole
  // process. The current folder is changed back before the test's own folder is deleted.
  void TearDown() override {
    ::umask(old_umask_);
    settings().api_secret.clear();
    no_bus_.reset();
    set_current_session(std::nullopt);
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  // The process id keeps test programs running at the same time out of each other's folders.
  const fs::path dir_ = fs::temp_directory_path() / ("qb-token-" + std::to_string(::getpid()));
  // Taken when the fixture is constructed, which is before SetUp changes the folder.
  const fs::path old_ = fs::current_path();
  // Optional so that it can be created in SetUp, once the folder exists, and destroyed in TearDown
  // before the folder goes.
  std::optional<NoSessionBus> no_bus_;
  mode_t old_umask_ = 0;
};

TEST_F(TokenFileTest, OwnerOnlyFromItsCreationAndForgotten) {
  // Any change of a file's mode after its creation shows as IN_ATTRIB.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch has to be in place before the first store; the events then wait in the kernel until
  // they are read below.
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_ATTRIB | IN_CREATE), 0);

  EXPECT_FALSE(load_token());
  Session first = fake_session();
  EXPECT_EQ(store_token(first), TokenPlace::file);
  Session second = first;
  second.token = "72157000000000002-second";
  // An empty field must survive the round trip and must also replace the name stored the first
  // time.
  second.fullname = "";
  EXPECT_EQ(store_token(second), TokenPlace::file);

  int created = 0;
  alignas(inotify_event) char buf[4096];
  // The descriptor is non-blocking, so once the queue is drained read() returns -1 and the loop
  // ends instead of waiting.
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      EXPECT_FALSE(e->mask & IN_ATTRIB) << "mode or owner changed after creation: " << e->name;
      if (e->mask & IN_CREATE) ++created;
      // Records vary in length: a fixed header is followed by len bytes of padded name, so the
      // step to the next one must add both.
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  // One new file for each store. Moving a finished file into place is reported as a move and not
  // as a creation, whereas rewriting the existing file would leave the count at 1.
  EXPECT_EQ(created, 2);

  struct stat st {};
  // lstat() describes the entry itself, so a link would show up as a link and fail the next check.
  ASSERT_EQ(::lstat(kTokenFile, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "a temporary was left beside the token";

  const auto loaded = load_token();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, second.token);
  EXPECT_EQ(loaded->token_secret, second.token_secret);
  EXPECT_EQ(loaded->nsid, second.nsid);
  EXPECT_EQ(loaded->username, second.username);
  EXPECT_EQ(loaded->fullname, "");

  // Without the key's secret a run stays public; with it, it is signed in.
  RecordingGui gui;
  // The token file is present at this point, so it is the missing secret alone that keeps the
  // session from being loaded.
  settings().api_secret.clear();
  load_session_for_run(gui);
  EXPECT_TRUE(gui.lines().empty());
  EXPECT_FALSE(current_session());
  settings().api_secret = FakeOAuth::consumer_secret;
  load_session_for_run(gui);
  EXPECT_EQ(gui.lines(), std::vector<std::string>{"fake_user としてサインインしています。"});
  ASSERT_TRUE(current_session());
  EXPECT_EQ(current_session()->token, second.token);

  // The result tells whether there was a token to remove: true the first time, false when called
  // again.
  EXPECT_TRUE(forget_token());
  EXPECT_FALSE(fs::exists(kTokenFile));
  EXPECT_FALSE(forget_token());
  gui.clear();
  load_session_for_run(gui);
  EXPECT_TRUE(gui.lines().empty());
  // The secret is still set and a session had been loaded above, so forgetting must reach the
  // session in memory as well as the file.
  EXPECT_FALSE(current_session());
}

TEST_F(TokenFileTest, ItsRenameLastsAndAWriteOfNothingEndsTheStore) {
  const Session first = fake_session();
  {
    FileCallsRecorder recorder;
    EXPECT_EQ(store_token(first), TokenPlace::file);
    EXPECT_EQ(recorder.folder_synced_after_rename(kTokenFile), "");
  }
  Session second = first;
  second.token = "72157000000000002-second";
  FileCallsRecorder recorder;
  recorder.make_writes_return(0);
  EXPECT_THROW(store_token(second), FileError);
  EXPECT_EQ(recorder.writes(), 1) << "a write of nothing is not tried again";
  const auto kept = load_token();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, first.token);
  EXPECT_EQ(test::names_in(dir_), std::vector<std::string>{kTokenFile});
}

TEST_F(TokenFileTest, ALinkInItsPlaceIsNeitherFollowedNorRead) {
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // link is made.
  std::ofstream(dir_ / "elsewhere") << "{}";
  fs::create_symlink(dir_ / "elsewhere", kTokenFile);
  // A link is an error, unlike a missing file, for which load_token() returns an empty result.
  EXPECT_THROW(load_token(), Error);
  EXPECT_EQ(store_token(fake_session()), TokenPlace::file);
  // Storing replaces the link itself with a regular file; the unchanged "{}" below shows that
  // nothing was written through it.
  EXPECT_FALSE(fs::is_symlink(kTokenFile));
  std::ifstream elsewhere(dir_ / "elsewhere");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(elsewhere), {}), "{}");
}

// The token file is used only when it is a regular file of this user that
// no one else may read or write; anything else is refused with one report
// naming it, the run stays signed out, and the file is left as it is.
TEST_F(TokenFileTest, AFileOthersCouldPlantOrReadIsRefused) {
  settings().api_secret = FakeOAuth::consumer_secret;
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  const std::string kept = R"({"oauth_token":"t","oauth_token_secret":"s","username":"u"})";
  const auto file_of_mode = [&](mode_t mode) {
    return [&kept, mode] {
      std::ofstream(kTokenFile) << kept;
      ASSERT_EQ(::chmod(kTokenFile, mode), 0);
    };
  };
  std::vector<Case> cases = {
      {"a FIFO", [] { ASSERT_EQ(::mkfifo(kTokenFile, 0600), 0); }, "通常のファイルではない"},
      {"readable by the group", file_of_mode(0640), "(mode 0640)"},
      {"writable by others", file_of_mode(0602), "(mode 0602)"},
      {"readable by all", file_of_mode(0644), "(mode 0644)"},
  };
  // Only root can give a file to another user (nobody) to see it refused.
  if (::geteuid() == 0) {
    cases.push_back({"owned by nobody",
                     [&] {
                       file_of_mode(0600)();
                       ASSERT_EQ(::chown(kTokenFile, 65534, 65534), 0);
                     },
                     "(uid 65534)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(kTokenFile);
    c.make();
    // Before the open was made not to wait, reading a FIFO waited for a
    // writer for ever: a writer comes (once, and within a bounded number of
    // tries) only to a reader that waits, so the test ends either way.
    std::atomic<bool> done{false};
    std::thread writer([&done] {
      for (int tries = 0; tries < 500 && !done; ++tries) {
        const int fd = ::open(kTokenFile, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    RecordingGui gui;
    load_session_for_run(gui);
    done = true;
    writer.join();
    EXPECT_FALSE(current_session());
    EXPECT_EQ(gui.error_reports(), 1);
    const std::string text = gui.error_texts().empty() ? "" : gui.error_texts()[0];
    EXPECT_NE(text.find(kTokenFile), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(fs::symlink_status(kTokenFile))) << "the refused file was removed";
  }
}

// Whether the process may still dump core after `work`, run in a child whose
// dumps are first turned back on.
bool dumpable_after(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    try {
      work();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1 ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "the work failed";
  return WEXITSTATUS(status) == 1;
}

// A core dump would hold api_secret, the token and its secret in the clear:
// from the moment one of them is read, the process dumps no core.
TEST_F(TokenFileTest, NoCoreDumpOnceASecretIsInMemory) {
  ASSERT_EQ(store_token(fake_session()), TokenPlace::file);
  RecordingGui gui;
  struct Case {
    const char* what;
    std::function<void()> work;
    bool dumpable;
  } cases[] = {
      {"settings without a secret", [&] { read_settings_text("[config]\napi = K\n", gui); }, true},
      {"settings holding api_secret",
       [&] { read_settings_text("[config]\napi_secret = S\n", gui); }, false},
      {"the token read from its file", [] { (void)load_token(); }, false},
      {"the token kept", [] { store_token(fake_session()); }, false},
      {"a session of the sign-in", [] { set_current_session(fake_session()); }, false},
      {"--set api_secret",
       [] {
         SettingsFile file = SettingsFile::from_text("setting.ini", "[config]\n");
         file.set("api_secret=S");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dumpable_after(c.work), c.dumpable);
  }
}

}  // namespace
}  // namespace quillaby::test
