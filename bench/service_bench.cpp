// Service benchmarks (run through bench/service_bench.sh, which gives them a scratch folder):
//   tick     the scheduler's tick over 1,000 job rows when no job is due (target < 50 ms)
//   trigger  jobs per second through the trigger port for jobs whose database does not
//            exist (the fast failure path of the whole road), 16 clients at once
#include "ConfigDb.h"
#include "uRespaldoData.h"
#include "uRespaldoServerContainer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void ejecuta(ibx::TIBDatabase &db, ibx::TIBTransaction &tr, const std::string &text)
{
    ibx::TIBQuery q;
    q.SetDatabase(&db);
    q.SetTransaction(&tr);
    q.SQL.Add(text);
    q.ExecSQL();
}

// n job rows, ids from 1, due at 03:00 on every weekday, with a database that does not exist,
// all into the destination BENCH_DEST (a folder that passes the destination check).
void trabajos(int n)
{
    const char *destino = std::getenv("BENCH_DEST");
    ibx::TIBDatabase db;
    ibx::TIBTransaction tr;
    bench::AbreConfiguracion(db, tr);
    ejecuta(db, tr, "DELETE FROM HISTORIAL_RESPALDO");
    ejecuta(db, tr, "DELETE FROM RESPALDO");
    for (int id = 1; id <= n; ++id)
        ejecuta(db, tr,
                "INSERT INTO RESPALDO (ID, NOMBRE_BD, IP_SERVIDOR, BD_PATH, BD_PATH_DESTINO, HORA_RESPALDO, COMPRIMIR,"
                " FTP, GDRIVE, NUMCOPIAS_A_MANTENER, LUNES, MARTES, MIERCOLES, JUEVES, VIERNES, SABADO, DOMINGO)"
                " VALUES (" + std::to_string(id) + ", 'BD', '127.0.0.1', '/nonexistent/BD" + std::to_string(id) +
                ".FDB', '" + std::string(destino ? destino : "/tmp") + "', '03:00', 'N', 'N', 'N', 0, 'S', 'S', 'S', 'S', 'S', 'S', 'S')");
    tr.Commit();
}

void tick(TTalvorModuloRespaldo &modulo)
{
    trabajos(1000);
    double reloj = 45306 + 10.0 / 24; // Monday 10:00: nothing is due
    modulo.Reloj = [&reloj] { return reloj; };
    int ejecutados = 0;
    modulo.EjecutarRespaldo = [&ejecutados](int, std::optional<long long>) { ++ejecutados; };
    std::vector<double> ms;
    for (int i = 0; i < 30; ++i) {
        reloj += 1.0 / 1440;
        const auto t0 = Clock::now();
        modulo.TimerRealizarCopiaTimer(nullptr);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::vector<double> prueba;
    const std::string ruta = FRespaldoData->RutaBD();
    for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        modulo.ProbarConexion(ruta);
        prueba.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(prueba.begin(), prueba.end());
    std::sort(ms.begin(), ms.end());
    std::printf("connection test alone (attach and detach): median %.1f ms\n", prueba[prueba.size() / 2]);
    std::printf("tick over 1000 rows, none due: median %.1f ms, max %.1f ms (%d jobs run)\n", ms[ms.size() / 2],
                ms.back(), ejecutados);
}

void trigger(TTalvorModuloRespaldo &modulo)
{
    constexpr int kClientes = 16, kLineas = 50;
    trabajos(kClientes);
    modulo.EjecutarRespaldo = [&modulo](int id, std::optional<long long> minuto) { modulo.RealizarRespaldo(id, minuto); };
    modulo.IdTCPServer1->DefaultPort = 0;
    modulo.DSTCPServerTransport1->Port = 0;
    bool started = true;
    modulo.ServiceStart(nullptr, started);
    const int port = modulo.IdTCPServer1->BoundPort();

    const auto t0 = Clock::now();
    std::vector<std::thread> clientes;
    for (int c = 0; c < kClientes; ++c)
        clientes.emplace_back([c, port] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
            std::string lineas;
            for (int i = 0; i < kLineas; ++i) lineas += std::to_string(c + 1) + "\n";
            (void)!send(fd, lineas.data(), lineas.size(), MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
            char b;
            (void)!recv(fd, &b, 1, 0); // the server has read every line when it closes
            close(fd);
        });
    for (auto &t : clientes) t.join();
    // Deactivating waits for nothing; the destructor of the module waits for the threads.
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("trigger, %d clients x %d lines, jobs without database: %.0f jobs/s (%.2f s)\n", kClientes, kLineas,
                kClientes * kLineas / s, s);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string que = argc > 1 ? argv[1] : "all";
    new TFRespaldoData(nullptr);
    auto modulo = std::make_unique<TTalvorModuloRespaldo>(nullptr);
    if (que == "tick" || que == "all") tick(*modulo);
    if (que == "trigger" || que == "all") trigger(*modulo);
    return 0;
}
