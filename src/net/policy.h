#pragma once
// What a caller allows its transfers: time-outs, size limits and the retry
// policy. net/ never reads the settings or the run's state; the caller
// builds this from the settings and hands it over with the run's stop token.
#include "net/http.h"
#include "net/retry.h"

namespace quillaby {

struct Settings;

struct NetPolicy {
  Timeouts timeouts;
  SizeLimits limits;
  RetryPolicy retry;
};

// The policy `s` asks for ([advanced] retries, retry_wait), with the
// time-outs and limits in force now (no setting names them).
NetPolicy net_policy(const Settings& s);

}  // namespace quillaby
