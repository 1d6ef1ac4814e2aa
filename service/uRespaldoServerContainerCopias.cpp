// The two ways a job starts (the minute timer and the trigger port) and the road they share.
#include "uRespaldoServerContainer.h"

#include "JobRunLock.h"
#include "NotaChannelManager.h"
#include "uRespaldoData.h"

#include "rtl/CodePage.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

const char *const kColumnaDia[] = {"DOMINGO", "LUNES", "MARTES", "MIERCOLES", "JUEVES", "VIERNES", "SABADO"};

constexpr long long kMinutosDia = 24 * 60;
// The timer looks back at most one day: after a suspend or a clock set forward by days, each
// job runs once, not once per day missed.
constexpr long long kMaximoAtras = kMinutosDia;
// A clock set back by up to this much (the end of summer time, a correction) waits for the
// minutes already examined to pass again; set back further, the timer starts afresh from the
// new time rather than staying idle for days.
constexpr long long kRetrocesoTolerado = 2 * 60;

// Whole minutes since 30/12/1899 of a local date-time value; seconds play no part.
long long minutoDe(double fecha)
{
    return static_cast<long long>(std::floor(std::llround(fecha * 86400.0) / 60.0));
}

// 0 for Sunday through 6 for Saturday.
int diaSemana(long long minuto)
{
    return rtl::DayOfWeek(static_cast<double>(minuto) / kMinutosDia) - 1;
}

struct Pendiente {
    long long minuto;
    int id;
};

} // namespace

void TTalvorModuloRespaldo::TimerRealizarCopiaTimer(rtl::TObject *)
{
    const std::string ruta =
        GetVistaPaths()->CommonAppDataPath() + "/Talvor Informatica/Zoziruzuv" + "/data/" + "RESPALDOS.SISTEMA.FDB";
    if (!FRespaldoData->ExisteFichero(ruta)) {
        EscribirLog(2, "No existe la ruta de la base de datos: " + ruta);
        return;
    }

    // The minute is taken once per tick. The tick examines every minute since the last one
    // it examined, so a job whose minute passed while earlier runs held the timer still runs.
    const long long ahora = minutoDe(Reloj());
    long long desde = ultimoMinuto_ < 0 ? ahora : ultimoMinuto_ + 1;
    if (ultimoMinuto_ - ahora > kRetrocesoTolerado) desde = ahora;
    desde = std::max(desde, ahora - kMaximoAtras + 1);

    std::vector<Pendiente> pendientes;
    try {
        // The connection test leaves the connection open for the query: one attachment per
        // tick instead of two (an attachment costs tens of milliseconds).
        conecta(ruta);
        IBQuery1->Close();
        IBQuery1->SQL.Clear();
        // The columns the choice reads, not the whole row: the tick reads every job each minute.
        IBQuery1->SQL.Add("SELECT ID, HORA_RESPALDO, ULTIMA_COPIA, DOMINGO, LUNES, MARTES, MIERCOLES, JUEVES, "
                          "VIERNES, SABADO FROM RESPALDO");
        if (!IBQuery1->Prepared()) IBQuery1->Prepare();
        IBQuery1->Open();
        IBQuery1->First();
        while (!IBQuery1->Eof()) {
            // A row that cannot be read is logged and skipped; the other jobs still run.
            try {
                const int id = IBQuery1->FieldByName("ID").AsInteger();
                const long long hora = minutoDe(IBQuery1->FieldByName("HORA_RESPALDO").AsDateTime());
                const long long minutoDelDia = ((hora % kMinutosDia) + kMinutosDia) % kMinutosDia;
                const auto &campoUltima = IBQuery1->FieldByName("ULTIMA_COPIA");
                const long long ultima = campoUltima.IsNull() ? -1 : minutoDe(campoUltima.AsDateTime());
                // The window holds at most one day, so each job is due at most once in it.
                for (long long dia = desde / kMinutosDia; dia <= ahora / kMinutosDia; ++dia) {
                    const long long minuto = dia * kMinutosDia + minutoDelDia;
                    if (minuto < desde || minuto > ahora) continue;
                    if (IBQuery1->FieldByName(kColumnaDia[diaSemana(minuto)]).AsAnsiString() != "S") continue;
                    if (yaCorrida(id, minuto, ultima)) continue;
                    pendientes.push_back({minuto, id});
                }
            } catch (const std::exception &e) {
                EscribirLog(0, std::string("Error en TimerRealizarCopiaTimer: ") + e.what());
            }
            IBQuery1->Next();
        }
        IBQuery1->Close();
        // Neither a transaction nor the connection is held between ticks: a transaction
        // would hold back the server's garbage collection for as long as the service runs.
        TranSIS->Commit();
        BDRESPALDO->Close();
    } catch (const std::exception &e) {
        // The minutes stay unexamined: the next tick that reads the table runs their jobs.
        EscribirLog(0, std::string("Error en TimerRealizarCopiaTimer: ") + e.what());
        return;
    }
    if (ahora >= desde) ultimoMinuto_ = ahora;

    // Earlier minutes first; within a minute, in the order of the table.
    std::stable_sort(pendientes.begin(), pendientes.end(),
                     [](const Pendiente &a, const Pendiente &b) { return a.minuto < b.minuto; });
    for (const Pendiente &p : pendientes) {
        // Marked before the run: one that fails or raises is not run again for this minute.
        ultimaCorrida_[p.id] = p.minuto;
        try {
            EjecutarRespaldo(p.id);
        } catch (const std::exception &e) {
            EscribirLog(0, std::string("Error en TimerRealizarCopiaTimer: ") + e.what());
        }
    }
}

bool TTalvorModuloRespaldo::yaCorrida(int id, long long minuto, long long ultimaCopia) const
{
    // Minutes are absolute, so a clock set back and forward again meets the same minute.
    const auto corrida = ultimaCorrida_.find(id);
    if (corrida != ultimaCorrida_.end() && corrida->second == minuto) return true;
    // The database keeps the last copy's time across restarts. A copy made at or after the due
    // minute, within the day after it, stands for that minute; a last copy dated further on
    // comes from a clock that was wrong then and does not hold the job back.
    return ultimaCopia >= minuto && ultimaCopia < minuto + kMinutosDia;
}

void TTalvorModuloRespaldo::IdTCPServer1Execute(indy::TIdContext *context)
{
    if (!context->Connection->Connected()) return;
    std::string recibido;
    try {
        const std::string linea = context->Connection->IOHandler()->ReadLn();
        recibido = rtl::AnsiRoundTrip(linea);
        EjecutarRespaldo(rtl::StrToInt(linea));
    } catch (const indy::EIdReadLnMaxLineLengthExceeded &e) {
        // Nothing of the line is kept; the client that sent it is not heard any further.
        EscribirLog(0, "IdTCPServer: Copia " + recibido + ": " + e.what());
        context->Connection->Disconnect();
    } catch (const std::exception &e) {
        EscribirLog(0, "IdTCPServer: Copia " + recibido + ": " + e.what());
    }
}

void TTalvorModuloRespaldo::RealizarRespaldo(int id)
{
    JobRunLock bloqueo(id);
    // A "ChannelManagerActivo" left off by a run that could not switch it back on.
    ReactivarChannelManagerPendientes();

    // Everything this run creates is its own: a connection to the configuration database and
    // the network clients, so runs on other threads share nothing with it.
    rtl::TComponent propietario(nullptr);
    auto *bd = new ibx::TIBDatabase(&propietario);
    bd->DatabaseName = FRespaldoData->NombreConexion(FRespaldoData->RutaBD());
    bd->Params.Add("user_name=SYSDBA");
    bd->Params.Add("password=" + FRespaldoData->PasswordBD);
    auto *transaccion = new ibx::TIBTransaction(&propietario);
    transaccion->Params.Add("read_committed");
    transaccion->Params.Add("rec_version");
    transaccion->Params.Add("nowait");
    transaccion->SetDefaultDatabase(bd);
    bd->SetDefaultTransaction(transaccion);
    bd->Open(); // the loader starts its transaction before it opens a query
    auto *consulta = new ibx::TIBQuery(&propietario);
    consulta->SetDatabase(bd);
    consulta->SetTransaction(transaccion);
    auto *ftp = new indy::TIdFTP(&propietario);
    ftp->ConnectTimeout = IdFTP1->ConnectTimeout;
    auto *cliente = new rest::TRESTClient(&propietario);
    auto *peticion = new rest::TRESTRequest(&propietario);
    peticion->Client = cliente;
    auto *http = new indy::TIdHTTP(&propietario);
    http->Request = IdHTTP1->Request;

    auto copia = std::make_unique<TCopiaSeguridad>();
    copia->SetID(id);
    copia->CargarRespaldo(consulta);
    const int resultado = copia->RealizarCopia(&propietario, peticion, cliente, http, consulta);
    copia->RegistrarCopia(consulta, resultado);
    copia->ComprobarCopiasAMantener(consulta, peticion, cliente, http, ftp);
    if (CondicionAviso(*copia)) FRespaldoData->EnviarCorreo(*copia, resultado);
}
