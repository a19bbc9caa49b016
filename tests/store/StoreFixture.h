#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/AppSupport.h"
#include "store/Store.h"
#include "support/TestSupport.h"

namespace pulsegram::testing {

/// Points the application-support directory at a fresh temporary directory and gives each test
/// its own shared store.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setApplicationSupportDirectory(directory.path());
    Store::closeShared();
  }
  void TearDown() override {
    Store::closeShared();
    platform::setApplicationSupportDirectory({});
  }

  std::filesystem::path storeFile() const { return directory.path() / "SQLite" / "Pulsegram-SQLite.sqlite"; }

  TemporaryDirectory directory;
};

}  // namespace pulsegram::testing
