// The service module: host of everything that runs after start-up. It owns the minute timer
// and the trigger server that start backup jobs, the DataSnap listener, the configuration
// database components of the scheduler and the client components lent to each run.
#pragma once

#include "TCopiaSeguridad.h"
#include "uVistaPaths.h"

#include "datasnap/DSServer.h"
#include "ibx/IBX.h"
#include "indy/IdFTP.h"
#include "indy/IdHTTP.h"
#include "indy/IdTCPServer.h"
#include "rest/RESTClient.h"
#include "rtl/Classes.h"
#include "rtl/Timer.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

class TTalvorModuloRespaldo : public rtl::TDataModule {
public:
    // Creates the components and tests the connection to the configuration database.
    explicit TTalvorModuloRespaldo(rtl::TComponent *owner);
    ~TTalvorModuloRespaldo() override;
    std::string ClassName() const override { return "TTalvorModuloRespaldo"; }

    // Service properties.
    static const char *const kName;        // "TalvorModuloRespaldo", also the display name
    static const char *const kDescription; // "Servicio de copias de seguridad"
    // The system account the unit runs under (see README).
    static const char *const kServiceStartName;

    // Components, owned by the module, in this order.
    datasnap::TDSServer *DSServer1;
    datasnap::TDSTCPServerTransport *DSTCPServerTransport1;
    rtl::TTimer *TimerRealizarCopia;
    ibx::TIBDatabase *BDRESPALDO;
    ibx::TIBQuery *IBQuery1;
    ibx::TIBTransaction *TranSIS;
    // The settings of the clients each run gets; every run makes clients of its own from
    // them (RealizarRespaldo), so no two threads share one.
    rest::TRESTRequest *RESTRequest1;
    rest::TRESTClient *RESTClient1;
    indy::TIdHTTP *IdHTTP1;
    indy::TIdTCPServer *IdTCPServer1;
    indy::TIdFTP *IdFTP1;

    // OnStart: DataSnap listener (2116), then the trigger server (50003).
    void ServiceStart(rtl::TObject *sender, bool &started);
    // OnStop: the trigger server only.
    void ServiceStop(rtl::TObject *sender, bool &stopped);
    // Points BDRESPALDO at the configuration database, opens and closes it. A database
    // error becomes a log line; anything else reaches the caller.
    void ProbarConexion(const AnsiString &path);

    // OnTimer of TimerRealizarCopia: runs the jobs due since the previous tick.
    void TimerRealizarCopiaTimer(rtl::TObject *sender);
    // OnExecute of IdTCPServer1: reads one line, runs the job it names.
    void IdTCPServer1Execute(indy::TIdContext *context);

    // The road of one job (load, run, record, retention, notice), on a connection and clients
    // of its own; only one road per job at a time. Failures of loading and recording raise.
    // minutoDebido: the due minute (local minutes since 30/12/1899) of a run the timer starts;
    // once the job is its own, a successful run of it that started in that minute stands for
    // the minute and this one is skipped. None for the trigger, which always runs.
    void RealizarRespaldo(int id, std::optional<long long> minutoDebido = std::nullopt);
    // What the timer and the trigger call for a job; RealizarRespaldo unless a test replaces it.
    std::function<void(int id, std::optional<long long> minutoDebido)> EjecutarRespaldo;
    // Local time now (days since 30/12/1899, time of day as the fraction); tests replace it.
    std::function<double()> Reloj;

    // Whether a run's notice is sent: AVISO_EMAIL set, recipient, user, stored password and
    // server not empty, port not -1.
    static bool CondicionAviso(const TCopiaSeguridad &copia);

private:
    // ProbarConexion without the close: the connection stays open for the caller. False
    // (and the log line) when a database error stopped it.
    bool conecta(const AnsiString &path);

    // Whether this timer has already run job id for its due minute `minuto`.
    bool yaCorrida(int id, long long minuto) const;

    // The local minute (minutes since 30/12/1899 on the wall clock) of the last tick that read
    // the job table, -1 before the first, and when it came on the steady clock.
    long long ultimoMinuto_ = -1;
    std::chrono::steady_clock::time_point ultimoTick_;
    // The local minutes the timer has examined, as the wall clock labels them, within about a
    // day of the last tick: a clock set back (the repeated hour at the end of summer time)
    // shows them again, and only those it never examined are due.
    std::set<long long> examinados_;
    // The due minute each job last ran for, from this timer.
    std::map<int, long long> ultimaCorrida_;
};

// The one instance.
extern TTalvorModuloRespaldo *TalvorModuloRespaldo;
