// One backup run: server backup, copy to a network share, zip, FTP and cloud uploads.
#include "TCopiaSeguridad.h"

#include "CarpetaPropia.h"

#include "BackupName.h"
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

// A file (anything but a folder) at ruta, the name itself, not where a link points.
bool hayFichero(const std::string &ruta)
{
    struct stat st {};
    return lstat(ruta.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The run's history row, flagged failed and without a drive identifier (NULL: not yet
// completed), written before anything is written under the name. False when the job already
// has a row of that name: the name is not free.
bool reservaHistorial(ibx::TIBQuery *registro, int id, const std::string &nombre, const std::string &destino)
{
    auto transaccion = std::make_unique<ibx::TIBTransaction>();
    transaccion->SetDefaultDatabase(registro->Database());
    auto sql = std::make_unique<ibx::TIBSQL>();
    sql->SetDatabase(registro->Database());
    sql->SetTransaction(transaccion.get());
    transaccion->StartTransaction();
    sql->SQL.Add("INSERT INTO HISTORIAL_RESPALDO (ID,NOMBRE_ARCHIVO,BD_PATH_DESTINO,GDRIVE_ID,CON_ERRORES)");
    sql->SQL.Add(" SELECT CAST(:ID AS INTEGER), CAST(:NOMBRE AS VARCHAR(150)), CAST(:BD_PATH_DESTINO AS VARCHAR(250)),"
                 " NULL, 'S' FROM RDB$DATABASE");
    sql->SQL.Add(" WHERE NOT EXISTS (SELECT 1 FROM HISTORIAL_RESPALDO WHERE ID = :ID AND NOMBRE_ARCHIVO = :NOMBRE)");
    sql->ParamByName("ID").SetAsInteger(id);
    sql->ParamByName("NOMBRE").SetAsString(nombre);
    sql->ParamByName("BD_PATH_DESTINO").SetAsString(destino);
    try {
        sql->ExecQuery();
    } catch (const ibx::EIBError &) {
        // Another process took the name between the test and the insert: not free either.
        transaccion->Rollback();
        auto consulta = std::make_unique<ibx::TIBQuery>();
        consulta->SetDatabase(registro->Database());
        consulta->SetTransaction(transaccion.get());
        consulta->SQL.Add("SELECT COUNT(*) FROM HISTORIAL_RESPALDO WHERE ID = :ID AND NOMBRE_ARCHIVO = :NOMBRE");
        consulta->ParamByName("ID").SetAsInteger(id);
        consulta->ParamByName("NOMBRE").SetAsString(nombre);
        consulta->Open();
        const bool existe = consulta->Fields(0).AsInteger() > 0;
        consulta->Close();
        transaccion->Commit();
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
// left in carpeta: the name inside must be one of the job's runs. Only regular files go;
// nothing is followed.
void borraTemporalesDelJob(const std::string &carpeta, const std::set<std::string> &nombres)
{
    std::set<std::string> propios;
    for (const std::string &n : nombres) {
        propios.insert(n);
        propios.insert(RutaZip(n));
    }
    static const std::regex temporal(R"(^\.(.+)\.[0-9a-f]{12}\.tmp$)");
    const int dfd = open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) borrar.push_back(e->d_name);
    }
    for (const std::string &n : borrar) (void)unlinkat(dfd, n.c_str(), 0);
    closedir(dir);
}

} // namespace

std::function<void(int jobId)> AntesDeComprobarNombre;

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
    RecursosCopia recursos;
    zipsEscritos_.clear();
    try {
        std::string rutaBD = BD_PATH;
        rutaBD.erase(std::remove(rutaBD.begin(), rutaBD.end(), '"'), rutaBD.end());
        // Named first, so that every run carries a name of its own (the history's key), also
        // when it fails before the server backup. A name is free when no file of it lies in the
        // destination (or, for share jobs, the staging) folder and the job has no history row
        // of it: the history holds across restarts and clock changes (a clock set back, the
        // repeated hour at the end of summer time).
        NOMBRE_ARCHIVO = backupFileName(rutaBD, reserveRunSecond(ID, [&](std::time_t segundo) {
            if (AntesDeComprobarNombre) AntesDeComprobarNombre(ID);
            const std::string nombre = backupFileName(rutaBD, segundo);
            std::vector<std::string> carpetas{BD_PATH_DESTINO};
            if (PATH_UNC) carpetas.push_back(win32::StagingFolder());
            for (const std::string &carpeta : carpetas) {
                const std::string ruta = carpeta + "/" + nombre;
                if (hayFichero(ruta) || hayFichero(RutaZip(ruta))) return false;
            }
            return !registro || reservaHistorial(registro, ID, nombre, BD_PATH_DESTINO);
        }));
        if (registro) {
            const std::set<std::string> anteriores = nombresDelJob(registro, ID, NOMBRE_ARCHIVO);
            borraTemporalesDelJob(BD_PATH_DESTINO, anteriores);
            if (PATH_UNC) borraTemporalesDelJob(win32::StagingFolder(), anteriores);
        }

        std::string temp = win32::StagingFolder();
        if (PATH_UNC && !PreparaCarpetaStaging()) return -1;
        std::string destino = BD_PATH_DESTINO;
        if (!PATH_UNC && !destino.empty() && !rtl::DirectoryExists(destino)) creaCarpetaParaServidor(destino);
        if (destino.empty() || !rtl::DirectoryExists(destino)) return -1;

        if (!rtl::FileExists(rutaBD)) {
            EscribirLog(0, "No se encuentra el fichero de la base de datos para realizar el backup.");
            return -1;
        }

        recursos.bd = std::make_unique<ibx::TIBDatabase>();
        recursos.bd->DatabaseName = rutaBD;
        recursos.bd->Params.Add("user_name=sysdba");
        recursos.bd->Params.Add("password=" + passwordBD());
        recursos.bd->LoginPrompt = false;
        recursos.bd->Open();

        destino += "/" + NOMBRE_ARCHIVO;
        temp += "/" + NOMBRE_ARCHIVO;
        const std::string ficheroBackup = PATH_UNC ? temp : destino;
        recursos.backup = std::make_unique<TFIBBackup>(nullptr, rutaBD, recursos.bd.get(), "", "", ficheroBackup);

        if (!rtl::FileExists(ficheroBackup)) {
            EscribirLog(0, "No se encuentra el fichero de backup en la ruta correspondiente");
            throw rtl::Exception("La copia de seguridad no se ha realizado correctamente.");
        }

        if (PATH_UNC) {
            // A failed copy keeps the only backup in the staging folder.
            // The share may be written by others: the copy never follows a link, and a failed
            // copy never leaves a partial backup (see win32::CopyFile).
            if (!win32::CopyFile(temp, destino, false)) return -1;
            borraFichero(temp);
        }

        if (COMPRIMIR) Comprimir(destino, true);

        const std::string zip = RutaZip(destino);
        if (FTP) {
            try {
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

        if (GDRIVE && subirNube(*this, destino, zip, request, client, http) < 0) resultado = -1;
        return resultado;
    } catch (const std::exception &) {
        // Every other failure of the run is silent: the result says it.
        return -1;
    }
}
