#pragma once
// The exceptions our helpers throw. Each message names the failing address,
// path or statement; the catch sites report them through Gui::error_mes.
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillaby {

// The system's words for an errno value, for a message.
inline std::string errno_text(int err) { return std::strerror(err); }

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a failed transfer ran into, as far as the retry policy (net/retry.h)
// needs to tell passing faults from lasting ones.
enum class TransferFault {
  other,         // anything not listed below: never retried
  connect,       // the connection could not be made (refused, unreachable, no name)
  reset,         // the connection broke before the answer was complete
  timeout,       // the connection or the data took too long
  cut_off,       // the body ended before its announced length
  status,        // the final answer's HTTP status was not 2xx
  service_busy,  // the service answered "stat":"fail" with code 105
};

// A transfer or a web-service answer failed (connection, time-out, status).
// `reason` is the failure without the address, for a log line that shows the
// address itself; `retry_after` is the answer's Retry-After header, if any.
class HttpError : public Error {
 public:
  using Error::Error;
  HttpError(const std::string& what, TransferFault fault, std::string reason, long status = 0,
            std::string retry_after = "")
      : Error(what),
        fault_(fault),
        reason_(std::move(reason)),
        status_(status),
        retry_after_(std::move(retry_after)) {}

  TransferFault fault() const { return fault_; }
  const std::string& reason() const { return reason_; }
  long status() const { return status_; }
  const std::string& retry_after() const { return retry_after_; }
  // The start of an error answer's body, where a service may name its
  // reason (http_get_text keeps it; "" otherwise).
  const std::string& body() const { return body_; }
  HttpError with_body(std::string body) const {
    HttpError e = *this;
    e.body_ = std::move(body);
    return e;
  }
  // The same failure told with another message (e.g. a secret masked).
  HttpError retold(const std::string& what) const {
    return HttpError(what, fault_, reason_, status_, retry_after_).with_body(body_);
  }

 private:
  TransferFault fault_ = TransferFault::other;
  std::string reason_;
  long status_ = 0;
  std::string retry_after_;
  std::string body_;
};

// A file or folder could not be read, written, created or removed.
class FileError : public Error {
 public:
  using Error::Error;
};

// Text from outside (a service answer, a date, a setting) was malformed.
class ParseError : public Error {
 public:
  using Error::Error;
};

// The duplicate store failed (open, statement, missing table).
class DbError : public Error {
 public:
  using Error::Error;
};

// An outside program could not be started.
class ProcessError : public Error {
 public:
  using Error::Error;
};

}  // namespace quillaby
