// The scheduler and the trigger port on the system's own clock: the real executable, no
// injected time.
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

// A job due in the minute of the first tick on today's weekday alone runs in that minute; a
// job due then on every other weekday does not run. Meanwhile a trigger client keeps its
// connection: a line sent 45 s after the first runs its job too.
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
    service->Insert(Job(3, fuente->Path)); // on no weekday
    ASSERT_LT(std::time(nullptr), primerTick - 2) << "the jobs were not in place before the tick";

    const int conexion = ConnectTo(service->Address(), 50003);
    ASSERT_GE(conexion, 0);
    const auto primeraLinea = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendAll(conexion, "3\n"));
    ASSERT_EQ(service->WaitForHistory(3, 1, 30s).size(), 1u) << "the first line did not run";
    std::this_thread::sleep_until(primeraLinea + 45s); // before the tick: the start left 60 s
    ASSERT_TRUE(SendAll(conexion, "3\n"));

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
    const auto disparadas = service->WaitForHistory(3, 2, 30s);
    EXPECT_EQ(disparadas.size(), 2u) << "the line sent after 45 s of silence did not run";
    for (const auto &fila : disparadas) EXPECT_EQ(FlagOf(fila), "N") << fila;
    close(conexion);
    EXPECT_EQ(service->Stop(), 0);
}

// One service on a zone whose summer time ends half a minute after the first tick. Only a
// successful run that started in a job's due minute stands for it:
// - job 1, triggered in the first tick's minute, holds at the FTP login until 3 s after the
//   tick, then succeeds; the tick, which read the table meanwhile, waits for that run and then
//   makes no second copy;
// - job 6, triggered in that minute while its database is missing, fails; its database is
//   back before the tick, which makes the minute's copy;
// - job 7, triggered in the minute before, holds at the FTP login of a second server until
//   3 s after the tick; the tick's copy is made after it.
// HORA_RESPALDO's seconds are cut, not rounded. Once the clock has gone back an hour, the
// minutes of the repeated hour, which the service never examined, run their jobs as the clock
// shows them.
TEST_F(FaultTest, OneSuccessfulCopyPerDueMinuteWhoeverStartsItAndTheRepeatedHour)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 0);
    auto ausente = SourceDatabase(sandbox + "/datos6", 3050, 0);
    auto ftp = std::make_unique<TinyFtpServer>(TinyFtpServer::Mode::HoldsLogin);
    auto ftpAntes = std::make_unique<TinyFtpServer>(TinyFtpServer::Mode::HoldsLogin);
    ASSERT_TRUE(ftp->Listening() && ftpAntes->Listening())
        << "port 21 of a loopback address of the test's own (the suite runs as root)";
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
        TinyFtpServer *ftpRetenido;
        std::size_t copias;
        const char *que;
    } casos[] = {
        {1, HoraDe(minuto), ftp.get(), 1, "due in the first tick's minute, triggered in it"},
        {6, HoraDe(minuto), nullptr, 1, "due in the first tick's minute, triggered in it without its database"},
        {7, HoraDe(minuto), ftpAntes.get(), 2, "due in the first tick's minute, triggered the minute before"},
        {2, HoraDe(minuto - 1) + ".7", nullptr, 0, "due the minute before the first tick's"},
        {3, HoraDe(minuto + 59) + ".7", nullptr, 1, "due in the first tick's minute, at its second 59.7"},
        {4, HoraDe(alMinuto(segundoTick)), nullptr, 1, "due in the repeated hour, at the second tick"},
        {5, HoraDe(alMinuto(tercerTick)), nullptr, 1, "due in the repeated hour, at the third tick"},
    };
    for (const auto &c : casos) {
        JobRow job = Job(c.id, c.id == 6 ? ausente->Path : fuente->Path);
        job.hora = c.hora;
        job.todosLosDias = true;
        if (c.ftpRetenido) {
            job.comprimir = job.ftp = true;
            job.ftpHost = c.ftpRetenido->Address(), job.ftpUser = "u", job.ftpPass = "p";
        }
        service->Insert(job);
    }

    // Late in the minute before, so that its hold stays well within the client's wait for a reply.
    ASSERT_TRUE(WaitFor([&] { return std::time(nullptr) >= minuto - 10; }, 70s));
    ASSERT_TRUE(service->Trigger(7));
    ASSERT_TRUE(WaitFor([&] { return ftpAntes->Holding(); }, 30s)) << "job 7's run did not reach its upload";
    ASSERT_LT(std::time(nullptr), minuto) << "job 7 was not triggered in the minute before";

    ASSERT_TRUE(WaitFor([&] { return std::time(nullptr) >= minuto + 1; }, 70s));
    ASSERT_LT(std::time(nullptr), primerTick - 1) << "no time left to trigger before the tick";
    const std::string aparte = ausente->Path + ".aparte";
    ASSERT_EQ(std::rename(ausente->Path.c_str(), aparte.c_str()), 0);
    const std::size_t desde = LogLineCount(service->LogPath());
    ASSERT_TRUE(service->Trigger(6));
    ASSERT_TRUE(service->Trigger(1));
    const bool fallo = WaitFor([&] { return service->Count("SELECT COUNT(*) FROM HISTORIAL_RESPALDO WHERE ID = 6") > 0; }, 10s);
    ASSERT_EQ(std::rename(aparte.c_str(), ausente->Path.c_str()), 0);
    ASSERT_TRUE(fallo) << "job 6's triggered run recorded nothing";
    EXPECT_TRUE(service->Logged({0, "No se encuentra el fichero de la base de datos para realizar el backup."}, desde));
    ASSERT_TRUE(WaitFor([&] { return ftp->Holding(); }, 60s)) << "the triggered run did not reach its upload";
    // The tick has read the table, job 1 still without a copy, and waits for the run.
    while (std::time(nullptr) < primerTick + 3) std::this_thread::sleep_for(100ms);
    ftp->SetMode(TinyFtpServer::Mode::Normal); // the held logins go on: the held runs succeed
    ftpAntes->SetMode(TinyFtpServer::Mode::Normal);
    service->WaitForHistory(3, 1, 60s); // the tick goes on to job 3 once jobs 1, 6 and 7 are done with
    EXPECT_TRUE(service->Logged(
        {2, "TimerRealizarCopiaTimer: Copia 1 de las " + HoraDe(minuto).substr(0, 5) + " ya realizada; no se repite"}));

    while (std::time(nullptr) < tercerTick + 3) std::this_thread::sleep_for(1s);
    service->WaitForHistory(5, 1, 60s);
    for (const auto &c : casos) {
        std::size_t buenas = 0;
        for (const auto &fila : service->History(c.id)) buenas += FlagOf(fila) == "N";
        EXPECT_EQ(buenas, c.copias) << "job " << c.id << ", " << c.que;
    }
    // Job 6's copy is the minute's; job 7's second copy comes after its first, of the minute before.
    auto sello = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char texto[32];
        std::strftime(texto, sizeof texto, ".%Y%m%d.%H%M", &local);
        return std::string(texto);
    };
    for (const auto &fila : service->History(6))
        if (FlagOf(fila) == "N") EXPECT_NE(NameOf(fila).find(sello(minuto)), std::string::npos) << fila;
    const auto filas7 = service->History(7);
    ASSERT_EQ(filas7.size(), 2u);
    EXPECT_NE(NameOf(filas7[0]).find(sello(minuto - 60)), std::string::npos) << filas7[0];
    EXPECT_EQ(service->Count("SELECT COUNT(*) FROM HISTORIAL_RESPALDO WHERE ID = 6 AND CON_ERRORES = 'S'"), 1u);
    EXPECT_EQ(service->Stop(), 0);
}
