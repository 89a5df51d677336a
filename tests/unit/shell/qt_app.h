#pragma once

// One QApplication for a whole test program, created before the first test and on the
// offscreen platform that the shared main selects.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace tolvo::testing {

class QtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { app_ = std::make_unique<QApplication>(argc_, argv_); }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char arg0_[16] = "tolvo-test";
  char* argv_[2] = {arg0_, nullptr};
  std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const qt_app_environment =
    ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace tolvo::testing
