// Two roads of one job never overlap; roads of other jobs do not wait for each other.
#include "JobRunLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

using namespace std::chrono_literals;

TEST(JobRunLock, ASecondRoadOfTheSameJobWaitsForTheFirst)
{
    std::optional<JobRunLock> primero(std::in_place, 7);
    auto segundo = std::async(std::launch::async, [] { JobRunLock lock(7); });
    auto otroTrabajo = std::async(std::launch::async, [] { JobRunLock lock(8); });

    otroTrabajo.get(); // not held up by job 7
    EXPECT_EQ(segundo.wait_for(200ms), std::future_status::timeout);
    primero.reset();
    EXPECT_EQ(segundo.wait_for(10s), std::future_status::ready);
    JobRunLock otraVez(7); // released by both
}
