// The scheduler on the system's own clock: the real executable, no injected time. A job due
// in the minute of the first tick on today's weekday alone runs in that minute; a job due then
// on every other weekday does not run.
#include "FaultTest.h"
#include "support/TinyFtpServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// TZ of the test and of the service it starts: three hours ahead of UTC, with summer time
// (four hours ahead) from 1 January until the instant fin, when the clock goes back an hour.
// The zone the test had comes back at the end.
class ZonaDePrueba {
public:
    ZonaDePrueba()
    {
        if (const char *tz = std::getenv("TZ")) antes_ = tz;
    }
    ~ZonaDePrueba()
    {
        if (antes_) setenv("TZ", antes_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    void VeranoHasta(std::time_t fin)
    {
        const std::time_t verano = fin + 4 * 3600;
        std::tm t{};
        gmtime_r(&verano, &t);
        char zona[64];
        // The day of the year from 0, and the time of day on the summer clock.
        std::snprintf(zona, sizeof zona, "RVS-3RVD,0/0,%d/%02d:%02d:%02d", t.tm_yday, t.tm_hour, t.tm_min, t.tm_sec);
        setenv("TZ", zona, 1);
        tzset();
    }

private:
    std::optional<std::string> antes_;
};

} // namespace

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

// One service on a zone whose summer time ends half a minute after the first tick. In the first
// tick's minute a job is triggered while its run holds at the FTP login; the tick, which read
// the table meanwhile, waits for that run and then makes no second copy. HORA_RESPALDO's
// seconds are cut, not rounded. Once the clock has gone back an hour, the minutes of the
// repeated hour, which the service never examined, run their jobs as the clock shows them.
TEST_F(FaultTest, OneCopyPerDueMinuteWhoeverStartsItAndTheRepeatedHour)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 0);
    auto ftp = std::make_unique<TinyFtpServer>(TinyFtpServer::Mode::HoldsLogin);
    ASSERT_TRUE(ftp->Listening()) << "port 21 of a loopback address of the test's own (the suite runs as root)";
    ZonaDePrueba zona;
    const std::time_t minuto = StartForFirstTick([&] { zona.VeranoHasta(std::time(nullptr) + 90); });
    ASSERT_NE(minuto, 0) << "the service did not start";
    const std::time_t segundoTick = primerTick + 60, tercerTick = primerTick + 120;
    std::tm primero{}, segundo{};
    localtime_r(&primerTick, &primero);
    localtime_r(&segundoTick, &segundo);
    ASSERT_TRUE(primero.tm_isdst > 0 && segundo.tm_isdst == 0) << "summer time does not end between the first two ticks";
    auto alMinuto = [](std::time_t t) { return t - t % 60; };
    std::cout << "  first tick's minute " << HoraDe(minuto) << ", then " << HoraDe(alMinuto(segundoTick)) << " and "
              << HoraDe(alMinuto(tercerTick)) << "\n";

    const struct {
        int id;
        std::string hora;
        bool ftpRetenido;
        std::size_t copias;
        const char *que;
    } casos[] = {
        {1, HoraDe(minuto), true, 1, "due in the first tick's minute, triggered in it"},
        {2, HoraDe(minuto - 1) + ".7", false, 0, "due the minute before the first tick's"},
        {3, HoraDe(minuto + 59) + ".7", false, 1, "due in the first tick's minute, at its second 59.7"},
        {4, HoraDe(alMinuto(segundoTick)), false, 1, "due in the repeated hour, at the second tick"},
        {5, HoraDe(alMinuto(tercerTick)), false, 1, "due in the repeated hour, at the third tick"},
    };
    for (const auto &c : casos) {
        JobRow job = Job(c.id, fuente->Path);
        job.hora = c.hora;
        job.todosLosDias = true;
        if (c.ftpRetenido) {
            job.comprimir = job.ftp = true;
            job.ftpHost = ftp->Address(), job.ftpUser = "u", job.ftpPass = "p";
        }
        service->Insert(job);
    }

    ASSERT_TRUE(WaitFor([&] { return std::time(nullptr) >= minuto + 1; }, 70s));
    ASSERT_LT(std::time(nullptr), primerTick - 1) << "no time left to trigger before the tick";
    ASSERT_TRUE(service->Trigger(1));
    ASSERT_TRUE(WaitFor([&] { return ftp->Holding(); }, 60s)) << "the triggered run did not reach its upload";
    // The tick has read the table, job 1 still without a copy, and waits for the run.
    while (std::time(nullptr) < primerTick + 3) std::this_thread::sleep_for(100ms);
    ftp.reset(); // the held login fails: the triggered run ends
    service->WaitForHistory(3, 1, 60s); // the tick goes on to job 3 once job 1 is done with
    EXPECT_TRUE(service->Logged(
        {2, "TimerRealizarCopiaTimer: Copia 1 de las " + HoraDe(minuto).substr(0, 5) + " ya realizada; no se repite"}));

    while (std::time(nullptr) < tercerTick + 3) std::this_thread::sleep_for(1s);
    service->WaitForHistory(5, 1, 60s);
    for (const auto &c : casos) EXPECT_EQ(service->History(c.id).size(), c.copias) << "job " << c.id << ", " << c.que;
    EXPECT_EQ(service->Stop(), 0);
}
