/*
 * Checks the configuration, data and log paths with VARNU_ROOT unset, empty and set. The variable
 * belongs to the whole process, so the test clears it at both ends.
 */
#include "common/base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnu {
namespace {

TEST(Paths, RootPrefixesAllThreeFolders) {
  ::unsetenv("VARNU_ROOT");
  EXPECT_EQ(paths::ConfigDir(), "/etc/varnu-gateway/");
  EXPECT_EQ(paths::DataDir(), "/var/lib/varnu-gateway/");
  EXPECT_EQ(paths::LogDir(), "/var/log/");
  ::setenv("VARNU_ROOT", "", 1);
  EXPECT_EQ(paths::ConfigFile("amqpConfig.yaml"), "/etc/varnu-gateway/amqpConfig.yaml");
  ::setenv("VARNU_ROOT", "/tmp/t1/", 1);
  // The root's trailing slash must not be doubled in the joined path.
  EXPECT_EQ(paths::ConfigFile("amqpConfig.yaml"), "/tmp/t1/etc/varnu-gateway/amqpConfig.yaml");
  EXPECT_EQ(paths::DataPath("persistancebuffer"), "/tmp/t1/var/lib/varnu-gateway/persistancebuffer");
  EXPECT_EQ(paths::LogFile("varnu-buffer.log"), "/tmp/t1/var/log/varnu-buffer.log");
  ::unsetenv("VARNU_ROOT");
}

}  // namespace
}  // namespace varnu
