// A job's whole run as the trigger port runs it (load, server backup, zip with a password,
// record, retention keeping one copy) paired with the server's own backup of the same database
// into the same folder (gbak -b -se), alternating which goes first. Run through
// bench/backup_run_bench.sh, which makes the database and the scratch folders.
//
//   backup_run_bench <database> <destination folder> [pairs]
#include "ConfigDb.h"
#include "uRespaldoData.h"
#include "uRespaldoServerContainer.h"

#include "indy/IdCoderUUE.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char *const kClaveZip = "Bench.2025";

// Job 1: the database into the folder, zipped with a password, one copy kept.
void creaTrabajo(const std::string &bd, const std::string &destino)
{
    ibx::TIBDatabase db;
    ibx::TIBTransaction tr;
    bench::AbreConfiguracion(db, tr);
    indy::TIdEncoderUUE uu;
    ibx::TIBSQL sql;
    sql.SetDatabase(&db);
    sql.SetTransaction(&tr);
    tr.StartTransaction();
    sql.SQL.Add("DELETE FROM HISTORIAL_RESPALDO");
    sql.ExecQuery();
    sql.Close();
    sql.SQL.Clear();
    sql.SQL.Add("DELETE FROM RESPALDO");
    sql.ExecQuery();
    sql.Close();
    sql.SQL.Clear();
    sql.SQL.Add("INSERT INTO RESPALDO (ID, NOMBRE_BD, IP_SERVIDOR, BD_PATH, BD_PATH_DESTINO, HORA_RESPALDO, COMPRIMIR,"
                " PASS_COMPRIMIR, FTP, GDRIVE, NUMCOPIAS_A_MANTENER, LUNES, MARTES, MIERCOLES, JUEVES, VIERNES, SABADO,"
                " DOMINGO) VALUES (1, 'Bench', '127.0.0.1', :BD, :DESTINO, '03:00', 'S', :CLAVE,"
                " 'N', 'N', 1, 'N', 'N', 'N', 'N', 'N', 'N', 'N')");
    sql.ParamByName("BD").SetAsString(bd);
    sql.ParamByName("DESTINO").SetAsString(destino);
    sql.ParamByName("CLAVE").SetAsString(uu.EncodeString(kClaveZip));
    sql.ExecQuery();
    tr.Commit();
}

// The flag of the job's newest history row ("N": success).
std::string ultimoResultado()
{
    ibx::TIBDatabase db;
    ibx::TIBTransaction tr;
    bench::AbreConfiguracion(db, tr);
    ibx::TIBQuery q;
    q.SetDatabase(&db);
    q.SetTransaction(&tr);
    q.SQL.Add("SELECT CON_ERRORES FROM HISTORIAL_RESPALDO WHERE ID = 1 ORDER BY NOMBRE_ARCHIVO DESC ROWS 1");
    tr.StartTransaction();
    q.Open();
    const std::string flag = q.Eof() ? "" : q.Fields(0).AsString();
    q.Close();
    tr.Commit();
    return flag;
}

double segundosDesde(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// gbak -b -se of the database into the folder, timed; the file is removed afterwards.
double gbak(const std::string &bd, const std::string &destino)
{
    const std::string salida = destino + "/gbak.fbk";
    const char *puerto = std::getenv("FB_PORT");
    const std::string servicio = std::string("localhost/") + (puerto ? puerto : "3050") + ":service_mgr";
    const std::string clave = FRespaldoData->PasswordBD;
    const auto t0 = Clock::now();
    const pid_t hijo = fork();
    if (hijo == 0) {
        execlp("gbak", "gbak", "-b", "-se", servicio.c_str(), bd.c_str(), salida.c_str(), "-user", "SYSDBA",
               "-password", clave.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int estado = 0;
    waitpid(hijo, &estado, 0);
    const double s = segundosDesde(t0);
    if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0) {
        std::fprintf(stderr, "gbak failed\n");
        std::exit(1);
    }
    std::filesystem::remove(salida);
    return s;
}

double corrida(TTalvorModuloRespaldo &modulo)
{
    const auto t0 = Clock::now();
    modulo.RealizarRespaldo(1);
    const double s = segundosDesde(t0);
    if (ultimoResultado() != "N") {
        std::fprintf(stderr, "the run failed\n");
        std::exit(1);
    }
    return s;
}

double mediana(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: backup_run_bench <database> <destination folder> [pairs]\n");
        return 2;
    }
    const std::string bd = argv[1], destino = argv[2];
    const int pares = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    new TFRespaldoData(nullptr);
    auto modulo = std::make_unique<TTalvorModuloRespaldo>(nullptr);
    creaTrabajo(bd, destino);

    corrida(*modulo); // warm-up: the database and the server's caches as in every later pair
    gbak(bd, destino);
    std::vector<double> ratios, runs, gbaks;
    for (int i = 0; i < pares; ++i) {
        double r, g;
        if (i % 2 == 0) {
            g = gbak(bd, destino);
            r = corrida(*modulo);
        } else {
            r = corrida(*modulo);
            g = gbak(bd, destino);
        }
        runs.push_back(r);
        gbaks.push_back(g);
        ratios.push_back(r / g);
        std::printf("pair %d: run %.2f s, gbak -b -se %.2f s, ratio %.2fx\n", i + 1, r, g, r / g);
        std::fflush(stdout);
    }
    std::uintmax_t zip = 0;
    for (const auto &e : std::filesystem::directory_iterator(destino))
        if (e.path().extension() == ".zip") zip = e.file_size();
    rusage uso{};
    getrusage(RUSAGE_SELF, &uso);
    std::printf("median: run %.2f s, gbak %.2f s, ratio %.2fx (range %.2f-%.2fx); zip %ju bytes; peak RSS %.1f MiB\n",
                mediana(runs), mediana(gbaks), mediana(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), zip, uso.ru_maxrss / 1024.0);
    return 0;
}
