#include "uFIBBackup.h"

#include "NotaChannelManager.h"
#include "ServiceStop.h"
#include "uRespaldoData.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

const char *const kLeerOpcion =
    "SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME='ChannelManagerActivo' AND OPTIONVALUE='TRUE'";
const char *const kDesactivar = "UPDATE CONFIG SET OPTIONVALUE='FALSE' WHERE OPTIONNAME='ChannelManagerActivo'";
const char *const kActivar = "UPDATE CONFIG SET OPTIONVALUE='TRUE' WHERE OPTIONNAME='ChannelManagerActivo'";
// The server's verbose output of a restore that read the copy to its end.
const char *const kRestoreFinished = "finishing, closing, and going home";

// How long a run tries to switch the option back on through connections of its own when its
// own connection is gone (the server restarted under the backup, say).
constexpr auto kReintentoOpcion = std::chrono::seconds(30);

} // namespace

void activarOpcionAparte(const std::string &databaseName, const rtl::TStringList &params)
{
    ibx::TIBDatabase bd;
    bd.DatabaseName = databaseName;
    bd.Params = params;
    bd.LoginPrompt = false;
    ibx::TIBTransaction transaccion;
    transaccion.SetDefaultDatabase(&bd);
    ibx::TIBSQL sql;
    sql.SetDatabase(&bd);
    sql.SetTransaction(&transaccion);
    bd.Open();
    transaccion.StartTransaction();
    sql.SQL.Add(kActivar);
    sql.ExecQuery();
    transaccion.Commit();
    bd.Close();
}

DatabaseLocation parseDatabasePath(const std::string &path)
{
    DatabaseLocation r;
    const std::size_t dosPuntos = path.find(':');
    if (dosPuntos == std::string::npos || path.front() == '/') {
        r.DbFile = path;
        return r;
    }
    const std::string cabeza = path.substr(0, dosPuntos);
    const std::size_t barra = cabeza.find('/');
    if (barra != std::string::npos) {
        r.Server = cabeza.substr(0, barra);
        r.Port = cabeza.substr(barra + 1);
    } else {
        r.Server = cabeza;
    }
    r.DbFile = path.substr(dosPuntos + 1);
    return r;
}

TFIBBackup::TFIBBackup(rtl::TComponent *owner) : rtl::TComponent(owner)
{
    crearComponentes();
}

TFIBBackup::TFIBBackup(rtl::TComponent *owner, const std::string &databasePath, ibx::TIBDatabase *sourceDatabase,
                       const std::string &sideFileStem, const std::string &sideFileSuffix,
                       const std::string &backupFile, TStatusLineEvent onStatusLine)
    : rtl::TComponent(owner), OnStatusLine(std::move(onStatusLine))
{
    crearComponentes();

    const DatabaseLocation ubicacion = parseDatabasePath(databasePath);
    DbFile = ubicacion.DbFile;
    Server = ubicacion.Server;
    Port = ubicacion.Port;
    SideFileSuffix = sideFileSuffix;
    SideFileStem = sideFileStem;
    SourceDatabase = sourceDatabase;
    TargetFile = backupFile;

    // From here until the option is back on, a stop of the service waits for this run; once
    // the wait is over the stop switches the option on itself, through a connection of its own.
    const std::string nombreConexion = SourceDatabase->DatabaseName;
    const rtl::TStringList parametros = SourceDatabase->Params;
    // The stop may run it after this object is gone: it holds copies only.
    auto apagada = std::make_shared<std::atomic<bool>>(false);
    nota_ = std::make_shared<NotaChannelManager>();
    ServerBackupStep paso([apagada, nota = nota_, nombreConexion, parametros] {
        if (!*apagada) return;
        activarOpcionAparte(nombreConexion, parametros);
        nota->Borrar();
    });
    conServicio_ = true;

    // A database whose option cannot be read (no CONFIG table) is not backed up: the
    // error leaves here.
    ChannelManagerWasActive = false;
    if (readChannelManagerOption()) {
        // Noted on disk first, so that no kill can leave the option off for good; without the
        // note the option stays on.
        try {
            nota_->Escribir(nombreConexion);
            ChannelManagerWasActive = true;
            *apagada = true;
            setChannelManagerOption(false);
        } catch (const ibx::EIBError &) {
            // Dropped: the backup goes on with the option as it was.
        } catch (const rtl::Exception &) {
            // Dropped: the note could not be written; the backup runs with the option on.
        }
    }

    try {
        acAutoBackupExecute(nullptr);
    } catch (...) {
        reactivarChannelManager();
        throw;
    }
    reactivarChannelManager();
}

void TFIBBackup::reactivarChannelManager()
{
    if (!ChannelManagerWasActive) return;
    try {
        setChannelManagerOption(true);
        if (nota_) nota_->Borrar();
        return;
    } catch (const ibx::EIBError &) {
        // Dropped: tried again below on a connection of its own.
    }
    // The run's connection may have gone with its server (a restart under the backup). When
    // the time is up the note stays: the next run or start switches the option on.
    const auto limite = std::chrono::steady_clock::now() + kReintentoOpcion;
    for (;;) {
        try {
            activarOpcionAparte(SourceDatabase->DatabaseName, SourceDatabase->Params);
            if (nota_) nota_->Borrar();
            return;
        } catch (const ibx::EIBError &) {
            // Dropped until the time is up: the backup's outcome is what the caller hears of.
        }
        if (std::chrono::steady_clock::now() >= limite) return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void TFIBBackup::crearComponentes()
{
    Backup = new ibx::TIBBackupService(this);
    Backup->Name = "Backup";
    Restore = new ibx::TIBRestoreService(this);
    Restore->Name = "Restore";
    for (ibx::TIBBackupRestoreService *servicio : {static_cast<ibx::TIBBackupRestoreService *>(Backup),
                                                   static_cast<ibx::TIBBackupRestoreService *>(Restore)}) {
        servicio->Params.Add("user_name=SYSDBA");
        servicio->Params.Add("password=" + passwordBD());
        servicio->LoginPrompt = false;
        servicio->Verbose = true;
    }
    Restore->Options = {ibx::TRestoreOption::Replace, ibx::TRestoreOption::CreateNewDB};

    // The transaction is created before its statements so that they are released first.
    TRANSACTION_CHANNEL = new ibx::TIBTransaction(this);
    TRANSACTION_CHANNEL->Name = "TRANSACTION_CHANNEL";
    SQLChannel = new ibx::TIBSQL(this);
    SQLChannel->Name = "SQLChannel";
    SQLChannel->SetTransaction(TRANSACTION_CHANNEL);
    QChannel = new ibx::TIBQuery(this);
    QChannel->Name = "QChannel";
    QChannel->SetTransaction(TRANSACTION_CHANNEL);
}

bool TFIBBackup::readChannelManagerOption()
{
    TRANSACTION_CHANNEL->SetDefaultDatabase(SourceDatabase);
    QChannel->SetDatabase(SourceDatabase);
    QChannel->Close();
    QChannel->SQL.Clear();
    QChannel->SQL.Add(kLeerOpcion);
    // Preparing needs an active transaction here; opening would start it anyway.
    if (!TRANSACTION_CHANNEL->InTransaction()) TRANSACTION_CHANNEL->StartTransaction();
    if (!QChannel->Prepared()) QChannel->Prepare();
    QChannel->Open();
    bool activo = false;
    if (!QChannel->IsEmpty()) {
        QChannel->First();
        activo = QChannel->FieldByName("OPTIONVALUE").AsString() == "TRUE";
    }
    QChannel->Close();
    return activo;
}

void TFIBBackup::setChannelManagerOption(bool on)
{
    try {
        TRANSACTION_CHANNEL->SetDefaultDatabase(SourceDatabase);
        SQLChannel->SetDatabase(SourceDatabase);
        if (!TRANSACTION_CHANNEL->InTransaction()) TRANSACTION_CHANNEL->StartTransaction();
        SQLChannel->Close();
        SQLChannel->SQL.Clear();
        SQLChannel->SQL.Add(on ? kActivar : kDesactivar);
        SQLChannel->ExecQuery();
        TRANSACTION_CHANNEL->Commit();
    } catch (const ibx::EIBError &) {
        if (TRANSACTION_CHANNEL->InTransaction()) TRANSACTION_CHANNEL->Rollback();
        throw;
    }
}

void TFIBBackup::acAutoBackupExecute(rtl::TObject *)
{
    Backup->Protocol = Server.empty() ? ibx::TProtocol::Local : ibx::TProtocol::TCP;
    Backup->BackupFile.Clear();
    Backup->BackupFile.Add(TargetFile);
    Backup->ServerName = Server;
    if (!Port.empty()) Backup->ServerName = Server + "/" + Port;
    Backup->DatabaseName = DbFile;
    runService(*Backup);
}

void TFIBBackup::runService(ibx::TIBBackupRestoreService &service)
{
    try {
        service.SetActive(true);
        if (OnServiceAttached) OnServiceAttached();
        service.ServiceStart();
        // Read to the end: the server has written the whole file only when its output ends.
        // A stop of the service gives the backup up between two lines.
        for (;;) {
            if (conServicio_ && ServerBackupStep::Stopping())
                throw EServiceStopping("the service is stopping: the backup of '" + DbFile + "' is given up");
            if (service.Eof()) break;
            StatusLines.push_back(service.GetNextLine());
            if (OnStatusLine) OnStatusLine(StatusLines.back());
        }
    } catch (...) {
        try {
            service.SetActive(false);
        } catch (const ibx::EIBError &) {
            // Dropped: the service's own error is the one to report.
        }
        throw;
    }
    service.SetActive(false);
}

std::string TFIBBackup::scratchDatabaseFor(const std::string &target)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return target + "." + std::to_string(getpid()) + "-" + std::to_string(ms) + ".tmp";
}

void TFIBBackup::restoreDatabase(const std::string &backupFile, const std::string &target,
                                 const std::function<void()> &beforeReplace)
{
    const ibx::TRestoreOptions options = Restore->Options;
    const bool verbose = Restore->Verbose;
    const std::string scratch = scratchDatabaseFor(target);
    // The server ends a restore from a truncated copy without an error, only its output stops
    // short of the closing line: the output is what tells a whole restore.
    Restore->Verbose = true;
    Restore->BackupFile.Clear();
    Restore->BackupFile.Add(backupFile);
    Restore->DatabaseName.Clear();
    Restore->DatabaseName.Add(scratch);
    // A new file: the restore that proves the copy replaces nothing.
    Restore->Options = {ibx::TRestoreOption::CreateNewDB};
    try {
        runWholeRestore();
        Restore->Options = options;
        if (beforeReplace) beforeReplace();
    } catch (...) {
        Restore->Options = options;
        Restore->Verbose = verbose;
        dropDatabaseQuietly(scratch);
        throw;
    }

    Restore->DatabaseName.Clear();
    Restore->DatabaseName.Add(target);
    try {
        runWholeRestore();
    } catch (const ibx::EIBError &e) {
        Restore->Verbose = verbose;
        throw ibx::EIBError(std::string(e.what()) + " (la copia restaurada queda en " + scratch + ")", e.SQLCode(),
                            e.IBErrorCode());
    }
    Restore->Verbose = verbose;
    dropDatabaseQuietly(scratch);
}

void TFIBBackup::runWholeRestore()
{
    const std::size_t first = StatusLines.size();
    runService(*Restore);
    for (std::size_t i = first; i < StatusLines.size(); ++i)
        if (StatusLines[i].find(kRestoreFinished) != std::string::npos) return;
    throw ibx::EIBError("la copia de seguridad está incompleta: el servidor no acabó de restaurarla");
}

void TFIBBackup::dropDatabaseQuietly(const std::string &path)
{
    try {
        ibx::TIBDatabase db;
        db.DatabaseName = (Restore->Protocol == ibx::TProtocol::Local ? ibx::LocalServerPrefix()
                                                                       : Restore->ServerName + ":") +
                          path;
        for (int i = 0; i < Restore->Params.Count(); ++i) db.Params.Add(Restore->Params[i]);
        db.Open();
        db.DropDatabase();
    } catch (const ibx::EIBError &) {
        // Dropped: a restore that failed early has created no database to drop.
    }
}
