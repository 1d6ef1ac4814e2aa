// The two ways a job starts (the minute timer and the trigger port) and the road they share.
#include "uRespaldoServerContainer.h"

#include "JobRunLock.h"
#include "NotaChannelManager.h"
#include "uRespaldoData.h"

#include "rtl/CodePage.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const char *const kColumnaDia[] = {"DOMINGO", "LUNES", "MARTES", "MIERCOLES", "JUEVES", "VIERNES", "SABADO"};

constexpr long long kMinutosDia = 24 * 60;
// The timer looks back at most one day: after a suspend or a clock set forward by days, each
// job runs once, not once per day missed.
constexpr long long kMaximoAtras = kMinutosDia;
// A clock set back by up to this much (the end of summer time, a correction) shows minutes
// again: those the timer examined are not examined again, the others are due as they come.
// Set back further, the timer starts afresh from the new time.
constexpr long long kRetrocesoTolerado = 2 * 60;
// Date-time values are read to this fraction of a second (the database's unit of time).
constexpr long long kUnidadesMinuto = 60 * 10000;

// Whole minutes since 30/12/1899 of a local date-time value; the seconds and their fractions
// are cut, so 08:01:59.7 is in minute 08:01.
long long minutoDe(double fecha)
{
    const long long unidades = std::llround(fecha * 86400.0 * 10000.0);
    return unidades >= 0 ? unidades / kUnidadesMinuto : -((-unidades + kUnidadesMinuto - 1) / kUnidadesMinuto);
}

// 0 for Sunday through 6 for Saturday.
int diaSemana(long long minuto)
{
    return rtl::DayOfWeek(static_cast<double>(minuto) / kMinutosDia) - 1;
}

// Whether a run of job id stands for its due minute `minuto`: a successful one that started in
// that minute (its history row, claimed when the run named its file, is stamped then).
bool corridaEnElMinuto(ibx::TIBQuery &consulta, int id, long long minuto)
{
    const rtl::TDateTimeParts p = rtl::DecodeDateTime(static_cast<double>(minuto) / kMinutosDia);
    char sello[32];
    std::snprintf(sello, sizeof sello, "%04d%02d%02d.%02d%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute);
    consulta.SQL.Add("SELECT COUNT(*) FROM HISTORIAL_RESPALDO H WHERE H.ID = :ID AND H.CON_ERRORES = 'N' AND "
                     "H.NOMBRE_ARCHIVO LIKE '%.________.______.FBK' AND "
                     "REVERSE(SUBSTRING(REVERSE(H.NOMBRE_ARCHIVO) FROM 7 FOR 13)) = :SELLO");
    consulta.ParamByName("ID").SetAsInteger(id);
    consulta.ParamByName("SELLO").SetAsString(sello);
    consulta.Transaction()->StartTransaction();
    consulta.Open();
    const bool hecha = consulta.Fields(0).AsInteger() > 0;
    consulta.Close();
    consulta.Transaction()->Commit();
    return hecha;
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

    // The minute is taken once per tick. The tick examines every minute the wall clock has
    // shown since the previous one, so a job whose minute passed while earlier runs held the
    // timer still runs; a minute already examined is skipped, also when a clock set back
    // shows it again.
    const double reloj = Reloj();
    const long long ahora = minutoDe(reloj);
    const auto tick = std::chrono::steady_clock::now();
    long long desde = ahora;
    if (ultimoMinuto_ >= 0 && ahora >= ultimoMinuto_) {
        desde = ultimoMinuto_ + 1;
    } else if (ultimoMinuto_ >= 0 && ultimoMinuto_ - ahora <= kRetrocesoTolerado) {
        // Set back since the previous tick: the clock has shown at most the time that really
        // passed (a tick's interval at least) before now.
        const double pasado = std::max(60.0, std::chrono::duration<double>(tick - ultimoTick_).count());
        desde = minutoDe(reloj - pasado / 86400.0);
    }
    desde = std::max(desde, ahora - kMaximoAtras + 1);

    std::vector<Pendiente> pendientes;
    try {
        // The connection test leaves the connection open for the query: one attachment per
        // tick instead of two (an attachment costs tens of milliseconds).
        conecta(ruta);
        IBQuery1->Close();
        IBQuery1->SQL.Clear();
        // The columns the choice reads, not the whole row: the tick reads every job each minute.
        IBQuery1->SQL.Add("SELECT ID, HORA_RESPALDO, DOMINGO, LUNES, MARTES, MIERCOLES, JUEVES, VIERNES, SABADO "
                          "FROM RESPALDO");
        if (!IBQuery1->Prepared()) IBQuery1->Prepare();
        IBQuery1->Open();
        IBQuery1->First();
        while (!IBQuery1->Eof()) {
            // A row that cannot be read is logged and skipped; the other jobs still run.
            try {
                const int id = IBQuery1->FieldByName("ID").AsInteger();
                const long long hora = minutoDe(IBQuery1->FieldByName("HORA_RESPALDO").AsDateTime());
                const long long minutoDelDia = ((hora % kMinutosDia) + kMinutosDia) % kMinutosDia;
                // The window holds at most one day, so each job is due at most once in it.
                for (long long dia = desde / kMinutosDia; dia <= ahora / kMinutosDia; ++dia) {
                    const long long minuto = dia * kMinutosDia + minutoDelDia;
                    if (minuto < desde || minuto > ahora || examinados_.count(minuto)) continue;
                    if (IBQuery1->FieldByName(kColumnaDia[diaSemana(minuto)]).AsAnsiString() != "S") continue;
                    if (yaCorrida(id, minuto)) continue;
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
    for (long long minuto = desde; minuto <= ahora; ++minuto) examinados_.insert(minuto);
    // Minutes further away than the clock may go back to, or than it was set back from, are
    // forgotten: a clock that reaches them again starts afresh there.
    examinados_.erase(examinados_.begin(), examinados_.lower_bound(ahora - kMaximoAtras - kRetrocesoTolerado));
    examinados_.erase(examinados_.upper_bound(ahora + kRetrocesoTolerado), examinados_.end());
    ultimoMinuto_ = ahora;
    ultimoTick_ = tick;

    // Earlier minutes first; within a minute, in the order of the table.
    std::stable_sort(pendientes.begin(), pendientes.end(),
                     [](const Pendiente &a, const Pendiente &b) { return a.minuto < b.minuto; });
    for (const Pendiente &p : pendientes) {
        // Marked before the run: one that fails or raises is not run again for this minute.
        ultimaCorrida_[p.id] = p.minuto;
        try {
            EjecutarRespaldo(p.id, p.minuto);
        } catch (const std::exception &e) {
            EscribirLog(0, std::string("Error en TimerRealizarCopiaTimer: ") + e.what());
        }
    }
}

bool TTalvorModuloRespaldo::yaCorrida(int id, long long minuto) const
{
    // Minutes are absolute, so a clock set back and forward again meets the same minute.
    // Across a restart, the run itself looks for one of the minute (RealizarRespaldo).
    const auto corrida = ultimaCorrida_.find(id);
    return corrida != ultimaCorrida_.end() && corrida->second == minuto;
}

void TTalvorModuloRespaldo::IdTCPServer1Execute(indy::TIdContext *context)
{
    if (!context->Connection->Connected()) return;
    std::string recibido;
    try {
        // As long as it takes: a client may keep its connection and send its next line when
        // it likes. The server closes a waiting connection only to make room for a new client.
        const std::string linea = context->Connection->IOHandler()->ReadLn();
        recibido = rtl::AnsiRoundTrip(linea);
        EjecutarRespaldo(rtl::StrToInt(linea), std::nullopt);
    } catch (const indy::EIdClosedForNewClient &) {
        // The server's one line for the burst tells of it.
    } catch (const indy::EIdReadLnMaxLineLengthExceeded &e) {
        // Nothing of the line is kept; the client that sent it is not heard any further.
        EscribirLog(0, "IdTCPServer: Copia " + recibido + ": " + e.what());
        context->Connection->Disconnect();
    } catch (const std::exception &e) {
        EscribirLog(0, "IdTCPServer: Copia " + recibido + ": " + e.what());
    }
}

void TTalvorModuloRespaldo::RealizarRespaldo(int id, std::optional<long long> minutoDebido)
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
    if (minutoDebido) {
        // The timer chose the job from what the table held when the tick began; a trigger run
        // may have started in the due minute since, and the run lock waited for it. A run that
        // failed, or one that started before the minute, does not stand for it.
        ibx::TIBQuery comprobacion;
        comprobacion.SetDatabase(bd);
        comprobacion.SetTransaction(transaccion);
        if (corridaEnElMinuto(comprobacion, id, *minutoDebido)) {
            const rtl::TDateTimeParts p = rtl::DecodeDateTime(static_cast<double>(*minutoDebido) / kMinutosDia);
            char hora[8];
            std::snprintf(hora, sizeof hora, "%02d:%02d", p.Hour, p.Minute);
            EscribirLog(2, "TimerRealizarCopiaTimer: Copia " + std::to_string(id) + " de las " + hora +
                               " ya realizada; no se repite");
            return;
        }
    }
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
