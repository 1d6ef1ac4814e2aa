// One backup job: every column of its row of "RESPALDO", plus the file name and the cloud file
// identifier of the current run. A record serves one run.
#pragma once

#include "ibx/IBX.h"
#include "indy/IdCoderUUE.h"
#include "indy/CurlSession.h"
#include "indy/IdFTP.h"
#include "rtl/Zip.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace rtl {
class TComponent;
}
namespace rest {
class TRESTRequest;
class TRESTClient;
} // namespace rest
namespace indy {
class TIdHTTP;
}
class TGoogleAccount;
class ZipEnCurso;

class TCopiaSeguridad {
public:
    TCopiaSeguridad();

    // Loads the row of "RESPALDO" whose ID is the record's ID, through a query of its own on
    // the database and transaction of query. Returns the number of rows (0: no such job, the
    // record keeps its defaults). Errors reach the caller.
    int CargarRespaldo(ibx::TIBQuery *query);
    // Copies the current row of dataset into the record, column by column.
    void CargarDesdeDataSet(ibx::TIBQuery *dataset);
    // Deletes this job's history row named fichero (never another job's of the same name), in
    // the caller's transaction (not committed here). Returns how many were deleted.
    int BorrarHistorial(const std::string &fichero, ibx::TIBSQL *sql);
    // Whether nombre has the form of this job's backups (see isBackupFileNameOf, on BD_PATH
    // without its double quotes, as the run names them). Retention deletes nothing else.
    bool EsCopiaPropia(const std::string &nombre) const;

    // One backup run: server backup, share copy, zip, FTP and cloud uploads. Returns 0 for
    // success, -1 for failure; fills NOMBRE_ARCHIVO and GDRIVE_ID and absorbs its failures.
    // A destination (other than a share) is used only when no account but root, the service's
    // and the server's group can change it or a folder above it. The file the server writes
    // is made by the run, exclusively, before the server is asked to write it, and must still
    // be that file afterwards. With registro (a query on the configuration database), the
    // run's name is claimed in the history before anything is written under it: a row flagged
    // "S", which RegistrarCopia completes, so that a run killed at any point is on record as
    // failed. The job's temporary files that a killed run left are removed then.
    int RealizarCopia(rtl::TComponent *owner, rest::TRESTRequest *request, rest::TRESTClient *client,
                      indy::TIdHTTP *http, ibx::TIBQuery *registro = nullptr);
    // Writes the run's outcome (resultado from RealizarCopia): the job row's last-copy time and
    // error flag, and the run's history row (the one claimed for its name, else a new one).
    // Failures raise.
    void RegistrarCopia(ibx::TIBQuery *query, int resultado);
    // Deletes the job's successful copies beyond NUMCOPIAS_A_MANTENER (local file, history row,
    // FTP copy, cloud copy). A successful row whose name is not one of the job's backups
    // (EsCopiaPropia) neither counts nor has anything deleted: the row alone goes, with a log
    // line. A failure to read the history raises; row failures are logged.
    void ComprobarCopiasAMantener(ibx::TIBQuery *query, rest::TRESTRequest *request,
                                  rest::TRESTClient *client, indy::TIdHTTP *http, indy::TIdFTP *ftp);

    // Writes the zip of fichero (RutaZip), encrypted with PASS_COMPRIMIR when it has one;
    // deletes fichero afterwards when borrarOrigen. Failures raise; the source then stays.
    // With enCurso (the zip of fichero begun while the server wrote it), that zip is ended and
    // kept when it holds the whole file. When fichero changed behind it (ECopiaCambiada, with
    // a log line) or the service is stopping (EServiceStopping), nothing is zipped and that
    // raises; after any other failure of it a log line names why and fichero is zipped here.
    void Comprimir(const std::string &fichero, bool borrarOrigen, ZipEnCurso *enCurso = nullptr);
    // Uploads fichero with the caller's plain FTP client (port 21, active mode).
    void SubirFTP(indy::TIdFTP *ftp, const std::string &fichero);
    // Uploads fichero with an FTPS-capable client of its own (AUTH TLS when FTP_TLS, passive).
    void SubirFTPSeguro(const std::string &fichero);

    int GetID() const { return ID; }
    void SetID(int id) { ID = id; }
    const std::string &GetNOMBRE_BD() const { return NOMBRE_BD; }
    const std::string &GetBD_PATH() const { return BD_PATH; }
    const std::string &GetBD_PATH_DESTINO() const { return BD_PATH_DESTINO; }
    const std::string &GetFTP_USER() const { return FTP_USER; }
    const std::string &GetFTP_PASS() const { return FTP_PASS; }
    const std::string &GetFTP_HOST() const { return FTP_HOST; }
    const std::string &GetEMAIL_DESTINO() const { return EMAIL_DESTINO; }
    const std::string &GetDIR_REMITENTE() const { return DIR_REMITENTE; }
    const std::string &GetSERVIDOR_SMTP() const { return SERVIDOR_SMTP; }
    const std::string &GetUSUARIO_EMAIL() const { return USUARIO_EMAIL; }
    const std::string &GetPASS_EMAIL() const { return PASS_EMAIL; }
    bool GetTLS() const { return TLS; }
    int GetPUERTO_EMAIL() const { return PUERTO_EMAIL; }
    int GetSMTP_VERSIONSSL() const { return SMTP_VERSIONSSL; }
    const std::string &GetGDRIVE_ID() const { return GDRIVE_ID; }

    // Shared, so that a copy of the record (the notice keeps one) keeps it alive.
    std::shared_ptr<indy::TIdDecoderUUE> DecoderUUE;
    int ID = -1;
    std::string IP_SERVIDOR;
    std::string NOMBRE_BD;
    std::string BD_PATH;
    std::string BD_PATH_DESTINO;
    bool PATH_UNC = false;
    ibx::TDateTime HORA_RESPALDO = 0; // only the time of day matters
    bool LUNES = true;
    bool MARTES = true;
    bool MIERCOLES = true;
    bool JUEVES = true;
    bool VIERNES = true;
    bool SABADO = true;
    bool DOMINGO = true;
    bool COMPRIMIR = false;
    std::string PASS_COMPRIMIR; // decoded at load
    bool FTP = false;
    std::string FTP_USER;
    std::string FTP_PASS; // kept UU-encoded; decoded where it is used
    std::string FTP_HOST;
    int FTP_PORT = -1;
    bool FTP_PASIVO = false;
    bool FTP_TLS = false;
    bool AVISO_EMAIL = false;
    std::string EMAIL_DESTINO;
    std::string NOM_REMITENTE;
    std::string DIR_REMITENTE;
    std::string SERVIDOR_SMTP;
    std::string USUARIO_EMAIL;
    std::string PASS_EMAIL; // kept UU-encoded; decoded where it is used
    bool TLS = false;
    bool AUTENTICACION = false;
    int PUERTO_EMAIL = -1;
    int SMTP_VERSIONSSL = 3;
    bool GDRIVE = false;
    std::string KEY_GDRIVE;
    std::string TOKEN_REFRESH;
    std::string GDRIVE_ID;      // set by the run
    std::string NOMBRE_ARCHIVO; // set by the run: backup file name, no folder
    int NUMCOPIAS_A_MANTENER = 0;

    // The zip at path zip as Comprimir wrote it (device, inode, size); nullptr when this record
    // wrote none there. An upload sends that file and no other put under its name since.
    const net::FileIdentity *zipEscrito(const std::string &zip) const;

private:
    std::map<std::string, net::FileIdentity> zipsEscritos_;
    // During a run, the descriptor of the destination it checked: Comprimir creates the zips
    // there. -1 otherwise (a zip is then created by its path).
    int carpetaZips_ = -1;
};

// The finished backup file is not what the zip that followed the server read.
class ECopiaCambiada : public rtl::EZipException {
public:
    ECopiaCambiada();
};

// The zip of a backup file that the server is still writing: a thread of its own reads the
// file's new bytes through the run's descriptor as they appear and deflates them on every core
// into the entry, so that only the tail is left when the server ends. The entry is encrypted
// with password in place once its CRC-32 is known (the same form as any zip of the service).
// The zip is written under a temporary name; it appears only through
// TCopiaSeguridad::Comprimir, and is removed on every other way out: at once when one of its
// writes fails (a full disk), so that it never takes the room the server needs. A stop of the
// service waits for it as for a server backup (ServiceStop.h) until it is in place or gone; its
// thread and its end look at the stop and give it up at once.
class ZipEnCurso {
public:
    // fichero: the backup file's path (the zip goes to RutaZip(fichero)); descriptor: the file
    // open for reading, which stays the caller's and must outlive this; previsto: the size
    // expected (the database file's), which chooses the ZIP64 header and the parallel deflate;
    // carpeta: the descriptor of fichero's folder, where the zip is created (-1: by its path).
    // Raises EServiceStopping once a stop has begun; any other failure to begin is raised by
    // Termina.
    ZipEnCurso(const std::string &fichero, int descriptor, const std::string &password, std::int64_t previsto,
               int carpeta = -1);
    // Stops the thread and removes the zip unless Termina succeeded.
    ~ZipEnCurso();
    ZipEnCurso(const ZipEnCurso &) = delete;
    ZipEnCurso &operator=(const ZipEnCurso &) = delete;

    // Once the server has ended: zips the rest, checks that the entry holds the file as it is
    // now (size and CRC-32 read again) and puts the zip in place. Returns the zip as written;
    // raises on any failure (nothing is left then): ECopiaCambiada when the file is not what
    // the zip read, EServiceStopping once a stop has begun.
    net::FileIdentity Termina();

private:
    struct Estado;
    std::unique_ptr<Estado> e_;
};

// Test seams: called on a ZipEnCurso's thread with the bytes of the backup file read so far,
// after each piece it zipped; with the zip's path right before each upload of it; with the
// job's identifier each time a run looks whether a name is free; with the backup file's path
// right before the server is asked to write it, and right after the server has ended.
extern std::function<void(std::int64_t leidos)> TrasSeguirCopia;
extern std::function<void(const std::string &zip)> AntesDeSubirZip;
extern std::function<void(int jobId)> AntesDeComprobarNombre;
extern std::function<void(const std::string &backupFile)> AntesDelBackup;
extern std::function<void(const std::string &backupFile)> TrasElBackup;

// The share jobs' staging folder (win32::StagingFolder()): created when missing (group
// firebird, mode 2770). False, with a log line at level 0, when it is no folder or when
// everyone may write into it; share jobs then fail.
bool PreparaCarpetaStaging();

// The zip of a backup file, in the backup's folder: the file name with every occurrence of its
// extension removed (case-sensitive; the folders stay as they are) and ".zip" appended.
std::string RutaZip(const std::string &fichero);

// The cloud-drive account of the backup jobs, as the run and retention set it up: the drive
// scope, the application's registration (the "Google ..." settings) and http for its token
// requests.
std::unique_ptr<TGoogleAccount> nuevaCuentaNube(indy::TIdHTTP *http);
