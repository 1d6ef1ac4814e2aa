// One backup run: server backup, copy to a network share, zip, FTP and cloud uploads.
#include "TCopiaSeguridad.h"

#include "BackupName.h"
#include "rtl/SysUtils.h"
#include "uFIBBackup.h"
#include "uRespaldoData.h"
#include "uGoogleDrive.h"
#include "win32/shlobj.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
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

// The copy of the backup onto the share, replacing a file of that name. The share may be
// written by others: the source is opened without following a link and must be a regular
// file; the copy goes under a temporary name, is synced and closed with its result checked,
// and only then takes the backup's name, so a failed copy never leaves a partial backup.
bool copiaAlRecurso(const std::string &origen, const std::string &destino)
{
    const int in = open(origen.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    static thread_local std::mt19937_64 azar{std::random_device{}()};
    const auto barra = destino.find_last_of('/');
    const std::string temporal = destino.substr(0, barra + 1) + "." + destino.substr(barra + 1) + "." +
                                 std::to_string(azar() & 0xFFFFFFFFFFFFull) + ".tmp";
    const int out = open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t leidos = read(in, buffer, sizeof buffer);
        if (leidos < 0 && errno == EINTR) continue;
        if (leidos <= 0) {
            ok = leidos == 0;
            break;
        }
        for (ssize_t hecho = 0; ok && hecho < leidos;) {
            const ssize_t escritos = write(out, buffer + hecho, static_cast<size_t>(leidos - hecho));
            if (escritos < 0 && errno == EINTR) continue;
            if (escritos <= 0) ok = false;
            else hecho += escritos;
        }
        if (!ok) break;
    }
    close(in);
    // Network file systems often report write errors only at sync or close.
    ok = fdatasync(out) == 0 && ok;
    ok = close(out) == 0 && ok;
    if (ok) ok = rename(temporal.c_str(), destino.c_str()) == 0;
    if (!ok) unlink(temporal.c_str());
    return ok;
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
        NOMBRE_ARCHIVO = backupFileName(rutaBD, reserveRunSecond(ID));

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
            if (!copiaAlRecurso(temp, destino)) return -1;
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
