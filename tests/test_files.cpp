// Files on disk: the descriptor's owner, writing a whole buffer, creating
// without clobbering, replacing a file durably, and temporary names.
#include "test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/temp_files.h"
#include "download/links.h"
#include "file_calls_recorder.h"
#include "net/part_file.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using test::FileCallsRecorder;
using test::names_in;
using test::read_all;

// Gives each test a new folder and a fixed umask of 022, so the expected permissions do not depend
// on who runs the tests. For example, 0666 less 022 is 0644.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to the literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/quillaby-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

// The mask keeps the permission bits and drops the file type. A file that cannot be examined gives
// 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Asking for the flags changes nothing and fails on a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A copy would leave two owners that each close the same number, and the second close could hit a
// file opened in between.
static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);

TEST_F(FilesTest, TheOwnerClosesItsDescriptorOnceWhereverItWasMoved) {
  const int raw = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // Ownership passes by move construction and then by move assignment. At the end of the block
    // all three are destroyed, but only the third still holds the descriptor.
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  // Checked before the next open, which may be given the same number again.
  EXPECT_FALSE(is_open(raw));

  UniqueFd closed(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int held = closed.get();
  EXPECT_EQ(closed.close(), 0);
  EXPECT_FALSE(closed);
  EXPECT_FALSE(is_open(held));
}

// A writer that takes at most a few bytes a call, and is interrupted every
// other call: what lands must still be the whole buffer, in order.
int calls_so_far = 0;
ssize_t halting_write(int fd, const void* data, std::size_t size) {
  // The count goes up first, so calls 1, 3 and 5 write and calls 2 and 4 are interrupted.
  if (++calls_so_far % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, std::min<std::size_t>(size, 3));
}

TEST_F(FilesTest, WriteAllGoesOnThroughShortAndInterruptedWrites) {
  const std::string target = path("whole");
  UniqueFd fd = create_new_file(target, 0644);
  ASSERT_TRUE(fd);
  // The table of calls is shared by the process. It is saved whole and put back before the checks,
  // so that only write_all meets the halting writer.
  const FileCalls saved = file_calls();
  file_calls().write = halting_write;
  calls_so_far = 0;
  const std::string text = "a body longer than three bytes, in pieces";
  write_all(fd.get(), text, target);
  file_calls() = saved;
  EXPECT_EQ(read_all(target), text);
  // The text has 41 bytes, which at three a call needs 14 writes, with an interruption between
  // each two. The check asks only for more than 41 / 3 = 13 calls, enough to show that the halting
  // writer was used.
  EXPECT_GT(calls_so_far, static_cast<int>(text.size() / 3));
}

TEST_F(FilesTest, AWriteThatFailsOrWritesNothingIsAnErrorNamingThePath) {
  // A write that returns 0 sets no errno, so it is reported as an input/output error. Trying again
  // in that case could go on for ever.
  struct Case {
    const char* name;
    ssize_t result;
    int err;
    const char* reason;
  } cases[] = {
      {"nothing written", 0, 0, "Input/output error"},
      {"disk full", -1, ENOSPC, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = path(c.name);
    UniqueFd fd = create_new_file(target, 0644);
    ASSERT_TRUE(fd);
    FileCallsRecorder recorder;
    recorder.make_writes_return(c.result, c.err);
    try {
      write_all(fd.get(), "some bytes", target);
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), target + ": cannot be written: " + c.reason);
    }
    // Only an interruption is worth another try; a full disk or an empty write ends the work at
    // the first call.
    EXPECT_EQ(recorder.writes(), 1) << "a failed write is not tried again";
  }
}

TEST_F(FilesTest, CreatingNeverOpensWhatIsThere) {
  std::ofstream(path("taken")) << "kept";
  // The link points to a file that does not exist. Opening through it would create that file, so
  // the last check of the four looks for it.
  fs::create_symlink(path("elsewhere"), path("link"));
  EXPECT_FALSE(create_new_file(path("taken"), 0644));
  EXPECT_FALSE(create_new_file(path("link"), 0644));
  EXPECT_EQ(read_all(path("taken")), "kept");
  EXPECT_FALSE(fs::exists(path("elsewhere")));

  UniqueFd made = create_new_file(path("new"), 0640);
  EXPECT_TRUE(made);
  EXPECT_EQ(mode_of(path("new")), 0640u);
  // A name already taken gives an empty descriptor, which a caller can answer with another name.
  // Any other failure, such as a missing folder, is thrown with the path and the reason.
  try {
    create_new_file(path("no-folder/new"), 0644);
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              path("no-folder/new") + ": cannot be created: No such file or directory");
  }
}

TEST_F(FilesTest, ReplacingFlushesTheFileThenRenamesThenFlushesTheFolder) {
  const std::string target = path("album.json");
  std::ofstream(target) << "old";
  FileCallsRecorder recorder;
  // The order matters: the bytes must be on disk before the rename, or a crash could leave the new
  // name on an incomplete file, and the folder's flush makes the rename itself last.
  replace_file(target, "new text", 0644);
  EXPECT_EQ(read_all(target), "new text");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"album.json"});

  // The file's flush, the rename and the folder's flush, in that order.
  ASSERT_EQ(recorder.calls().size(), 4u);
  // "new text" is 8 bytes, written in one call.
  EXPECT_EQ(recorder.calls()[0], "write 8");
  // The rest of the temporary's name varies, so only its beginning is compared; rfind with
  // position 0 matches at the start alone.
  EXPECT_EQ(recorder.calls()[1].rfind("fsync file " + dir_.string() + "/.quillaby-", 0), 0u)
      << recorder.calls()[1];
  EXPECT_EQ(recorder.calls()[2].rfind("rename " + dir_.string() + "/.quillaby-", 0), 0u)
      << recorder.calls()[2];
  EXPECT_EQ(recorder.folder_synced_after_rename(target), "");
}

TEST_F(FilesTest, ReplacingSetsOrKeepsThePermissions) {
  const std::string target = path("file");
  replace_file(target, "first", 0600);
  EXPECT_EQ(mode_of(target), 0600u);
  replace_file(target, "second", 0644);
  EXPECT_EQ(mode_of(target), 0644u) << "a replaced file has the permissions asked for";
  ::chmod(target.c_str(), 0640);
  // The mode asked for, 0666, is passed over for the 0640 the file already has.
  replace_file(target, "third", 0666, ExistingMode::keep);
  EXPECT_EQ(mode_of(target), 0640u) << "the old file's permissions are kept";
  EXPECT_EQ(read_all(target), "third");
  // With no old file to take the permissions from, the requested mode applies: 0666 less 022 is
  // 0644.
  replace_file(path("fresh"), "x", 0666, ExistingMode::keep);
  EXPECT_EQ(mode_of(path("fresh")), 0644u) << "a new file has the permissions less the umask";
}

TEST_F(FilesTest, AFailedReplacementNamesThePathAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    ssize_t write_result;
    int err;
    const char* message;
  } cases[] = {
      {"short write", 0, 0, ": cannot be written: Input/output error"},
      {"write error", -1, EDQUOT, ": cannot be written: Disk quota exceeded"},
  };
  const std::string target = path("kept");
  std::ofstream(target) << "old";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileCallsRecorder recorder;
    recorder.make_writes_return(c.write_result, c.err);
    try {
      replace_file(target, "new", 0644);
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      // The message names the file the caller asked for, not the temporary on which the write
      // failed.
      EXPECT_EQ(std::string(e.what()), target + c.message);
    }
    EXPECT_EQ(read_all(target), "old");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"kept"});
  }

  // A folder where the file should be: the rename fails.
  fs::create_directory(path("folder"));
  try {
    // Here the writing succeeds and only the rename fails, since a file cannot replace a folder.
    // The temporary is complete by then and must still be removed.
    replace_file(path("folder"), "new", 0644);
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), path("folder") + ": cannot be written: Is a directory");
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"folder", "kept"}));
}

TEST_F(FilesTest, TemporaryNamesHaveTheFormCleanupRecognises) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = temp_path_beside(path("photo.jpg"));
    ASSERT_EQ(name.rfind(dir_.string() + "/", 0), 0u) << name;
    // The process number can be read back out of the name, and it must be that of the running
    // process.
    EXPECT_EQ(temp_name_pid(fs::path(name).filename().string()), ::getpid()) << name;
    // No file is created here, so the names must differ by themselves and not because an earlier
    // one is found on disk.
    EXPECT_TRUE(seen.insert(name).second) << "given twice: " << name;
  }
}

// A fetched body is renamed into place whole, but its folder is not flushed
// for each photo: that flush per file made a search of small photos four
// times as slow, and the body's own bytes are not flushed either.
TEST_F(FilesTest, AFetchedBodyIsRenamedIntoPlaceWithoutAFlushPerFile) {
  const std::string target = path("1_o.jpg");
  FileCallsRecorder recorder;
  PartFile body(target);
  body.write("jpeg bytes", 10);
  body.commit();
  EXPECT_EQ(read_all(target), "jpeg bytes");
  // An empty result would mean that a folder flush followed the rename. Here the recorder must
  // answer that it found none.
  EXPECT_EQ(recorder.folder_synced_after_rename(target).rfind("no \"fsync folder", 0), 0u)
      << recorder.folder_synced_after_rename(target);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"1_o.jpg"});
}

// Bodies being fetched hold their temporaries open while the album files,
// the album links and the settings are written beside them: no writer may
// be given a name another still holds.
TEST_F(FilesTest, WritersInOneProcessNeverShareATemporaryName) {
  constexpr int kEach = 50;
  std::vector<PartFile> bodies;
  // The vector moves its elements as it grows, so a moved PartFile must take its temporary along;
  // one that removed it on the way would lower the count at the end.
  for (int i = 0; i < kEach; ++i) bodies.emplace_back(path(std::to_string(i) + ".jpg"));
  std::ofstream(path("saved.jpg")) << "photo";
  for (int i = 0; i < kEach; ++i) {
    SCOPED_TRACE(i);
    // Each round uses three other writers while all 50 bodies stay open. The album file and the
    // settings are replaced again and again, while each link gets a new name.
    ASSERT_NO_THROW(write_file_whole(path("album.json"), "{}\n"));
    ASSERT_NO_THROW(link_saved_file(path("saved.jpg"), path("link" + std::to_string(i) + ".jpg")));
    ASSERT_NO_THROW(replace_file(path("setting.ini"), "[x]\n", 0644));
  }
  std::set<std::string> held;
  // A name that is not a temporary's gives 0, so the album, the settings, the photo and the links
  // are passed over. The 50 bodies were never committed, so exactly 50 temporaries must remain.
  for (const std::string& name : names_in(dir_))
    if (temp_name_pid(name) != 0) held.insert(name);
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kEach))
      << "only the bodies' temporaries are left";
}

}  // namespace
}  // namespace quillaby
