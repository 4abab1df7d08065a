// Other programs on a store file while the program has it open: an SQLite
// shell, a backup tool or a second start that reads or writes the file and
// ends. The program's locks hold for as long as its connections are open, so
// another program's end never checkpoints and removes the log the program
// is still writing to.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "storage/database_key.h"
#include "storage/db_pool.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

namespace fs = std::filesystem;
using zelva::testing::TempHome;

// Runs `body` in a process of its own and answers its exit status (-1 when
// it did not exit by itself).
int in_own_process(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// An SQLite program of someone else's: SQLCipher keyed with the passphrase,
// one statement, then the connection's end (its last one in the process).
int plain_sqlcipher(const fs::path& file, const std::string& key, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size()));
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  const int closed = sqlite3_close(db);
  return rc == SQLITE_OK && closed == SQLITE_OK ? 0 : 1;
}

// Another start of the program on the same file: its own pool, one
// statement, then its end (every pool settled and closed).
int second_start(const fs::path& file, const std::string& sql) {
  auto pool = open_encrypted_pool(file, 2);
  if (!pool.ok()) return 1;
  const bool ran = pool->execute(sql).ok();
  close_every_pool(std::chrono::seconds(10));
  return ran ? 0 : 1;
}

// The program in a process of its own, holding a pool of three open
// connections on `file`; each byte it is sent runs the next step, and it
// answers each with one byte. Ended by SIGKILL, as a crash ends it.
class ProgramProcess {
 public:
  using Step = std::function<bool(const DbPool&)>;

  ProgramProcess(const fs::path& file, const std::vector<Step>& steps) {
    int to[2];
    int from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      auto pool = open_encrypted_pool(file, 3);
      bool good = pool.ok();
      if (good) {
        // Three connections open at once, each having read the file.
        std::vector<DbPool::Lease> leases;
        for (int i = 0; i < 3 && good; ++i) {
          auto lease = pool->acquire();
          good = lease.ok() && lease->get()->query("SELECT count(*) FROM sqlite_master").ok();
          if (lease.ok()) leases.push_back(std::move(lease).value());
        }
      }
      for (const Step& step : steps) {
        char go = 0;
        if (::read(to[0], &go, 1) != 1) ::_exit(2);
        good = good && step(*pool);
        const char answer = good ? 'y' : 'n';
        if (::write(from[1], &answer, 1) != 1) ::_exit(2);
      }
      for (char rest = 0; ::read(to[0], &rest, 1) == 1;) {
      }
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~ProgramProcess() {
    crash();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Runs the next step; whether it succeeded.
  bool step() {
    const char go = 's';
    char answer = 0;
    return ::write(to_, &go, 1) == 1 && ::read(from_, &answer, 1) == 1 && answer == 'y';
  }
  // Ends the process as a crash does: no checkpoint, no closing.
  void crash() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

std::set<std::string> rows_of(const fs::path& file) {
  std::set<std::string> out;
  auto pool = open_encrypted_pool(file, 1);
  if (!pool.ok()) return {"(not opened: " + pool.error() + ")"};
  auto rows = pool->query("SELECT x FROM t");
  if (!rows.ok()) return {"(not read: " + rows.error() + ")"};
  for (const auto& row : rows->rows) out.insert(as_text(row[0]).value_or("?"));
  pool->close();
  return out;
}

std::function<bool(const DbPool&)> write_row(const std::string& value, bool checkpoint) {
  return [value, checkpoint](const DbPool& pool) {
    return pool.execute("INSERT INTO t VALUES (?)", {value}).ok() && (!checkpoint || pool.checkpoint().ok());
  };
}

// While the program writes to a file, another program opens it, reads or
// writes, and ends; then the program commits and crashes. Whatever either
// program committed is in the file at the next opening.
TEST(OutsidePrograms, WhatTheProgramCommitsOutlivesAnotherProgramsEnd) {
  struct Case {
    const char* name;
    bool plain;                // someone else's SQLCipher program, else a second start
    const char* outside_sql;   // what the other program runs
    bool outside_row;          // whether that writes the row 'outside'
    bool program_checkpoints;  // the program's write is followed by its checkpoint
  };
  const Case cases[] = {
      {"an SQLite shell reads", true, "SELECT count(*) FROM t", false, false},
      {"a second start reads", false, "SELECT count(*) FROM t", false, false},
      {"an SQLite shell writes, the program checkpoints", true, "INSERT INTO t VALUES ('outside')", true, true},
      {"a second start writes, the program checkpoints", false, "INSERT INTO t VALUES ('outside')", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path file = home.data_dir() / "zelvas" / "store.db";
    auto key = resolve_database_key();  // made here: every process below shares it
    ASSERT_TRUE(key.ok()) << key.error();
    {
      ProgramProcess program(file, {[](const DbPool& pool) {
                                      return pool.execute("CREATE TABLE t (x TEXT)").ok() &&
                                             pool.execute("INSERT INTO t VALUES ('before')").ok();
                                    },
                                    write_row("after", c.program_checkpoints)});
      ASSERT_TRUE(program.step());
      const std::string sql = c.outside_sql;
      EXPECT_EQ(in_own_process([&] { return c.plain ? plain_sqlcipher(file, *key, sql) : second_start(file, sql); }),
                0);
      ASSERT_TRUE(program.step());
      program.crash();
    }
    std::set<std::string> expected = {"before", "after"};
    if (c.outside_row) expected.insert("outside");
    EXPECT_EQ(rows_of(file), expected);
  }
}

// Another process asks the system whether it could take a write lock where
// SQLite's readers hold theirs: not while the program's pool has open
// connections on the file.
TEST(OutsidePrograms, TheProgramsLockOnTheFileHoldsWhileItsPoolIsOpen) {
  TempHome home;
  const fs::path file = home.data_dir() / "store.db";
  auto pool = open_encrypted_pool(file, 3);
  ASSERT_TRUE(pool.ok()) << pool.error();
  ASSERT_TRUE(pool->execute("CREATE TABLE t (x TEXT)").ok());
  {
    std::vector<DbPool::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto lease = pool->acquire();
      ASSERT_TRUE(lease.ok()) << lease.error();
      ASSERT_TRUE(lease->get()->query("SELECT count(*) FROM t").ok());
      leases.push_back(std::move(lease).value());
    }
  }
  const int locked = in_own_process([&] {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000000;  // SQLite's lock bytes: pending, reserved, then the readers' range
    probe.l_len = 512;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) return 2;
    return probe.l_type == F_UNLCK ? 1 : 0;
  });
  EXPECT_EQ(locked, 0);
  pool->close();
}

}  // namespace
}  // namespace zelva::storage
