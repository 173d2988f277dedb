// Driver for bench/dupstore_bench.sh.
//   dupstore_bench hash FILE         prints md5_of_file's digest of FILE
//   dupstore_bench lookup DIR ROWS N builds a store of ROWS digests in DIR and
//                                    prints the median time of one duplicate
//                                    check (absent digest, then present one),
//                                    with the shipped index and without it
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/gui.h"
#include "core/md5.h"
#include "dupstore/handles.h"
#include "dupstore/store.h"

namespace {

using quillaby::Gui;
using quillaby::Mode;
namespace fs = std::filesystem;

// Counts the lines the store would log; a check that reports an error
// invalidates the figures.
class CountingGui : public Gui {
 public:
  void mes(const std::string& text, int) override {
    ++lines;
    last = text;
  }
  Mode mode() const override { return Mode::user; }
  int lines = 0;
  std::string last;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::cerr << sql << ": " << (err ? err : "") << "\n";
    std::exit(1);
  }
}

std::string hex_digest(std::mt19937_64& gen) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int half = 0; half < 2; ++half) {
    auto v = gen();
    for (int i = 0; i < 16; ++i, v >>= 4) out[half * 16 + i] = kHex[v & 0xf];
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Medians {
  double absent_ms, present_ms;
};

// One check of an absent digest (looked up, then stored) and one of a present
// digest (looked up; the path names no file, so nothing is deleted), n times.
Medians time_checks(const std::vector<std::string>& present, std::mt19937_64& gen, int n,
                    const fs::path& dir) {
  CountingGui gui;
  const std::string no_file = (dir / "no_such_file.jpg").string();
  std::vector<double> absent, found;
  // Known digests drawn from the whole table, so a scan without the index
  // meets them anywhere, not only near the start.
  std::uniform_int_distribution<std::size_t> pick(0, present.size() - 1);
  for (int i = 0; i < n; ++i) {
    const auto fresh = hex_digest(gen);
    auto t0 = std::chrono::steady_clock::now();
    quillaby::sqlite_hash_add(fresh, no_file, gui);
    auto t1 = std::chrono::steady_clock::now();
    quillaby::sqlite_hash_add(present[pick(gen)], no_file, gui);
    auto t2 = std::chrono::steady_clock::now();
    absent.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    found.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  if (gui.lines) {
    std::cerr << "the store logged " << gui.lines << " lines; last: " << gui.last << "\n";
    std::exit(1);
  }
  return {median(absent), median(found)};
}

int lookup(const fs::path& dir, long rows, int n) {
  const auto path = dir / "hash.db";
  fs::remove(path);
  std::mt19937_64 gen(12345);
  std::vector<std::string> present;
  {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    quillaby::SqliteDb db(raw);
    exec(db.get(), "CREATE TABLE table1(hash TEXT);");
    exec(db.get(), "BEGIN;");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.get(), "INSERT INTO table1 VALUES (?);", -1, &s, nullptr);
    quillaby::SqliteStatement insert(s);
    for (long i = 0; i < rows; ++i) {
      const auto d = hex_digest(gen);
      if (i % (rows / 1000 + 1) == 0) present.push_back(d);
      sqlite3_bind_text(insert.get(), 1, d.data(), 32, SQLITE_TRANSIENT);
      if (sqlite3_step(insert.get()) != SQLITE_DONE) return 1;
      sqlite3_reset(insert.get());
    }
    exec(db.get(), "COMMIT;");
  }
  quillaby::store_options().path = path.string();

  const auto plain = time_checks(present, gen, std::max(5, n / 20), dir);
  {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    quillaby::SqliteDb db(raw);
    exec(db.get(), "CREATE INDEX table1_hash ON table1(hash);");
  }
  const auto indexed = time_checks(present, gen, n, dir);

  std::printf("store_rows %ld\n", rows);
  std::printf("indexed_absent_ms %.4f\nindexed_present_ms %.4f\n", indexed.absent_ms,
              indexed.present_ms);
  std::printf("plain_absent_ms %.4f\nplain_present_ms %.4f\n", plain.absent_ms, plain.present_ms);
  fs::remove(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "hash" && argc == 3) {
    try {
      std::printf("%s\n", quillaby::md5_of_file(argv[2]).c_str());
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (what == "lookup" && argc == 5) return lookup(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: dupstore_bench hash FILE | lookup DIR ROWS N\n");
  return 2;
}
