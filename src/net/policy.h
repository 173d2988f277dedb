#pragma once
// What a caller allows its transfers: time-outs, size limits and the retry
// policy. net/ never reads the settings or the run's state; the caller
// builds this from the settings and hands it over with the run's stop token.
#include <cstdint>
#include <memory>

#include "net/destinations.h"
#include "net/http.h"
#include "net/retry.h"

namespace quillaby {

struct Settings;

// `keep_free`: bytes of free space a body streamed to disk must leave on
// its disk. `destinations`: where the transfers may go; none lets them go to
// any http or https address.
struct NetPolicy {
  Timeouts timeouts;
  SizeLimits limits;
  RetryPolicy retry;
  std::uint64_t keep_free = 0;
  std::shared_ptr<const Destinations> destinations;
};

// The policy `s` asks for ([advanced] retries, retry_wait, the size caps,
// the free space kept, and the bases whose hosts the transfers may go to),
// with the time-outs in force now and no limit above those set with
// set_transfer_limits.
NetPolicy net_policy(const Settings& s);

}  // namespace quillaby
