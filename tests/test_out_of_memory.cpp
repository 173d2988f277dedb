// Running out of memory while a text answer arrives: the failure reaches the
// caller as an exception, never through libcurl's C code (which cannot pass
// one on, so the process would end). This program replaces the global
// operator new so a test can make large allocations on its own thread fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "local_server.h"
#include "net/http.h"

namespace {

thread_local bool fail_large_allocations = false;
constexpr std::size_t kLarge = std::size_t{1} << 20;

}  // namespace

void* operator new(std::size_t n) {
  if (fail_large_allocations && n >= kLarge) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

}  // namespace
}  // namespace quillaby
