// Gives a test process a network namespace of its own with loopback up, so
// that sockets bound to fixed ports (the sender's 0.0.0.0:5000) never meet
// those of another test run on the same machine.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Moves the calling thread (and every thread it creates later) into a new
// network namespace; without CAP_SYS_ADMIN it first enters a user namespace,
// which only works while the process has a single thread. On failure
// returns false and says why.
bool enter_private_netns(std::string *why);

// A global environment that enters the namespace before the first test and
// skips every test when that is impossible.
class PrivateNetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};
