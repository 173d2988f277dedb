// Running out of memory while a text answer arrives: the failure reaches the
// caller as an exception, never through libcurl's C code (which cannot pass
// one on, so the process would end). This program replaces the global
// operator new so a test can make large allocations on its own thread fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "core/errors.h"
#include "local_server.h"
#include "net/http.h"
#include "search/request.h"

namespace {

thread_local bool fail_large_allocations = false;
constexpr std::size_t kLarge = std::size_t{1} << 20;
// As under a memory limit, what failed once leaves little room after: from
// then on, allocations of a sixteenth of kLarge fail too.
thread_local bool stays_exhausted = false;
thread_local bool exhausted = false;

}  // namespace

void* operator new(std::size_t n) {
  if (fail_large_allocations && (n >= kLarge || (exhausted && n >= kLarge / 16))) {
    exhausted = stays_exhausted;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The compiler sees the library's own new inlined beside this delete and
// cannot know that the new above is the one in force, which takes malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quillaby {
namespace {

TEST(OutOfMemory, TextAnswerThatCannotBeHeldThrowsToTheCaller) {
  test::LocalServer server;
  const std::string body(4 * kLarge, 'x');
  server.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  ASSERT_TRUE(server.start());

  fail_large_allocations = true;
  EXPECT_THROW(http_get_text(server.base() + "/big"), std::bad_alloc);
  fail_large_allocations = false;
  // The thread's transfer handle is still good for the next answer.
  EXPECT_EQ(http_get_text(server.base() + "/big").size(), body.size());
}

TEST(OutOfMemory, PageAnswerThatCannotBeHeldNeverEndsTheProcess) {
  // 300,000 empty entries in under 1 MiB of text: held as a document they
  // need allocations of megabytes, and so does taking the document apart,
  // which a destructor cannot report. Refused while read, the page never
  // grows that far.
  std::string body = "foo({\"photos\":{\"total\":300000,\"photo\":[";
  for (int k = 0; k < 300000; ++k) body += k == 0 ? "{}" : ",{}";
  body += "]},\"stat\":\"ok\"})";
  ASSERT_LT(body.size(), kLarge);

  fail_large_allocations = stays_exhausted = true;
  EXPECT_THROW(parse_page_answer(body, kPhotosKey), ParseError);
  fail_large_allocations = stays_exhausted = exhausted = false;
}

}  // namespace
}  // namespace quillaby
