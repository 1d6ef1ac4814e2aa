// The scheduler on the system's own clock: the real executable, no injected time. A job due
// in the minute of the first tick on today's weekday alone runs in that minute; a job due then
// on every other weekday does not run.
#include "FaultTest.h"

#include <chrono>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

TEST_F(FaultTest, AJobDueNextMinuteRunsOnTodaysWeekdayOnly)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 0);
    const std::time_t minuto = StartForFirstTick();
    ASSERT_NE(minuto, 0) << "the service did not start";
    std::tm local{};
    localtime_r(&minuto, &local);
    std::cout << "  due minute " << HoraDe(minuto) << ", weekday " << local.tm_wday << "\n";

    JobRow hoy = Job(1, fuente->Path);
    hoy.hora = HoraDe(minuto);
    hoy.semana = "NNNNNNN";
    hoy.semana[static_cast<std::size_t>(local.tm_wday)] = 'S';
    JobRow otros = Job(2, fuente->Path);
    otros.hora = HoraDe(minuto);
    otros.semana = "SSSSSSS";
    otros.semana[static_cast<std::size_t>(local.tm_wday)] = 'N';
    service->Insert(hoy);
    service->Insert(otros);
    ASSERT_LT(std::time(nullptr), primerTick - 2) << "the jobs were not in place before the tick";

    const auto filas = service->WaitForHistory(1, 1, 150s);
    ASSERT_EQ(filas.size(), 1u) << "the job due today did not run";
    EXPECT_EQ(FlagOf(filas[0]), "N");
    // Its backup file is stamped, and its last copy recorded, within the due minute.
    char sello[32];
    std::strftime(sello, sizeof sello, ".%Y%m%d.%H%M", &local);
    EXPECT_NE(NameOf(filas[0]).find(sello), std::string::npos) << NameOf(filas[0]) << " not of minute " << sello;
    char desde[32], hasta[32];
    const std::time_t siguiente = minuto + 60;
    std::tm fin{};
    localtime_r(&siguiente, &fin);
    std::strftime(desde, sizeof desde, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(hasta, sizeof hasta, "%Y-%m-%d %H:%M:%S", &fin);
    EXPECT_EQ(service->Count("SELECT COUNT(*) FROM RESPALDO WHERE ID = 1 AND ULTIMA_COPIA >= '" + std::string(desde) +
                             "' AND ULTIMA_COPIA < '" + hasta + "'"),
              1u)
        << "ULTIMA_COPIA outside " << desde << " .. " << hasta;

    // The next tick has passed too: the other job never ran, the first ran once.
    while (std::time(nullptr) < primerTick + 64) std::this_thread::sleep_for(1s);
    EXPECT_EQ(service->History(2), std::vector<std::string>{});
    EXPECT_EQ(service->History(1).size(), 1u);
    EXPECT_EQ(service->Stop(), 0);
}
