// One backup run: server backup, copy to a network share, zip, FTP and cloud uploads.
#include "TCopiaSeguridad.h"

#include "BackupName.h"
#include "rtl/SysUtils.h"
#include "uFIBBackup.h"
#include "uRespaldoData.h"
#include "uGoogleDrive.h"
#include "win32/winbase.h"
#include "win32/shlobj.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The local server's administrator password ("Password BD").
std::string passwordBD() { return FRespaldoData ? FRespaldoData->PasswordBD : std::string("plumtrove"); }

// The database server (user firebird) writes the backup file into this folder.
void creaCarpetaParaServidor(const std::string &carpeta)
{
    if (!rtl::ForceDirectories(carpeta)) return;
    if (const group *g = getgrnam("firebird")) (void)!chown(carpeta.c_str(), static_cast<uid_t>(-1), g->gr_gid);
    chmod(carpeta.c_str(), 02770);
}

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
    job.GDRIVE_ID = drive->SubirArchivo(zip, request, client);
    if (job.GDRIVE_ID.empty()) resultado = -1;
    if (!job.COMPRIMIR) borraFichero(zip);
    return resultado;
}

} // namespace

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
                                   indy::TIdHTTP *http)
{
    // The form and the connection belong to the run alone: they are not registered with
    // owner, whose list of components other runs' threads would change at the same time.
    (void)owner;
    int resultado = 0;
    RecursosCopia recursos;
    try {
        std::string rutaBD = BD_PATH;
        rutaBD.erase(std::remove(rutaBD.begin(), rutaBD.end(), '"'), rutaBD.end());
        // Named first, so that every run the caller records carries a name of its own (the
        // history's key), also when it fails before the server backup.
        // A name whose backup or zip already lies in the destination or the staging folder as
        // a file belongs to an earlier run (one before a restart, say): it is never taken again.
        NOMBRE_ARCHIVO = backupFileName(rutaBD, reserveRunSecond(ID, [&](std::time_t segundo) {
            const std::string nombre = backupFileName(rutaBD, segundo);
            for (const std::string &carpeta : {BD_PATH_DESTINO, win32::StagingFolder()}) {
                const std::string ruta = carpeta + "/" + nombre;
                for (const std::string &fichero : {ruta, RutaZip(ruta)}) {
                    struct stat st {};
                    if (lstat(fichero.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
                }
            }
            return false;
        }));

        std::string temp = win32::StagingFolder();
        if (PATH_UNC && !rtl::DirectoryExists(temp)) creaCarpetaParaServidor(temp);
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
