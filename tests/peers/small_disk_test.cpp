// The small disk the full-disk tests and the soak stand on: filled, a write fails as on a
// full disk; freed, it works again; read-only and writable again; unmounted when it goes.
#include "tests/peers/small_disk.h"

#include <gmock/gmock.h>
#include <sys/vfs.h>

#include <fstream>

#include "tests/peers/temp_root.h"

namespace varnu::testing {
namespace {

bool Writes(const std::string& path) {
  std::ofstream f(path);
  f << std::string(64 * 1024, 'x');
  f.flush();
  return f.good();
}

bool IsTmpfs(const std::string& dir) {
  struct statfs s {};
  return ::statfs(dir.c_str(), &s) == 0 && s.f_type == 0x01021994;  // TMPFS_MAGIC
}

TEST(SmallDisk, FillsFreesAndIsGoneAfterwards) {
  TempRoot root;
  const std::string dir = root.path() + "/disk";
  {
    SmallDisk disk(dir, "4m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    EXPECT_TRUE(IsTmpfs(dir));
    EXPECT_GT(disk.Fill(), 3u << 20);
    EXPECT_FALSE(Writes(dir + "/store"));
    disk.Free();
    EXPECT_TRUE(Writes(dir + "/store"));
    ASSERT_TRUE(disk.Resize("8m"));
    EXPECT_GT(disk.Fill(), 3u << 20);  // the space the new size added
    disk.Free();
    ASSERT_TRUE(disk.ReadOnly());
    EXPECT_FALSE(Writes(dir + "/other"));
    ASSERT_TRUE(disk.Writable());
    EXPECT_TRUE(Writes(dir + "/other"));
  }
  EXPECT_FALSE(IsTmpfs(dir));
}

}  // namespace
}  // namespace varnu::testing
