// The service's global configuration data module: folders and file names, the database
// port and password, the service log, and the configuration database with its creation and
// schema upgrade.
#pragma once

#include "VersionInfoComponent.h"
#include "ibx/IBX.h"
#include "rtl/Classes.h"
#include "rtl/IniFiles.h"
#include "rtl/StringList.h"
#include "uVistaPaths.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class TCopiaSeguridad;
namespace indy {
class TIdMessage;
class TIdSSLIOHandlerSocketOpenSSL;
} // namespace indy

class TFRespaldoData : public rtl::TDataModule {
public:
    explicit TFRespaldoData(rtl::TComponent *owner);
    ~TFRespaldoData() override;
    std::string ClassName() const override { return "TFRespaldoData"; }

    // Components, owned by the module, in the order of creation.
    ibx::TIBDatabase *BDRESPALDO;
    ibx::TIBTransaction *TranSIS;
    ibx::TIBScript *ScriptBDRespaldo;
    ibx::TIBScript *ScriptTablaVersion;
    ibx::TIBQuery *IBQuery1;
    TAppVersionInfo *VersionInfo;

    AnsiString NombreLog;      // "Modulo Respaldo"
    AnsiString NombreAplicacion; // "Zoziruzuv", last element of the application sub-folder
    int PuertoBD = 3050;
    // SYSDBA password of every connection to the local server ("Password BD").
    std::string PasswordBD;
    // CA file trusted besides the system store by every TLS peer ("Fichero CA").
    std::string FicheroCA;
    // Cloud drive: scheme and host of the authorization endpoint ("Google URL Cuentas"), of
    // the token endpoint and the drive calls ("Google URL API"), the loopback host of the
    // redirect address ("Google Host Redireccion"), and the application's registration with
    // the provider ("Google ClientId", "Google ClientSecret", "Google ApiKey").
    std::string GoogleURLCuentas = "https://accounts.google.com";
    std::string GoogleURLAPI = "https://www.googleapis.com";
    std::string GoogleHostRedireccion = "localhost";
    std::string GoogleClientId;
    std::string GoogleClientSecret;
    std::string GoogleApiKey;
    std::string CarpetaLog;
    std::string FicheroLog;
    int HandleLog = -1;        // open log file; -1 when none
    std::string CarpetaCopias; // local backup folder
    std::unique_ptr<rtl::TIniFile> Ini; // "Zoziruzuv.ini", read once by the constructor; null when it could not be read

    // Serialises EscribirLog, so that a rotation never closes a handle in use.
    std::mutex LogMutex;

    // Creates the configuration database and its tables; failures become a log line.
    void CreaBDRespaldo();
    // True when a file of that path exists (links followed).
    bool ExisteFichero(const AnsiString &path) const;
    // Brings the schema up to the "DBVersion" of the version resource.
    void ActualizarBD();
    // The upgrade steps of FScriptsDB sorted by name (ignoring case), each with its script as
    // the entry's object; null when there is none.
    std::unique_ptr<rtl::TStringList> ListaScripts() const;
    // major, minor, release (two digits each) and build (three digits) read as one integer;
    // -1 when that is not a valid integer.
    int NumeroVersion(int mayor, int menor, int release, int compilacion) const;

    // "127.0.0.1/<port>:<path>": how every connection reaches the configuration database.
    std::string NombreConexion(const std::string &path) const;
    // Path of the configuration database.
    std::string RutaBD() const;

    // File whose version resource is read; empty: the running program. Tests point it at
    // the service executable.
    static std::string FicheroVersion;
    // Set by the service's own start (not by --install nor the account step): the constructor
    // takes the one-service lock of the folders before it touches the configuration database.
    static bool BloqueaServicio;
    // Why this process may not run as the service (another one runs for the same folders);
    // empty when it holds the lock or did not ask for it. The constructor then stops after
    // the log line.
    std::string OtraInstancia;

    // Mail components: the settings every notice starts from. A notice composes and sends
    // through copies of its own, so that overlapping notices share nothing.
    indy::TIdMessage *IdMessage;
    indy::TIdSSLIOHandlerSocketOpenSSL *iohSSL;
    // Starts the notice of a run (resultado 0: success) on the task pool and returns at once;
    // the task keeps a copy of the job.
    void EnviarCorreo(const TCopiaSeguridad &copia, int resultado);

private:
    void AbrirLog();
};

// The one instance, set from the start of its construction.
extern TFRespaldoData *FRespaldoData;

// The local server's administrator password as configured ("Password BD"); its default when
// the configuration module is not there (a desktop host).
std::string passwordBD();

// A folder, made with its parents when missing, that the database server (user firebird)
// creates and writes files in: each folder made gets group firebird and mode 2770 through its
// own descriptor (mkdirat, then fchown and fchmod), so nothing swapped in at its name is changed.
void creaCarpetaParaServidor(const std::string &carpeta);

// Opens the log file fichero for appending, never through a link, emptied when vaciar; a file
// it makes gets mode 0640 whatever the umask. -1 on failure.
int AbreFicheroLog(const std::string &fichero, bool vaciar);

// Writes one 500-byte line (level, message) to the service log. Never throws.
void EscribirLog(std::uint8_t level, const AnsiString &message);
// Lines the log could not take whole (a full disk, no open file) since the process began.
unsigned long LineasLogPerdidas();
