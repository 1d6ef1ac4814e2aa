// One backup run: server backup, copy to a network share, zip, FTP and cloud uploads.
#include "TCopiaSeguridad.h"

#include "CarpetaPropia.h"

#include "BackupName.h"
#include "DestinationFolder.h"
#include "ServiceStop.h"
#include "indy/CurlSession.h"
#include "rtl/SysUtils.h"
#include "uFIBBackup.h"
#include "uRespaldoData.h"
#include "uGoogleDrive.h"
#include "win32/winbase.h"
#include "win32/shlobj.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A file left behind is harmless here: failures of the deletion go unnoticed.
void borraFichero(const std::string &ruta)
{
    std::error_code ec;
    std::filesystem::remove(ruta, ec);
}

// What a run creates and releases on every way out: the backup form first, then the
// connection, closed when it is connected.
struct RecursosCopia {
    std::unique_ptr<ibx::TIBDatabase> bd;
    std::unique_ptr<TFIBBackup> backup;

    ~RecursosCopia()
    {
        backup.reset();
        if (!bd) return;
        try {
            if (bd->Connected()) bd->Close();
        } catch (const std::exception &) {
            // Dropped: the run's outcome is already decided; the connection goes anyway.
        }
        bd.reset();
    }
};

// The cloud step: the zip uploaded to the job's drive account, its identifier kept in
// GDRIVE_ID. -1 when the job has no authorization code or the drive stored nothing; other
// failures raise.
int subirNube(TCopiaSeguridad &job, const std::string &destino, const std::string &zip, rest::TRESTRequest *request,
              rest::TRESTClient *client, indy::TIdHTTP *http)
{
    auto cuenta = nuevaCuentaNube(http);
    if (job.KEY_GDRIVE.empty()) return -1;
    int resultado = 0;
    cuenta->AuthCode = job.KEY_GDRIVE;
    cuenta->RefreshToken = job.TOKEN_REFRESH;
    if (!job.COMPRIMIR) job.Comprimir(destino, false);
    cuenta->Authorize(); // its result is not what counts: the drive's answer is
    auto drive = std::make_unique<TGooDrive>(cuenta.get());
    const net::FileIdentity *esperado = job.zipEscrito(zip);
    if (AntesDeSubirZip) AntesDeSubirZip(zip);
    job.GDRIVE_ID = drive->SubirArchivo(zip, request, client, esperado);
    if (job.GDRIVE_ID.empty()) resultado = -1;
    if (!job.COMPRIMIR) borraFichero(zip);
    return resultado;
}

// The run's backup file, made empty by the service before the server writes into it (see
// createEmptyFile) and kept open for reading until the run ends. Unless the backup was made
// in it, it is removed again when the run ends, as long as the name still holds that file.
class FicheroReservado {
public:
    FicheroReservado() = default;
    FicheroReservado(const FicheroReservado &) = delete;
    FicheroReservado &operator=(const FicheroReservado &) = delete;
    ~FicheroReservado() { borra(); }

    // 0, or the error number of the exclusive creation (EEXIST: the name is taken).
    int crea(int carpeta, const std::string &nombre)
    {
        const int error = createEmptyFile(carpeta, nombre, &id_, &fd_);
        if (error == 0) carpeta_ = carpeta, nombre_ = nombre;
        return error;
    }
    bool creado() const { return carpeta_ >= 0; }
    const FileId &id() const { return id_; }
    // The file made, open for reading: whatever the server does with the name, it reads
    // what the server wrote into that file.
    int descriptor() const { return fd_; }
    // Still the file made here, a regular file (never a link or a FIFO put in its place).
    bool esElMismo(struct stat *st) const
    {
        return creado() && statRegular(carpeta_, nombre_, st) && FileId{st->st_dev, st->st_ino} == id_;
    }
    void conserva() { carpeta_ = -1; }
    // Also closes the file (kept or not).
    void borra()
    {
        struct stat st {};
        if (esElMismo(&st)) (void)unlinkat(carpeta_, nombre_.c_str(), 0);
        carpeta_ = -1;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int carpeta_ = -1; // not owned: the run's folder handle outlives this
    std::string nombre_;
    FileId id_;
    int fd_ = -1;
};

// The run's history row, flagged failed and without a drive identifier (NULL: not yet
// completed), written before anything is written under the name. False when the name is not
// free: the job already has a row of that name, or another job has one in the same
// destination. Other database errors (a name longer than the column) raise.
bool reservaHistorial(ibx::TIBQuery *registro, int id, const std::string &nombre, const std::string &destino)
{
    static const char *const kOcupado =
        "NOMBRE_ARCHIVO = :NOMBRE AND (ID = :ID OR BD_PATH_DESTINO = :BD_PATH_DESTINO)";
    auto transaccion = std::make_unique<ibx::TIBTransaction>();
    transaccion->SetDefaultDatabase(registro->Database());
    auto sql = std::make_unique<ibx::TIBSQL>();
    sql->SetDatabase(registro->Database());
    sql->SetTransaction(transaccion.get());
    transaccion->StartTransaction();
    sql->SQL.Add("INSERT INTO HISTORIAL_RESPALDO (ID,NOMBRE_ARCHIVO,BD_PATH_DESTINO,GDRIVE_ID,CON_ERRORES)");
    sql->SQL.Add(" SELECT CAST(:ID AS INTEGER), CAST(:NOMBRE AS VARCHAR(150)), CAST(:BD_PATH_DESTINO AS VARCHAR(250)),"
                 " NULL, 'S' FROM RDB$DATABASE");
    sql->SQL.Add(std::string(" WHERE NOT EXISTS (SELECT 1 FROM HISTORIAL_RESPALDO WHERE ") + kOcupado + ")");
    sql->ParamByName("ID").SetAsInteger(id);
    sql->ParamByName("NOMBRE").SetAsString(nombre);
    sql->ParamByName("BD_PATH_DESTINO").SetAsString(destino);
    try {
        sql->ExecQuery();
    } catch (const ibx::EIBError &) {
        // Another process took the name between the test and the insert: not free either.
        transaccion->Rollback();
        bool existe = false;
        try {
            auto consulta = std::make_unique<ibx::TIBQuery>();
            consulta->SetDatabase(registro->Database());
            consulta->SetTransaction(transaccion.get());
            consulta->SQL.Add(std::string("SELECT COUNT(*) FROM HISTORIAL_RESPALDO WHERE ") + kOcupado);
            consulta->ParamByName("ID").SetAsInteger(id);
            consulta->ParamByName("NOMBRE").SetAsString(nombre);
            consulta->ParamByName("BD_PATH_DESTINO").SetAsString(destino);
            consulta->Open();
            existe = consulta->Fields(0).AsInteger() > 0;
            consulta->Close();
            transaccion->Commit();
        } catch (const ibx::EIBError &) {
            // Dropped: the insert's own error is the one to report.
            if (transaccion->InTransaction()) transaccion->Rollback();
        }
        if (existe) return false;
        throw;
    }
    const bool insertada = sql->RowsAffected() > 0;
    sql->Close();
    transaccion->Commit();
    return insertada;
}

// The names of the job's history rows other than actual.
std::set<std::string> nombresDelJob(ibx::TIBQuery *registro, int id, const std::string &actual)
{
    auto transaccion = std::make_unique<ibx::TIBTransaction>();
    transaccion->SetDefaultDatabase(registro->Database());
    auto consulta = std::make_unique<ibx::TIBQuery>();
    consulta->SetDatabase(registro->Database());
    consulta->SetTransaction(transaccion.get());
    consulta->SQL.Add("SELECT NOMBRE_ARCHIVO FROM HISTORIAL_RESPALDO WHERE ID = :ID");
    consulta->ParamByName("ID").SetAsInteger(id);
    transaccion->StartTransaction();
    consulta->Open();
    std::set<std::string> nombres;
    for (; !consulta->Eof(); consulta->Next()) nombres.insert(consulta->Fields(0).AsString());
    consulta->Close();
    transaccion->Commit();
    nombres.erase(actual);
    return nombres;
}

// The temporary files (".<backup or zip>.<12 hex digits>.tmp") that a killed run of this job
// left in the folder open at carpeta: the name inside must be one of the job's runs. Only
// regular files go; nothing is followed.
void borraTemporalesDelJob(int carpeta, const std::set<std::string> &nombres)
{
    std::set<std::string> propios;
    for (const std::string &n : nombres) {
        propios.insert(n);
        propios.insert(RutaZip(n));
    }
    static const std::regex temporal(R"(^\.(.+)\.[0-9a-f]{12}\.tmp$)");
    // A reading position of its own: the run's handle stays as it was.
    const int dfd = openat(carpeta, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR *dir = fdopendir(dfd);
    if (!dir) {
        close(dfd);
        return;
    }
    std::vector<std::string> borrar;
    while (const dirent *e = readdir(dir)) {
        std::cmatch m;
        if (!std::regex_match(e->d_name, m, temporal) || !propios.count(m[1].str())) continue;
        struct stat st {};
        if (statRegular(carpeta, e->d_name, &st)) borrar.push_back(e->d_name);
    }
    for (const std::string &n : borrar) (void)unlinkat(carpeta, n.c_str(), 0);
    closedir(dir);
}

// The size a backup of the database at ruta is expected to have: the database file's own.
std::int64_t tamanoPrevisto(const std::string &ruta)
{
    struct stat st {};
    return stat(ruta.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Whether the folder open at carpeta clearly has room for a backup of previsto bytes and its
// zip beside it while the server writes: twice the database's size and some more (a backup
// is rarely larger than its database, its zip never much larger than the backup).
bool cabenCopiaYZip(int carpeta, std::int64_t previsto)
{
    constexpr std::int64_t kHolgura = 16 << 20;
    struct statvfs vfs {};
    if (fstatvfs(carpeta, &vfs) != 0) return false;
    const auto libre = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    return libre >= 2 * previsto + kHolgura;
}

// A run whose folder cannot be used fails; a folder that another account can change, or that
// is no folder, is named in the log with the reason, and so is a right the service's account
// lacks on the way (ruta: the folder the job names). A missing share or an empty destination
// fails silently, as before.
int fallaCarpeta(const char *cual, const std::string &ruta, const OpenedFolder &carpeta)
{
    using F = OpenedFolder::Failure;
    using R = OpenedFolder::Right;
    const std::string prefijo = std::string("La carpeta ") + cual + " " + carpeta.folder;
    if (carpeta.failure == F::Untrusted) EscribirLog(0, prefijo + " la puede cambiar " + carpeta.who + ": no se usa");
    if (carpeta.failure == F::NotAFolder) EscribirLog(0, prefijo + " no es una carpeta: no se usa");
    if (carpeta.failure == F::Denied) {
        const std::string accion = carpeta.lacks == R::Write ? " no puede crear la carpeta " : " no puede abrir la carpeta ";
        const std::string falta = carpeta.lacks == R::Write    ? "no tiene permiso de escritura en "
                                  : carpeta.lacks == R::Search ? "no tiene permiso para entrar en "
                                                               : "no tiene permiso de lectura en ";
        EscribirLog(0, "El usuario " + accountName() + accion + cual + " " + ruta + ": " + falta + carpeta.folder);
    }
    return -1;
}

// A file the service's account may not create in a run's folder (the backup file, a share's
// copy); other errors fail the run silently, as before.
int fallaFichero(int error, const char *cual, const std::string &ruta)
{
    if (error == EACCES || error == EPERM)
        EscribirLog(0, "El usuario " + accountName() + " no puede crear ficheros en la carpeta " + cual + " " + ruta);
    return -1;
}

// The CA file of the TLS peers is read by this process: an account that may not read it gets
// no TLS connection, and the log says why, once per run.
void compruebaFicheroCA(bool &avisado)
{
    const std::string ca = net::CAFile();
    if (avisado || ca.empty() || faccessat(AT_FDCWD, ca.c_str(), R_OK, AT_EACCESS) == 0 || errno != EACCES) return;
    avisado = true;
    std::string linea = "El usuario " + accountName() + " no puede leer el fichero CA " + ca;
    if (const std::string cerrada = unsearchableFolder(ca); !cerrada.empty())
        linea += ": no tiene permiso para entrar en " + cerrada;
    EscribirLog(0, linea);
}

} // namespace

std::function<void(int jobId)> AntesDeComprobarNombre;
std::function<void(const std::string &backupFile)> AntesDelBackup;
std::function<void(const std::string &backupFile)> TrasElBackup;

bool PreparaCarpetaStaging()
{
    const std::string carpeta = win32::StagingFolder();
    struct stat st {};
    // A link in its place is no folder of ours: it is never followed.
    if (lstat(carpeta.c_str(), &st) != 0) {
        creaCarpetaParaServidor(carpeta);
        if (lstat(carpeta.c_str(), &st) != 0) {
            EscribirLog(0, "No se puede crear la carpeta temporal " + carpeta);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        EscribirLog(0, "La carpeta temporal " + carpeta + " no es una carpeta");
        return false;
    }
    // Its owner, or anyone, could plant or swap files there.
    if (!EsCarpetaPropia(carpeta)) {
        EscribirLog(0, "La carpeta temporal " + carpeta + " no es del servicio: no se usa");
        return false;
    }
    if (st.st_mode & S_IWOTH) {
        EscribirLog(0, "La carpeta temporal " + carpeta + " es escribible por todos: no se usa");
        return false;
    }
    return true;
}

std::unique_ptr<TGoogleAccount> nuevaCuentaNube(indy::TIdHTTP *http)
{
    auto cuenta = std::make_unique<TGoogleAccount>(GoogleDriveFileScope());
    if (FRespaldoData) {
        cuenta->ClientId = FRespaldoData->GoogleClientId;
        cuenta->ApiKey = FRespaldoData->GoogleApiKey;
        cuenta->ClientSecret = FRespaldoData->GoogleClientSecret;
    }
    cuenta->HTTP = http;
    return cuenta;
}

int TCopiaSeguridad::RealizarCopia(rtl::TComponent *owner, rest::TRESTRequest *request, rest::TRESTClient *client,
                                   indy::TIdHTTP *http, ibx::TIBQuery *registro)
{
    // The form and the connection belong to the run alone: they are not registered with
    // owner, whose list of components other runs' threads would change at the same time.
    (void)owner;
    int resultado = 0;
    zipsEscritos_.clear();
    // Declared before the resources: the handles outlive the reserved file that refers to them.
    OpenedFolder carpetaDestino, carpetaStaging;
    // The run's zips are created in the destination it checked, never through its path again.
    struct CarpetaZips {
        int &fd;
        ~CarpetaZips() { fd = -1; }
    } carpetaZips{carpetaZips_};
    FicheroReservado reservado;
    RecursosCopia recursos;
    try {
        std::string rutaBD = BD_PATH;
        rutaBD.erase(std::remove(rutaBD.begin(), rutaBD.end(), '"'), rutaBD.end());

        // The folders first, each opened through descriptors: a share job's mounted share as it
        // is, and the staging folder where the server writes for it; any other destination only
        // when no account but root, the service's and the server's group can change it or a
        // folder above it (made when missing). Nothing is written before.
        const bool stagingLista = !PATH_UNC || PreparaCarpetaStaging();
        if (PATH_UNC) {
            if (stagingLista) carpetaStaging = openFolder(win32::StagingFolder(), FolderRule::Trusted, false);
            carpetaDestino = openFolder(BD_PATH_DESTINO, FolderRule::Share, false);
        } else {
            carpetaDestino = openFolder(BD_PATH_DESTINO, FolderRule::Trusted, true);
        }
        const int escritura = PATH_UNC ? carpetaStaging.handle.fd() : carpetaDestino.handle.fd();
        carpetaZips_ = carpetaDestino.handle.fd();

        // Named first, so that every run carries a name of its own (the history's key), also
        // when it fails before the server backup. A name is free when no file of it lies in the
        // destination (or, for share jobs, the staging) folder and no history row of it belongs
        // to the job or to another job's run into the same destination: the history holds
        // across restarts and clock changes (a clock set back, the repeated hour at the end of
        // summer time). The file the server will write is made here, exclusively, so that two
        // runs in one second (of any jobs) never share a name.
        std::string intentado;
        int errorReserva = 0;
        auto reclama = [&](std::time_t segundo) {
            if (AntesDeComprobarNombre) AntesDeComprobarNombre(ID);
            intentado = backupFileName(rutaBD, segundo);
            for (const OpenedFolder *c : {&carpetaDestino, &carpetaStaging}) {
                if (!c->handle.valid()) continue;
                if (holdsFile(c->handle.fd(), intentado) || holdsFile(c->handle.fd(), RutaZip(intentado))) return false;
            }
            errorReserva = 0;
            if (escritura >= 0) {
                const int error = reservado.crea(escritura, intentado);
                if (error == EEXIST) return false;
                errorReserva = error; // the run fails below, once the name is on record
            }
            if (registro && !reservaHistorial(registro, ID, intentado, BD_PATH_DESTINO)) {
                reservado.borra();
                return false;
            }
            return true;
        };
        try {
            NOMBRE_ARCHIVO = backupFileName(rutaBD, reserveRunSecond(ID, reclama));
        } catch (const ibx::EIBError &e) {
            // The name cannot go into the history (longer than its column, say): the run
            // fails here and leaves nothing under it.
            reservado.borra();
            EscribirLog(0, "No se puede reservar el nombre de la copia " + intentado + ": " + e.what());
            return -1;
        }
        if (registro) {
            // Only temporary files of the job's own backups: a row of another name names none.
            std::set<std::string> anteriores = nombresDelJob(registro, ID, NOMBRE_ARCHIVO);
            std::erase_if(anteriores, [this](const std::string &n) { return !EsCopiaPropia(n); });
            for (const OpenedFolder *c : {&carpetaDestino, &carpetaStaging})
                if (c->handle.valid()) borraTemporalesDelJob(c->handle.fd(), anteriores);
        }

        if (!stagingLista) return -1;
        if (PATH_UNC && !carpetaStaging.handle.valid())
            return fallaCarpeta("temporal", win32::StagingFolder(), carpetaStaging);
        if (!carpetaDestino.handle.valid()) return fallaCarpeta("destino", BD_PATH_DESTINO, carpetaDestino);
        if (errorReserva != 0)
            return PATH_UNC ? fallaFichero(errorReserva, "temporal", win32::StagingFolder())
                            : fallaFichero(errorReserva, "destino", BD_PATH_DESTINO);
        if (!reservado.creado()) return -1;

        if (!rtl::FileExists(rutaBD)) {
            // A folder on the way that the service's account may not enter hides the file.
            struct stat st {};
            const std::string cerrada = stat(rutaBD.c_str(), &st) != 0 && errno == EACCES ? unsearchableFolder(rutaBD) : "";
            if (cerrada.empty())
                EscribirLog(0, "No se encuentra el fichero de la base de datos para realizar el backup.");
            else
                EscribirLog(0, "El usuario " + accountName() + " no puede examinar el fichero de la base de datos " + rutaBD +
                                   ": no tiene permiso para entrar en " + cerrada);
            return -1;
        }

        recursos.bd = std::make_unique<ibx::TIBDatabase>();
        recursos.bd->DatabaseName = rutaBD;
        recursos.bd->Params.Add("user_name=sysdba");
        recursos.bd->Params.Add("password=" + passwordBD());
        recursos.bd->LoginPrompt = false;
        recursos.bd->Open();

        const std::string destino = BD_PATH_DESTINO + "/" + NOMBRE_ARCHIVO;
        const std::string temp = win32::StagingFolder() + "/" + NOMBRE_ARCHIVO;
        const std::string ficheroBackup = PATH_UNC ? temp : destino;
        if (AntesDelBackup) AntesDelBackup(ficheroBackup);
        // A zip with a password follows the server as it writes, where the room clearly holds
        // both (else the run ends as one without a password); a failed or stopped backup drops
        // it with the run. Share jobs zip their copy on the share afterwards.
        std::unique_ptr<ZipEnCurso> zipEnCurso;
        const std::int64_t previsto = tamanoPrevisto(rutaBD);
        if (COMPRIMIR && !PATH_UNC && !PASS_COMPRIMIR.empty() && cabenCopiaYZip(carpetaDestino.handle.fd(), previsto)) {
            try {
                zipEnCurso =
                    std::make_unique<ZipEnCurso>(destino, reservado.descriptor(), PASS_COMPRIMIR, previsto, carpetaZips_);
            } catch (const EServiceStopping &) {
                // Dropped: the server backup below gives up for the same stop.
            }
        }
        recursos.backup = std::make_unique<TFIBBackup>(nullptr, rutaBD, recursos.bd.get(), "", "", ficheroBackup);
        if (TrasElBackup) TrasElBackup(ficheroBackup);

        // The server writes by name: what lies there now must still be the file made for it,
        // regular, and hold what the server wrote. A link or a FIFO swapped in is not the
        // backup, whatever the server wrote through it.
        struct stat hecho {};
        if (!reservado.esElMismo(&hecho) || hecho.st_size == 0) {
            EscribirLog(0, "No se encuentra el fichero de backup en la ruta correspondiente");
            throw rtl::Exception("La copia de seguridad no se ha realizado correctamente.");
        }
        const FileId backupHecho = reservado.id();
        reservado.conserva();

        if (PATH_UNC) {
            // A failed copy keeps the only backup in the staging folder. The share may be
            // written by others: the copy goes through the two folders' handles, never follows a
            // link, and a failed copy never leaves a partial backup.
            if (!copyBetweenFolders(carpetaStaging.handle.fd(), NOMBRE_ARCHIVO, backupHecho, carpetaDestino.handle.fd(),
                                    NOMBRE_ARCHIVO))
                return fallaFichero(errno, "destino", BD_PATH_DESTINO);
            struct stat st {};
            if (statRegular(carpetaStaging.handle.fd(), NOMBRE_ARCHIVO, &st) && FileId{st.st_dev, st.st_ino} == backupHecho)
                (void)unlinkat(carpetaStaging.handle.fd(), NOMBRE_ARCHIVO.c_str(), 0);
        }

        if (COMPRIMIR) Comprimir(destino, true, zipEnCurso.get());
        zipEnCurso.reset(); // a stop waits for the uploads no more

        const std::string zip = RutaZip(destino);
        bool avisadoCA = false;
        if (FTP) {
            try {
                if (FTP_TLS) compruebaFicheroCA(avisadoCA);
                if (FTP_TLS || FTP_PASIVO) {
                    if (!COMPRIMIR) Comprimir(destino, false);
                    SubirFTPSeguro(zip);
                    if (!COMPRIMIR) borraFichero(zip);
                } else {
                    auto ftp = std::make_unique<indy::TIdFTP>();
                    if (!COMPRIMIR) Comprimir(destino, false);
                    SubirFTP(ftp.get(), zip);
                    if (!COMPRIMIR) borraFichero(zip);
                }
            } catch (const std::exception &) {
                // A failed upload fails the run without a log line; the cloud step still runs.
                resultado = -1;
            }
        }

        if (GDRIVE && !KEY_GDRIVE.empty()) compruebaFicheroCA(avisadoCA);
        if (GDRIVE && subirNube(*this, destino, zip, request, client, http) < 0) resultado = -1;
        return resultado;
    } catch (const std::exception &) {
        // Every other failure of the run is silent: the result says it.
        return -1;
    }
}
