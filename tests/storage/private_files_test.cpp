// Other accounts on the computer read nothing of an installation: its folders
// are 0700 and its databases, their side files and the key file 0600,
// whatever the umask, and an installation made before is tightened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "storage/database_key.h"
#include "storage/migration.h"
#include "storage/private_dir.h"
#include "storage/store_lifecycle.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

namespace fs = std::filesystem;
using zelva::testing::TempHome;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;  // never a mode the checks expect
  return st.st_mode & 0777;
}

// Sets the umask for as long as it lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

// Every file of the installation with the mode it must have.
void expect_private(const fs::path& data_dir) {
  EXPECT_EQ(mode_of(data_dir), 0700u) << data_dir;
  EXPECT_EQ(mode_of(data_dir / kZelvasFolder), 0700u);
  std::vector<fs::path> files;
  for (const auto& dir : {data_dir, data_dir / kZelvasFolder}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  for (const auto& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
}

TEST(PrivateFiles, AnInstallationMadeUnderAPermissiveUmaskIsPrivate) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempHome home;
    Umask umask(mask);
    // What start-up does first: the data folder made with the umask, then kept private.
    fs::create_directories(home.data_dir());
    keep_installation_private(home.data_dir());
    auto master = open_master(home.data_dir() / kMasterFileName);
    ASSERT_TRUE(master.ok()) << master.error();
    ASSERT_TRUE(
        master->execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_u', 'u', 'u@x', 'U')").ok());
    auto store = create_zelva_internal(*master, home.data_dir(), "Private notes", "g_u");
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(
        store->pool
            .execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name) VALUES ('n_1', ?, 'g_u', 'N')",
                     {store->id})
            .ok());
    // The logs and index files of both databases are there while they are open.
    for (const auto& db : {home.data_dir() / kMasterFileName, store->path}) {
      for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_TRUE(fs::exists(db.string() + suffix)) << db << suffix;
    }
    EXPECT_TRUE(fs::exists(home.data_dir() / kKeyFileName));
    expect_private(home.data_dir());
    store->pool.close();
    master->close();
  }
}

TEST(PrivateFiles, AnExistingInstallationIsTightened) {
  TempHome home;
  const fs::path data = home.data_dir();
  fs::create_directories(data / kZelvasFolder);
  const std::vector<fs::path> files = {data / kMasterFileName,
                                       data / "master.db-wal",
                                       data / kKeyFileName,
                                       data / "zelva.crashlog",
                                       data / kZelvasFolder / "z_a.db",
                                       data / kZelvasFolder / "z_a.db-wal",
                                       data / kZelvasFolder / "z_a.db-shm"};
  for (const auto& file : files) {
    std::ofstream(file) << "x";
    fs::permissions(file, fs::perms(0644));
  }
  // A folder of its own inside (the installed model server's) is left as it is.
  fs::create_directories(data / "engine");
  fs::permissions(data / "engine", fs::perms(0755));
  fs::permissions(data / kZelvasFolder, fs::perms(0755));
  fs::permissions(data, fs::perms(0775));

  keep_installation_private(data);
  expect_private(data);
  EXPECT_EQ(mode_of(data / "engine"), 0755u);
}

TEST(PrivateFiles, AnExistingFolderLosesOtherAccountsPermissions) {
  TempHome home;
  const fs::path dir = home.home() / "made-before";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  ASSERT_TRUE(create_private_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
}

}  // namespace
}  // namespace zelva::storage
