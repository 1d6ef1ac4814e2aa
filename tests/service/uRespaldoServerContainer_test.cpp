// The service module in process, against the real local Firebird server: the scheduler's
// choice of jobs under an injected clock, the trigger's line protocol over real sockets,
// start and stop of the listeners (on ephemeral ports), and the notice condition.
#include "uRespaldoServerContainer.h"

#include "uRespaldoData.h"

#include "support/ServiceLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <array>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using testing_support::LogLine;
using testing_support::ReadLog;

namespace {

// Monday 15 January 2024 as days since 30/12/1899.
constexpr double kLunes = 45306;
double hora(double dia, int h, int m, int s = 0) { return dia + (h * 3600 + m * 60 + s) / 86400.0; }

int conecta(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void envia(int fd, const std::string &bytes) { ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

// What the peer sees within ms: "open" (nothing arrived), "closed", or the bytes received.
std::string estado(int fd, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    if (n == 0 || errno == ECONNRESET) return "closed";
    return "open";
}

class ModuloTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!FRespaldoData) {
            // The schema upgraded to the executable's version, as the service has it: the
            // runs load whole job rows.
            TFRespaldoData::FicheroVersion = SERVICE_EXECUTABLE;
            new TFRespaldoData(nullptr);
        }
    }

    void SetUp() override
    {
        creaModulo();
        desde = testing_support::LogLineCount(FRespaldoData->FicheroLog);

        db.DatabaseName = FRespaldoData->NombreConexion(FRespaldoData->RutaBD());
        db.Params.Add("user_name=SYSDBA");
        db.Params.Add("password=" + FRespaldoData->PasswordBD);
        tr.SetDefaultDatabase(&db);
        db.SetDefaultTransaction(&tr);
        db.Open();
        sql("DELETE FROM HISTORIAL_RESPALDO");
        sql("DELETE FROM RESPALDO");
    }

    // A new module, as after a restart of the service: its timer has examined no minute yet.
    void creaModulo()
    {
        modulo.reset();
        modulo = std::make_unique<TTalvorModuloRespaldo>(nullptr);
        modulo->IdTCPServer1->DefaultPort = 0;
        modulo->DSTCPServerTransport1->Port = 0;
        modulo->Reloj = [this] { return reloj; };
        modulo->EjecutarRespaldo = [this](int id, std::optional<long long>) {
            if (alEjecutar) alEjecutar(id);
            std::lock_guard lock(mutex);
            ejecutados.push_back(id);
            cambio.notify_all();
        };
    }

    void TearDown() override
    {
        modulo.reset();
        sql("DELETE FROM HISTORIAL_RESPALDO");
        sql("DELETE FROM RESPALDO");
    }

    void sql(const std::string &text)
    {
        ibx::TIBQuery q;
        q.SetDatabase(&db);
        q.SetTransaction(&tr);
        q.SQL.Add(text);
        q.ExecSQL();
        tr.Commit();
    }

    // A job row; dias holds the seven weekday columns from DOMINGO to SABADO.
    void trabajo(int id, const std::string &horaTexto, const std::array<const char *, 7> &dias,
                 const char *activo = "S")
    {
        std::string s = "INSERT INTO RESPALDO (ID, NOMBRE_BD, IP_SERVIDOR, BD_PATH, BD_PATH_DESTINO, HORA_RESPALDO, "
                        "COMPRIMIR, FTP, GDRIVE, NUMCOPIAS_A_MANTENER, ACTIVO, DOMINGO, LUNES, MARTES, MIERCOLES, "
                        "JUEVES, VIERNES, SABADO) VALUES (" +
                        std::to_string(id) + ", 'BD', '127.0.0.1', '/x.fdb', '/tmp', '" + horaTexto +
                        "', 'N', 'N', 'N', 0, '" + activo + "'";
        for (const char *d : dias) s += std::string(", '") + d + "'";
        sql(s + ")");
    }

    std::vector<int> tick(double ahora)
    {
        reloj = ahora;
        std::lock_guard lock(mutex);
        ejecutados.clear();
        mutex.unlock();
        modulo->TimerRealizarCopiaTimer(nullptr);
        mutex.lock();
        return ejecutados;
    }

    // Waits until n jobs ran (or 10 s passed); the ids that ran.
    std::vector<int> espera(std::size_t n)
    {
        std::unique_lock lock(mutex);
        cambio.wait_for(lock, std::chrono::seconds(10), [&] { return ejecutados.size() >= n; });
        return ejecutados;
    }

    std::vector<LogLine> log() { return ReadLog(FRespaldoData->FicheroLog, desde); }

    // Waits until the log has n new lines (or 10 s passed).
    std::vector<LogLine> esperaLog(std::size_t n)
    {
        for (int i = 0; i < 1000 && log().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return log();
    }

    std::unique_ptr<TTalvorModuloRespaldo> modulo;
    double reloj = 0;
    std::function<void(int)> alEjecutar;
    std::mutex mutex;
    std::condition_variable cambio;
    std::vector<int> ejecutados;
    std::size_t desde = 0;
    ibx::TIBDatabase db;
    ibx::TIBTransaction tr;
};

constexpr std::array<const char *, 7> kSoloLunes = {"N", "S", "N", "N", "N", "N", "N"};
// What a run of a job made by trabajo() writes: its destination is refused, and it ends there.
const LogLine kCorridaFallida{0, "La carpeta destino /tmp la puede cambiar cualquier usuario: no se usa"};

// -------------------------------------------------------------------------------------------
// Scheduler

TEST_F(ModuloTest, SchedulerChoosesByExactWeekdayLetterAndMinuteIgnoringActivo)
{
    trabajo(1, "08:30:00", kSoloLunes);
    trabajo(2, "08:30:00", {"N", "s", "N", "N", "N", "N", "N"});
    trabajo(3, "08:30:00", {"N", "Y", "N", "N", "N", "N", "N"});
    trabajo(4, "08:30:00", kSoloLunes, "N");
    trabajo(5, "08:31:00", kSoloLunes);
    trabajo(6, "08:30:00", {"N", "N", "S", "N", "N", "N", "N"});
    trabajo(7, "08:30:45", kSoloLunes);
    trabajo(8, "08:29:00", kSoloLunes);
    // Seconds and their fractions are cut, not rounded.
    trabajo(9, "08:29:59.7", kSoloLunes);
    trabajo(10, "08:30:59.9", kSoloLunes);

    EXPECT_EQ(tick(hora(kLunes, 8, 29, 59)), std::vector<int>({8, 9}));
    EXPECT_EQ(tick(hora(kLunes, 8, 30, 0)), std::vector<int>({1, 4, 7, 10}));
    EXPECT_EQ(tick(hora(kLunes, 8, 30, 59)), std::vector<int>()); // once per minute
    EXPECT_EQ(tick(hora(kLunes, 8, 31, 30)), std::vector<int>({5}));
    EXPECT_EQ(tick(hora(kLunes + 1, 8, 30, 10)), std::vector<int>({6})); // Tuesday
    EXPECT_EQ(log(), std::vector<LogLine>());
}

// The first job due at 08:30 takes two minutes: the second 08:30 job still runs in that
// tick, the 08:31 job runs at the next tick, and none runs twice.
TEST_F(ModuloTest, MinutesPassedDuringALongRunAreExaminedByTheNextTick)
{
    trabajo(1, "08:30", kSoloLunes);
    trabajo(2, "08:30", kSoloLunes);
    trabajo(3, "08:31", kSoloLunes);
    trabajo(4, "08:33", kSoloLunes);
    alEjecutar = [this](int id) {
        if (id == 1) reloj = hora(kLunes, 8, 32, 10);
    };
    EXPECT_EQ(tick(hora(kLunes, 8, 30, 5)), std::vector<int>({1, 2}));
    alEjecutar = nullptr;
    EXPECT_EQ(tick(hora(kLunes, 8, 32, 10)), std::vector<int>({3}));
    EXPECT_EQ(tick(hora(kLunes, 8, 33, 0)), std::vector<int>({4}));
}

TEST_F(ModuloTest, ChangedClockNeverRunsAJobTwiceForOneMinute)
{
    trabajo(1, "08:30", kSoloLunes);
    trabajo(2, "02:30", kSoloLunes);
    EXPECT_EQ(tick(hora(kLunes, 8, 30, 0)), std::vector<int>({1}));
    // Set back an hour (end of summer time, a correction): 08:30 comes again, job 1 waits.
    EXPECT_EQ(tick(hora(kLunes, 7, 45, 0)), std::vector<int>());
    EXPECT_EQ(tick(hora(kLunes, 8, 30, 0)), std::vector<int>());
    EXPECT_EQ(tick(hora(kLunes, 8, 31, 0)), std::vector<int>());
    // Set forward by a week (a suspend): the last day is examined, each job runs once, in the
    // order of its minute.
    EXPECT_EQ(tick(hora(kLunes + 7, 9, 0, 0)), std::vector<int>({2, 1}));
    // Set back by days: the timer starts afresh from the new time instead of idling.
    EXPECT_EQ(tick(hora(kLunes, 2, 30, 0)), std::vector<int>({2}));
}

// The clock set back three hours after a 10:00 run and forward again: 10:00 comes round
// inside the examined window once more, and the job does not run again for it.
TEST_F(ModuloTest, ClockSetBackHoursAndForwardAgainRunsTheMinuteOnce)
{
    trabajo(1, "10:00", kSoloLunes);
    EXPECT_EQ(tick(hora(kLunes, 10, 0, 31)), std::vector<int>({1}));
    EXPECT_EQ(tick(hora(kLunes, 7, 1, 30)), std::vector<int>());
    EXPECT_EQ(tick(hora(kLunes, 10, 2, 32)), std::vector<int>());
    EXPECT_EQ(tick(hora(kLunes, 10, 3, 32)), std::vector<int>());
    // Set back three hours before its minute: the job still runs when 10:00 comes.
    trabajo(2, "12:00", kSoloLunes);
    EXPECT_EQ(tick(hora(kLunes, 9, 0, 0)), std::vector<int>());
    EXPECT_EQ(tick(hora(kLunes, 12, 0, 10)), std::vector<int>({2}));
    // The next Monday both run again.
    EXPECT_EQ(tick(hora(kLunes + 7, 12, 0, 0)), std::vector<int>({1, 2}));
}

// Summer time ends at 12:11:35 and the clock shows 11:11:35 again; the timer started at 12:10.
// The repeated hour's minutes it never examined run as the clock shows them, once; those it
// examined do not run again when they come round, and the first minute past them does.
TEST_F(ModuloTest, TheRepeatedHourRunsTheMinutesTheTimerNeverExamined)
{
    trabajo(1, "11:12", kSoloLunes);
    trabajo(2, "11:13", kSoloLunes);
    trabajo(3, "12:11", kSoloLunes);
    trabajo(4, "12:12", kSoloLunes);
    const struct {
        int h, m;
        std::vector<int> corren;
    } ticks[] = {{12, 10, {}}, {12, 11, {3}}, {11, 12, {1}}, {11, 13, {2}},
                 {11, 14, {}}, {12, 10, {}}, {12, 11, {}}, {12, 12, {4}}};
    for (const auto &t : ticks) {
        SCOPED_TRACE(std::to_string(t.h) + ":" + std::to_string(t.m));
        EXPECT_EQ(tick(hora(kLunes, t.h, t.m, 5)), t.corren);
    }
}

// A restart of the service: the new timer's first tick falls in the due minute of a job. The
// tick chooses the job whatever its ULTIMA_COPIA holds; once its run has the job to itself,
// only a successful run started in the due minute (its history row named then, flagged "N")
// holds it back. A run that goes ahead fails at once (kCorridaFallida).
TEST_F(ModuloTest, AfterARestartOnlyASuccessfulRunStartedInTheDueMinuteStandsForIt)
{
    const LogLine yaRealizada{2, "TimerRealizarCopiaTimer: Copia 1 de las 10:00 ya realizada; no se repite"};
    const struct {
        const char *ultimaCopia; // NULL for none
        const char *historial;   // the history row's name and flag; none when empty
        const char *bandera;
        bool corre;
    } casos[] = {
        {"NULL", "", "", true},
        {"'2024-01-15 10:00:40'", "", "", true}, // a run started earlier that ended in the minute
        {"'2024-01-15 10:00:40'", "BD.20240115.095930.FBK", "N", true},
        {"'2024-01-15 10:00:40'", "BD.20240115.100005.FBK", "S", true}, // failed
        {"NULL", "BD.20240114.100005.FBK", "N", true},                   // the day before
        {"'2024-01-15 10:00:40'", "BD.20240115.100005.FBK", "N", false},
        {"NULL", "BD.20240115.100059.FBK", "N", false},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(std::string(c.ultimaCopia) + " " + c.historial + " " + c.bandera);
        sql("DELETE FROM HISTORIAL_RESPALDO");
        sql("DELETE FROM RESPALDO");
        trabajo(1, "10:00", kSoloLunes);
        sql(std::string("UPDATE RESPALDO SET ULTIMA_COPIA = ") + c.ultimaCopia);
        if (*c.historial)
            sql(std::string("INSERT INTO HISTORIAL_RESPALDO (ID, NOMBRE_ARCHIVO, BD_PATH_DESTINO, CON_ERRORES) VALUES "
                            "(1, '") + c.historial + "', '/tmp', '" + c.bandera + "')");
        creaModulo();
        modulo->EjecutarRespaldo = [this](int id, std::optional<long long> minuto) {
            modulo->RealizarRespaldo(id, minuto);
        };
        desde = testing_support::LogLineCount(FRespaldoData->FicheroLog);
        tick(hora(kLunes, 10, 0, 50));
        const auto lineas = log();
        EXPECT_EQ(std::count(lineas.begin(), lineas.end(), yaRealizada), c.corre ? 0 : 1);
        EXPECT_EQ(std::count(lineas.begin(), lineas.end(), kCorridaFallida), c.corre ? 1 : 0);
    }
}

TEST_F(ModuloTest, OneFailingJobIsLoggedAndTheTickGoesOn)
{
    trabajo(1, "08:30", kSoloLunes);
    trabajo(2, "08:30", kSoloLunes);
    alEjecutar = [](int id) {
        if (id == 1) throw ibx::EIBError("violation of PRIMARY or UNIQUE KEY constraint \"PK_ID\"");
    };
    EXPECT_EQ(tick(hora(kLunes, 8, 30, 0)), std::vector<int>({2}));
    EXPECT_EQ(log(), std::vector<LogLine>({{0, "Error en TimerRealizarCopiaTimer: violation of PRIMARY or UNIQUE KEY "
                                                "constraint \"PK_ID\""}}));
}

// -------------------------------------------------------------------------------------------
// Trigger

class TriggerTest : public ModuloTest {
protected:
    void SetUp() override
    {
        ModuloTest::SetUp();
        bool started = true;
        modulo->ServiceStart(nullptr, started);
        ASSERT_TRUE(modulo->IdTCPServer1->Active());
        port = modulo->IdTCPServer1->BoundPort();
    }
    int port = 0;
};

TEST_F(TriggerTest, LinesRunTheirJobsInOrderAndNothingIsSentBack)
{
    struct Caso {
        const char *nombre;
        std::string bytes;
        std::vector<int> jobs;
    } casos[] = {
        {"LF", "7\n", {7}},
        {"CR LF", "7\r\n", {7}},
        {"two lines in one packet", "7\n9\n", {7, 9}},
        {"a line in pieces", "", {12}},
    };
    for (const auto &caso : casos) {
        SCOPED_TRACE(caso.nombre);
        ejecutados.clear();
        const int fd = conecta(port);
        ASSERT_GE(fd, 0);
        if (caso.bytes.empty()) {
            envia(fd, "1");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            envia(fd, "2\r");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            envia(fd, "\n");
        } else {
            envia(fd, caso.bytes);
        }
        EXPECT_EQ(espera(caso.jobs.size()), caso.jobs);
        EXPECT_EQ(estado(fd, 100), "open");
        close(fd);
    }
    // Each client's close is the connection-closed line, with an empty received text.
    const auto lineas = esperaLog(4);
    EXPECT_EQ(lineas, std::vector<LogLine>(4, {0, "IdTCPServer: Copia : Connection closed gracefully."}));
}

TEST_F(TriggerTest, ABadLineIsLoggedAndTheConnectionStaysUsable)
{
    const int fd = conecta(port);
    envia(fd, "abc\n");
    EXPECT_EQ(esperaLog(1), std::vector<LogLine>({{0, "IdTCPServer: Copia abc: 'abc' is not a valid integer value"}}));
    envia(fd, "8\n");
    EXPECT_EQ(espera(1), std::vector<int>({8}));
    EXPECT_EQ(estado(fd, 50), "open");
    close(fd);
}

TEST_F(TriggerTest, AClientClosingMidLineRunsNothing)
{
    const int fd = conecta(port);
    envia(fd, "12");
    close(fd);
    EXPECT_EQ(esperaLog(1), std::vector<LogLine>({{0, "IdTCPServer: Copia : Connection closed gracefully."}}));
    EXPECT_EQ(ejecutados, std::vector<int>());
}

// A client that never ends its line is cut off after 16,384 bytes; memory does not grow with
// what it sends, and other clients are served meanwhile.
TEST_F(TriggerTest, AnOverlongLineIsLoggedAndItsConnectionClosed)
{
    const int fd = conecta(port);
    const std::string megabyte(1 << 20, '7');
    ssize_t total = 0;
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = send(fd, megabyte.data(), megabyte.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        total += n;
    }
    EXPECT_LT(total, 64 << 20);
    EXPECT_EQ(esperaLog(1), std::vector<LogLine>({{0, "IdTCPServer: Copia : Line longer than 16384 bytes; connection closed."}}));
    close(fd);

    const int otro = conecta(port);
    envia(otro, std::string(16383, '0') + "5\r\n"); // exactly at the bound: a line
    EXPECT_EQ(espera(1), std::vector<int>({5}));
    // The cut connection's end wrote nothing more: no connection-closed line follows.
    EXPECT_EQ(log(), std::vector<LogLine>({{0, "IdTCPServer: Copia : Line longer than 16384 bytes; connection closed."}}));
    close(otro);
}

// At the port's bound a new client is served in place of the connection that has waited the
// longest for its next line: one log line for the burst, none for each connection closed. The
// others keep their connections and have their later lines run.
TEST_F(TriggerTest, AtTheBoundTheConnectionWaitingLongestMakesRoomOneLogLinePerBurst)
{
    modulo->IdTCPServer1->SetActive(false);
    modulo->IdTCPServer1->MaxConnections = 3;
    modulo->IdTCPServer1->SetActive(true);
    port = modulo->IdTCPServer1->BoundPort();
    std::vector<int> fds;
    for (int i = 1; i <= 5; ++i) {
        fds.push_back(conecta(port));
        envia(fds.back(), std::to_string(i) + "\n");
        ASSERT_EQ(espera(static_cast<std::size_t>(i)).size(), static_cast<std::size_t>(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(estado(fds[0], 1000), "closed");
    EXPECT_EQ(estado(fds[1], 1000), "closed");
    envia(fds[2], "6\n");
    EXPECT_EQ(espera(6), std::vector<int>({1, 2, 3, 4, 5, 6}));
    for (std::size_t i = 2; i < fds.size(); ++i) EXPECT_EQ(estado(fds[i], 20), "open");
    EXPECT_EQ(log(), std::vector<LogLine>({{0, "IdTCPServer: connection closed, waiting the longest for a line of 3 "
                                                "connections, for a new client"}}));
    for (int fd : fds) close(fd);
}

TEST_F(TriggerTest, HundredConnectionsAtOnce)
{
    alEjecutar = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) fds.push_back(conecta(port));
    for (int i = 0; i < 100; ++i) envia(fds[i], std::to_string(1000 + i) + "\n");
    auto ids = espera(100);
    std::sort(ids.begin(), ids.end());
    std::vector<int> esperados(100);
    std::iota(esperados.begin(), esperados.end(), 1000);
    EXPECT_EQ(ids, esperados);
    for (int fd : fds) close(fd);
}

TEST_F(TriggerTest, AfterAStopThePortRefusesConnections)
{
    const int abierta = conecta(port);
    ASSERT_GE(abierta, 0);
    bool stopped = true;
    modulo->ServiceStop(nullptr, stopped);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(conecta(port), -1);
    EXPECT_EQ(estado(abierta, 1000), "closed");
    close(abierta);
    // The DataSnap listener is not stopped.
    const int ds = conecta(modulo->DSTCPServerTransport1->BoundPort());
    EXPECT_GE(ds, 0);
    close(ds);
}

// -------------------------------------------------------------------------------------------
// Listeners

TEST_F(ModuloTest, DataSnapPortInUseLeavesTheTriggerClosed)
{
    const int ocupado = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ocupado, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ocupado, 1), 0);
    socklen_t len = sizeof a;
    getsockname(ocupado, reinterpret_cast<sockaddr *>(&a), &len);
    const int puerto = ntohs(a.sin_port);

    modulo->DSTCPServerTransport1->Port = puerto;
    bool started = true;
    modulo->ServiceStart(nullptr, started);
    EXPECT_TRUE(started);
    EXPECT_FALSE(modulo->IdTCPServer1->Active());
    EXPECT_EQ(log(), std::vector<LogLine>({{0, "Error iniciando servicio unable to listen on 127.0.0.1:" +
                                                    std::to_string(puerto) + ": Address already in use"}}));
    close(ocupado);
}

TEST_F(ModuloTest, DataSnapListenerServesUpToItsPoolSizeAndAnswersNothing)
{
    EXPECT_EQ(modulo->DSTCPServerTransport1->BindingAddress, "127.0.0.1");
    ASSERT_EQ(modulo->DSTCPServerTransport1->Filters.size(), 3u);
    EXPECT_EQ(modulo->DSTCPServerTransport1->Filters[2].FilterId, "ZLibCompression");
    modulo->DSTCPServerTransport1->PoolSize = 3;
    bool started = true;
    modulo->ServiceStart(nullptr, started);
    const int puerto = modulo->DSTCPServerTransport1->BoundPort();
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        fds.push_back(conecta(puerto));
        envia(fds.back(), "hola\n");
    }
    for (int i = 0; i < 200 && modulo->DSTCPServerTransport1->ConnectionCount() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int sobrante = conecta(puerto);
    EXPECT_EQ(estado(sobrante, 1000), "closed");
    for (int fd : fds) EXPECT_EQ(estado(fd, 20), "open");
    for (int fd : fds) close(fd);
    close(sobrante);
}

// -------------------------------------------------------------------------------------------
// Notice condition

TEST(CondicionAviso, AllFourTextsAndAPortAreNeeded)
{
    TCopiaSeguridad base;
    base.AVISO_EMAIL = true;
    base.EMAIL_DESTINO = "a@b.test";
    base.USUARIO_EMAIL = "u";
    base.PASS_EMAIL = "#<V\\U";
    base.SERVIDOR_SMTP = "smtp.test";
    base.PUERTO_EMAIL = 587;
    EXPECT_TRUE(TTalvorModuloRespaldo::CondicionAviso(base));
    std::vector<std::pair<const char *, std::function<void(TCopiaSeguridad &)>>> cambios = {
        {"AVISO_EMAIL off", [](TCopiaSeguridad &c) { c.AVISO_EMAIL = false; }},
        {"no recipient", [](TCopiaSeguridad &c) { c.EMAIL_DESTINO.clear(); }},
        {"no user", [](TCopiaSeguridad &c) { c.USUARIO_EMAIL.clear(); }},
        {"no password", [](TCopiaSeguridad &c) { c.PASS_EMAIL.clear(); }},
        {"no server", [](TCopiaSeguridad &c) { c.SERVIDOR_SMTP.clear(); }},
        {"port -1", [](TCopiaSeguridad &c) { c.PUERTO_EMAIL = -1; }},
    };
    for (auto &[nombre, cambio] : cambios) {
        TCopiaSeguridad c = base;
        cambio(c);
        EXPECT_FALSE(TTalvorModuloRespaldo::CondicionAviso(c)) << nombre;
    }
}

} // namespace
