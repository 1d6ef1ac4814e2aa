/*
 * Builds the service's configuration module and prepares what the rest of the service needs at
 * start-up. The constructor first creates the database, transaction, script, query, version and
 * mail components. It then works out the shared folders and reads the ini settings, falling back
 * to defaults when the file is missing or unreadable, and opens the log. Unless another service
 * already holds the folder lock, it finally creates and upgrades the configuration database and
 * prepares the backup folder. The order matters: every warning is held until the log is open, and
 * the lock is checked before the database is touched.
 */
#include "uRespaldoData.h"

#include "BloqueoServicio.h"
#include "CarpetaPropia.h"
#include "DestinationFolder.h"

#include "indy/CurlSession.h"
#include "indy/IdSMTP.h"
#include "rtl/SysUtils.h"
#include "uFScriptsDB.h"
#include "uGoogleDrive.h"

#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

// Set at the very start of the constructor and cleared only by the destructor of that same
// instance; passwordBD falls back to the default password while it is null.
TFRespaldoData *FRespaldoData = nullptr;
std::string TFRespaldoData::FicheroVersion;
bool TFRespaldoData::BloqueaServicio = false;

namespace {

// Has a slash at both ends because it goes straight between CommonAppDataPath and
// NombreAplicacion, giving "/Talvor Informatica/Zoziruzuv".
const char *const kSubcarpeta = "/Talvor Informatica/";
const char *const kSeccion = "Configuracion";
// The local server's administrator password, unless "Password BD" says otherwise.
const char *const kPasswordPorDefecto = "plumtrove";

// Logs at level 0 that a folder which did not belong to the service was moved aside under the name
// apartada. Callers use it only when PreparaCarpetaPropia returned a non-empty name.
void avisaApartada(const std::string &carpeta, const std::string &apartada)
{
    EscribirLog(0, "La carpeta " + carpeta + " no era del servicio: se ha apartado como " + apartada);
}

// A script of the module on BDRESPALDO and TranSIS, statements ended by ";".
ibx::TIBScript *nuevoScript(TFRespaldoData &d, const char *name, std::initializer_list<const char *> lines)
{
    // The module owns the script, so the script is freed with it. Each element becomes one script
    // line, and statements are split only at ";", so one CREATE TABLE can span many lines.
    auto *script = new ibx::TIBScript(&d);
    script->Name = name;
    script->SetDatabase(d.BDRESPALDO);
    script->SetTransaction(d.TranSIS);
    script->Terminator = ";";
    for (const char *line : lines) script->Script.Add(line);
    return script;
}

// The database is created first because the transaction, the scripts and the query all point at
// it. TranSIS becomes BDRESPALDO's default transaction only after both exist.
void creaComponentes(TFRespaldoData &d)
{
    d.BDRESPALDO = new ibx::TIBDatabase(&d);
    d.BDRESPALDO->Name = "BDRESPALDO";
    d.BDRESPALDO->LoginPrompt = false;
    d.BDRESPALDO->ServerType = "IBServer";
    d.BDRESPALDO->AllowStreamedConnected = false;

    d.TranSIS = new ibx::TIBTransaction(&d);
    d.TranSIS->Name = "TranSIS";
    d.TranSIS->SetDefaultDatabase(d.BDRESPALDO);
    // read_committed with rec_version reads the latest committed version of each row; nowait makes
    // a lock conflict fail at once instead of waiting.
    d.TranSIS->Params.Add("read_committed");
    d.TranSIS->Params.Add("rec_version");
    d.TranSIS->Params.Add("nowait");
    d.BDRESPALDO->SetDefaultTransaction(d.TranSIS);

    // This is the whole first schema. HISTORIAL_RESPALDO rows go with their RESPALDO row through
    // ON DELETE CASCADE, and CreaBDRespaldo runs the script only after a successful create.
    d.ScriptBDRespaldo = nuevoScript(d, "ScriptBDRespaldo", {
             "CREATE TABLE CONFIG (",
             "    SECTION VARCHAR(150) NOT NULL,",
             "    OPTIONNAME VARCHAR(150) NOT NULL,",
             "    OPTIONVALUE VARCHAR(500),",
             "    CONSTRAINT PK_CONFIG PRIMARY KEY (SECTION, OPTIONNAME));",
             "CREATE TABLE RESPALDO (",
             "    ID INTEGER NOT NULL,",
             "    NOMBRE_BD VARCHAR(150) NOT NULL,",
             "    IP_SERVIDOR VARCHAR(20) NOT NULL,",
             "    BD_PATH VARCHAR(250) NOT NULL,",
             "    BD_PATH_DESTINO VARCHAR(250) NOT NULL,",
             "    HORA_RESPALDO TIME NOT NULL,",
             "    COMPRIMIR VARCHAR(1) NOT NULL,",
             "    PASS_COMPRIMIR VARCHAR(50),",
             "    FTP VARCHAR(1) NOT NULL,",
             "    FTP_USER VARCHAR(50),",
             "    FTP_PASS VARCHAR(50),",
             "    FTP_HOST VARCHAR(100),",
             "    FTP_PORT INTEGER,",
             "    AVISO_EMAIL VARCHAR(1),",
             "    EMAIL_DESTINO VARCHAR(100),",
             "    NOM_REMITENTE VARCHAR(100),",
             "    DIR_REMITENTE VARCHAR(100),",
             "    SERVIDOR_SMTP VARCHAR(100),",
             "    USUARIO_EMAIL VARCHAR(100),",
             "    PASS_EMAIL VARCHAR(100),",
             "    TLS VARCHAR(1),",
             "    AUTENTICACION VARCHAR(1),",
             "    PUERTO_EMAIL INTEGER,",
             "    ACTIVO VARCHAR(1),",
             "    LUNES VARCHAR(1) NOT NULL,",
             "    MARTES VARCHAR(1) NOT NULL,",
             "    MIERCOLES VARCHAR(1) NOT NULL,",
             "    JUEVES VARCHAR(1) NOT NULL,",
             "    VIERNES VARCHAR(1) NOT NULL,",
             "    SABADO VARCHAR(1) NOT NULL,",
             "    DOMINGO VARCHAR(1) NOT NULL,",
             "    GDRIVE VARCHAR(1) NOT NULL,",
             "    KEY_GDRIVE VARCHAR(200),",
             "    TOKEN_REFRESH VARCHAR(200),",
             "    ULTIMA_COPIA TIMESTAMP,",
             "    CON_ERRORES VARCHAR(1),",
             "    NUMCOPIAS_A_MANTENER INTEGER NOT NULL,",
             "    CONSTRAINT PK_RESPALDO PRIMARY KEY (ID));",
             "CREATE TABLE HISTORIAL_RESPALDO (",
             "    ID INTEGER NOT NULL,",
             "    NOMBRE_ARCHIVO VARCHAR(150) NOT NULL,",
             "    GDRIVE_ID VARCHAR(100),",
             "    CON_ERRORES VARCHAR(1) NOT NULL,",
             "    BD_PATH_DESTINO VARCHAR(250) NOT NULL,",
             "    CONSTRAINT PK_ID PRIMARY KEY (ID, NOMBRE_ARCHIVO));",
             "ALTER TABLE HISTORIAL_RESPALDO ADD CONSTRAINT FK_ID_HISTORIAL FOREIGN KEY (ID) REFERENCES RESPALDO (ID)",
             "    ON UPDATE NO ACTION ON DELETE CASCADE;",
             "GRANT DELETE, INSERT, REFERENCES, SELECT, UPDATE ON HISTORIAL_RESPALDO TO SYSDBA WITH GRANT OPTION;",
             "GRANT DELETE, INSERT, REFERENCES, SELECT, UPDATE ON CONFIG TO SYSDBA WITH GRANT OPTION;",
             "GRANT DELETE, INSERT, REFERENCES, SELECT, UPDATE ON RESPALDO TO SYSDBA WITH GRANT OPTION;"});

    d.ScriptTablaVersion = nuevoScript(d, "ScriptTablaVersion", {
             "CREATE TABLE APP_VERSION(V_MAYOR SMALLINT, V_MENOR SMALLINT, V_RELEASE SMALLINT, V_COMPILACION SMALLINT); ",
             "GRANT DELETE, INSERT, REFERENCES, SELECT, UPDATE ON APP_VERSION TO SYSDBA WITH GRANT OPTION;",
             "COMMIT;",
             "INSERT INTO APP_VERSION VALUES(1,0,0,0);",
             "COMMIT;"});

    d.IBQuery1 = new ibx::TIBQuery(&d);
    d.IBQuery1->Name = "IBQuery1";
    d.IBQuery1->SetDatabase(d.BDRESPALDO);
    d.IBQuery1->SetTransaction(d.TranSIS);
    d.IBQuery1->BufferChunks = 1000;
    d.IBQuery1->CachedUpdates = false;
    d.IBQuery1->ParamCheck = true;

    d.VersionInfo = new TAppVersionInfo(&d);
    d.VersionInfo->Name = "VersionInfo";
    // An empty FicheroVersion leaves VersionInfo on its default file.
    if (!TFRespaldoData::FicheroVersion.empty()) d.VersionInfo->SetFileName(TFRespaldoData::FicheroVersion);
    d.VersionInfo->SetEnabled(true);

    d.IdMessage = new indy::TIdMessage(&d);
    d.IdMessage->Name = "IdMessage";
    d.iohSSL = new indy::TIdSSLIOHandlerSocketOpenSSL(&d);
    d.iohSSL->Name = "iohSSL";
    d.iohSSL->SSLOptions.SetMethod(indy::sslvSSLv23);
}

} // namespace

TFRespaldoData::TFRespaldoData(rtl::TComponent *owner) : rtl::TDataModule(owner)
{
    // Set before anything else so that code reached during construction, passwordBD for instance,
    // already finds the instance.
    FRespaldoData = this;
    Name = "FRespaldoData";
    creaComponentes(*this);
    NombreLog = "Modulo Respaldo";
    NombreAplicacion = "Zoziruzuv";
    // These defaults are set before the ini is read, so they still hold if the ini is unreadable
    // or a later step throws.
    PuertoBD = 3050;
    PasswordBD = kPasswordPorDefecto;
    try {
        TVistaPaths *paths = GetVistaPaths();
        // The common folders get the modes of the README's table whatever the umask; existing
        // ones stay as they are, and those of another mode are named in the log.
        const std::string subcarpeta = kSubcarpeta + NombreAplicacion;
        // Cuts subcarpeta at its last "/": "/Talvor Informatica/Zoziruzuv" becomes "/Talvor
        // Informatica". That parent folder is made first, so the application folder can then be
        // made inside it.
        const std::string empresa = paths->CommonAppDataPath() + subcarpeta.substr(0, subcarpeta.rfind('/'));
        // The warnings are only collected here; they are written after AbrirLog, because there is
        // no log yet.
        std::vector<std::string> avisos{CreaCarpetaConModo(empresa, 0755),
                                        CreaCarpetaConModo(paths->CommonAppDataPath() + subcarpeta, 0755, {03775})};
        paths->SetAppSubFolder(subcarpeta);
        const std::string base = paths->CommonAppDataPath() + paths->AppSubFolder;
        CarpetaLog = base + "/Log";
        FicheroLog = CarpetaLog + "/" + NombreLog + ".log";
        CarpetaCopias = base + "/Copias de seguridad";
        // A settings file that cannot be read leaves every setting at its default, as a
        // missing one does; the reason goes to the log once it is open.
        std::string errorIni;
        try {
            // Only an EIniFileException leaves Ini null and keeps going; any other exception jumps
            // to the outer catch.
            Ini = std::make_unique<rtl::TIniFile>(base + "/" + NombreAplicacion + ".ini");
        } catch (const rtl::EIniFileException &e) {
            errorIni = e.what();
        }
        if (Ini) {
            // Each key's default is the value already set, so a key missing from the file changes
            // nothing.
            PuertoBD = Ini->ReadInteger(kSeccion, "Puerto BD", 3050);
            PasswordBD = Ini->ReadString(kSeccion, "Password BD", kPasswordPorDefecto);
            // Extra certificate authority trusted by the TLS clients (FTPS, SMTP, HTTPS).
            FicheroCA = Ini->ReadString(kSeccion, "Fichero CA", "");
            GoogleURLCuentas = Ini->ReadString(kSeccion, "Google URL Cuentas", GoogleURLCuentas);
            GoogleURLAPI = Ini->ReadString(kSeccion, "Google URL API", GoogleURLAPI);
            GoogleHostRedireccion = Ini->ReadString(kSeccion, "Google Host Redireccion", GoogleHostRedireccion);
            GoogleClientId = Ini->ReadString(kSeccion, "Google ClientId", "");
            GoogleClientSecret = Ini->ReadString(kSeccion, "Google ClientSecret", "");
            GoogleApiKey = Ini->ReadString(kSeccion, "Google ApiKey", "");
        }
        // These three calls run even when the ini could not be read, in which case they apply the
        // defaults.
        ibx::SetLocalServerPort(PuertoBD); // backed-up databases live on the same server
        net::SetCAFile(FicheroCA);
        SetGoogleHosts(GoogleURLCuentas, GoogleURLAPI, GoogleHostRedireccion);
        // The log opens only after CarpetaLog and FicheroLog are known. The ini error saved above
        // is written just after it.
        AbrirLog();
        if (!errorIni.empty()) EscribirLog(0, "Error en TFRespaldoData: " + errorIni);
        // The log folder is checked after AbrirLog, because AbrirLog may have moved a foreign
        // folder aside and made a new one.
        avisos.push_back(CompruebaModoCarpeta(CarpetaLog, 02750));
        for (const std::string &aviso : avisos)
            if (!aviso.empty()) EscribirLog(2, aviso);
        // A second service on the same folders would run every job again: it stops here,
        // before the configuration database or a timer is touched.
        if (BloqueaServicio) {
            // A non-empty result is the reason another instance holds the lock. Returning here
            // leaves OtraInstancia set for the caller and the configuration database untouched.
            OtraInstancia = TomaBloqueoServicio(CarpetaLog, base);
            if (!OtraInstancia.empty()) {
                EscribirLog(0, OtraInstancia);
                return;
            }
        }
        // The schema upgrade relies on a database that exists, so creation comes first.
        CreaBDRespaldo();
        ActualizarBD();
        std::string apartada;
        PreparaCarpetaPropia(CarpetaCopias, &apartada);
        if (!apartada.empty()) avisaApartada(CarpetaCopias, apartada);
        for (const std::string &aviso : {CompruebaModoCarpeta(CarpetaCopias, 02750),
                                         CompruebaModoCarpeta(base + "/data", 02770)})
            if (!aviso.empty()) EscribirLog(2, aviso);
    } catch (const std::exception &e) {
        // Any std::exception skips the steps after it. The module survives with whatever state it
        // reached.
        EscribirLog(0, std::string("Error en TFRespaldoData: ") + e.what());
    }
}

// The global is cleared only when it still points here, so a newer instance's pointer is kept.
TFRespaldoData::~TFRespaldoData()
{
    // The log file stays open until the process ends.
    if (FRespaldoData == this) FRespaldoData = nullptr;
}

void TFRespaldoData::AbrirLog()
{
    // The common folder is shared with the desktop users: the log folder must be the
    // service's own, and the log is never opened through a link.
    std::string apartada;
    // The folder is made the service's own before the file is opened inside it.
    PreparaCarpetaPropia(CarpetaLog, &apartada);
    {
        // The lock covers only the handle assignment, because EscribirLog serialises on the same
        // mutex.
        std::lock_guard<std::mutex> lock(LogMutex);
        HandleLog = AbreFicheroLog(FicheroLog, false);
    }
    // The notice is written after HandleLog is set, so it lands in the newly opened log.
    if (!apartada.empty()) avisaApartada(CarpetaLog, apartada);
}

std::string TFRespaldoData::NombreConexion(const std::string &path) const
{
    return "127.0.0.1/" + std::to_string(PuertoBD) + ":" + path;
}

std::string TFRespaldoData::RutaBD() const
{
    // This must build the same path as CreaBDRespaldo's folder plus file name; the timer also
    // builds it on its own.
    return GetVistaPaths()->CommonAppDataPath() + kSubcarpeta + NombreAplicacion + "/data/" + "RESPALDOS" + ".SISTEMA.FDB";
}

bool TFRespaldoData::ExisteFichero(const AnsiString &path) const { return rtl::FileExists(path); }

void TFRespaldoData::CreaBDRespaldo()
{
    try {
        const std::string carpeta = GetVistaPaths()->CommonAppDataPath() + kSubcarpeta + NombreAplicacion + "/data/";
        // The folder is only made when missing; an existing one is used as it is.
        if (!rtl::DirectoryExists(carpeta)) creaCarpetaParaServidor(carpeta);
        BDRESPALDO->DatabaseName = NombreConexion(carpeta + "RESPALDOS" + ".SISTEMA.FDB");

        // No test for an existing file: the creation fails on it, which is the normal case
        // after the first start.
        BDRESPALDO->Params.Clear();
        // Creation takes "USER '…'" and "PASSWORD '…'" clauses, with the password quoted by
        // QuotedStr. Opening below takes name=value pairs instead.
        BDRESPALDO->Params.Add("USER 'SYSDBA'");
        BDRESPALDO->Params.Add("PASSWORD " + rtl::QuotedStr(PasswordBD));
        // When the file already exists, this throws straight to the catch. The schema script is
        // then skipped, so the tables are created only by the start that made the file.
        BDRESPALDO->CreateDatabase();
        BDRESPALDO->Close();

        BDRESPALDO->Params.Clear();
        BDRESPALDO->Params.Add("user_name=SYSDBA");
        BDRESPALDO->Params.Add("password=" + PasswordBD);
        BDRESPALDO->Params.Add("sweep_interval=5000");
        BDRESPALDO->Open();

        // The whole script runs in one transaction. A failure jumps to the catch before the
        // Commit.
        TranSIS->StartTransaction();
        ScriptBDRespaldo->ExecuteScript();
        TranSIS->Commit();

        // The connection is closed so the module keeps no attachment between uses.
        BDRESPALDO->Close();
    } catch (const std::exception &e) {
        EscribirLog(0, std::string("Error en CreaBDRespaldo: ") + e.what());
    }
}

// Falls back to kPasswordPorDefecto when no configuration module exists.
std::string passwordBD() { return FRespaldoData ? FRespaldoData->PasswordBD : std::string(kPasswordPorDefecto); }

// The result of makeServerFolder is dropped.
void creaCarpetaParaServidor(const std::string &carpeta) { (void)makeServerFolder(carpeta); }
