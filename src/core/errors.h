#pragma once
// The exceptions our helpers throw. Each message names the failing address,
// path or statement; the catch sites report them through Gui::error_mes.
#include <stdexcept>
#include <string>

namespace quillaby {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A transfer or a web-service answer failed (connection, time-out, status).
class HttpError : public Error {
 public:
  using Error::Error;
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
