// The stop's side of a server backup: a stop waits for runs inside their step, switches the
// option on itself for those that stay past the bound, and lets no run enter the step after.
// One test: a stop is for the life of the process.
#include "ServiceStop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(ServiceStop, WaitsForStepsThenRestoresThoseStillInsideAndAdmitsNoNewOne)
{
    std::atomic<int> restauradaRapida{0}, restauradaLenta{0};
    std::atomic<bool> soltar{false};
    std::thread rapida([&] {
        ServerBackupStep paso([&] { ++restauradaRapida; });
        while (!ServerBackupStep::Stopping()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms); // leaves well within the bound
    });
    std::thread lenta([&] {
        ServerBackupStep paso([&] { ++restauradaLenta; });
        while (!soltar) std::this_thread::sleep_for(1ms); // stuck past the bound
    });
    std::this_thread::sleep_for(20ms); // both inside

    const auto antes = std::chrono::steady_clock::now();
    EXPECT_EQ(stopServerBackups(500ms), 1);
    const auto tardo = std::chrono::steady_clock::now() - antes;
    EXPECT_GE(tardo, 500ms);
    EXPECT_LT(tardo, 5s);
    EXPECT_EQ(restauradaRapida, 0);
    EXPECT_EQ(restauradaLenta, 1);
    soltar = true;
    rapida.join();
    lenta.join();

    EXPECT_THROW(ServerBackupStep([] {}), EServiceStopping);
    EXPECT_EQ(stopServerBackups(10ms), 0); // none inside: no wait
}
