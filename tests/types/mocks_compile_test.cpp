#include "fakes/mocks.h"

#include <gtest/gtest.h>

// The shared mocks must stay instantiable as the contracts grow.
TEST(Mocks, Instantiate) {
  ::testing::NiceMock<ferrolane::testing::MockCentralClient> central;
}
