#pragma once
// Every database test works on a fresh program directory, so "gwstore.db" is a file of its own.

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/database/gateway_db.h"
#include "core/database/param_manager.h"
#include "fixtures/raw_sqlite.h"
#include "platform/paths.h"
#include "test_util.h"

namespace dbtest {

class GatewayDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setProgramDir(dir_.path());
        zvmg::resetConfigForTest();
        ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
        zvmg::ParamManager::getInstance().resetForTest();
    }
    void TearDown() override { platform::setProgramDir(""); }

    std::string dbPath() const { return dir_.file("gwstore.db"); }
    // The start step: the four tables in a new file.
    void createTables() {
        ASSERT_FALSE(zvmg::GatewayDb::getInstance().hasTables());
        zvmg::GatewayDb::getInstance().initDatabase();
        ASSERT_TRUE(zvmg::GatewayDb::getInstance().hasTables());
    }

    testutil::TempDir dir_;
};

}  // namespace dbtest
