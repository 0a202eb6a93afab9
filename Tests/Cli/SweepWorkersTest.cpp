// SPDX-License-Identifier: BSD-2-Clause-Patent
// A sweep's default worker count is what this process may run on (taskset,
// a container's CPU set), not the machine's processor count.
#include <gtest/gtest.h>
#include <sched.h>

#include "Sweep.h"

namespace {

TEST(SweepWorkers, TheDefaultIsTheProcessorsThisProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(zulesim::UsableProcessors(), static_cast<unsigned>(CPU_COUNT(&saved)));
  // Pinned to one of them (the test's own process only), one worker.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = zulesim::UsableProcessors();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
