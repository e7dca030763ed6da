// A GoogleTest suite sharing one node-opcua test server.
#pragma once

#include <gtest/gtest.h>

#include "tests/peers/opcua_server.h"

namespace varnu::testing {

// A test suite whose tests share one server, started before the first and stopped after
// the last; every test checks that it came up.
class SharedOpcuaServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new OpcuaServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->output(); }
  static inline OpcuaServer* server_ = nullptr;
};

}  // namespace varnu::testing
