// The run's outcome in the configuration database, and the retention of old copies.
#include "TCopiaSeguridad.h"

#include "DestinationFolder.h"
#include "chilkat/CkFtp2.h"
#include "rtl/CodePage.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"
#include "uGoogleDrive.h"
#include "uRespaldoData.h"

#include <algorithm>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// Deletes the drive copy gdriveId with the job's account.
void eliminarDeNube(TCopiaSeguridad &job, const std::string &gdriveId, rest::TRESTRequest *request,
                    rest::TRESTClient *client, indy::TIdHTTP *http)
{
    auto cuenta = nuevaCuentaNube(http);
    cuenta->AuthCode = job.KEY_GDRIVE;
    cuenta->RefreshToken = job.TOKEN_REFRESH;
    cuenta->Authorize(); // its result is not tested: the drive refuses a bad token itself
    auto drive = std::make_unique<TGooDrive>(cuenta.get());
    drive->EliminarArchivo(gdriveId, request, client);
}

} // namespace

void TCopiaSeguridad::RegistrarCopia(ibx::TIBQuery *query, int resultado)
{
    auto consulta = std::make_unique<ibx::TIBQuery>();
    auto transaccion = std::make_unique<ibx::TIBTransaction>();
    transaccion->SetDefaultDatabase(query->Database());
    consulta->SetDatabase(query->Database());
    consulta->SetTransaction(transaccion.get());
    const std::string error = resultado < 0 ? "S" : "N";

    // The job row and the history row in one transaction: both are written or neither. A
    // failure rolls back when the transaction is released; a kill, on the server.
    transaccion->DefaultAction = ibx::TARollback;
    transaccion->StartTransaction();
    consulta->SQL.Clear();
    consulta->SQL.Add("UPDATE RESPALDO SET ULTIMA_COPIA = :ULTIMA_COPIA");
    consulta->SQL.Add(", CON_ERRORES = :ERROR");
    consulta->SQL.Add("WHERE ID = :ID");
    consulta->ParamByName("ULTIMA_COPIA").SetAsDateTime(rtl::Now());
    consulta->ParamByName("ERROR").SetAsString(error);
    consulta->ParamByName("ID").SetAsInteger(ID);
    consulta->ExecSQL();

    consulta->SQL.Clear();
    // Completes the row that the run claimed for its name (a run without one gets it here):
    // recording never fails on a duplicate key.
    consulta->SQL.Add("UPDATE OR INSERT INTO HISTORIAL_RESPALDO");
    consulta->SQL.Add("(ID,NOMBRE_ARCHIVO,BD_PATH_DESTINO,GDRIVE_ID,CON_ERRORES)");
    consulta->SQL.Add(" VALUES (:ID,:NOMBRE,:BD_PATH_DESTINO,:GDRIVE_ID, :CON_ERRORES)");
    consulta->SQL.Add(" MATCHING (ID,NOMBRE_ARCHIVO)");
    consulta->ParamByName("ID").SetAsInteger(ID);
    consulta->ParamByName("NOMBRE").SetAsString(NOMBRE_ARCHIVO);
    consulta->ParamByName("BD_PATH_DESTINO").SetAsString(BD_PATH_DESTINO);
    consulta->ParamByName("GDRIVE_ID").SetAsString(GDRIVE_ID);
    consulta->ParamByName("CON_ERRORES").SetAsString(error);
    consulta->ExecSQL();
    transaccion->Commit();
}

void TCopiaSeguridad::ComprobarCopiasAMantener(ibx::TIBQuery *query, rest::TRESTRequest *request,
                                               rest::TRESTClient *client, indy::TIdHTTP *http, indy::TIdFTP *ftp)
{
    // Released in reverse order: the query, the statement, then its transaction, whose
    // release commits every history deletion of the pass at once.
    indy::TIdDecoderUUE decoder;
    auto transaccion = std::make_unique<ibx::TIBTransaction>();
    transaccion->SetDefaultDatabase(query->Database());
    transaccion->DefaultAction = ibx::TACommit;
    auto sentencia = std::make_unique<ibx::TIBSQL>();
    sentencia->SetDatabase(query->Database());
    sentencia->SetTransaction(transaccion.get());
    auto consulta = std::make_unique<ibx::TIBQuery>();
    consulta->SetDatabase(query->Database());
    consulta->SetTransaction(query->Transaction());

    // A negative number to keep keeps everything, as 0 does.
    if (NUMCOPIAS_A_MANTENER <= 0) return;

    consulta->SQL.Add("SELECT * FROM HISTORIAL_RESPALDO WHERE ID = :ID");
    consulta->SQL.Add("AND CON_ERRORES='N'");
    consulta->SQL.Add("ORDER BY REVERSE(SUBSTRING(REVERSE(NOMBRE_ARCHIVO) FROM 1 FOR 19)) ASC");
    consulta->ParamByName("ID").SetAsInteger(ID);
    ibx::TIBTransaction *lectura = consulta->Transaction();
    if (lectura && !lectura->InTransaction()) lectura->StartTransaction();
    if (!consulta->Prepared()) consulta->Prepare();
    consulta->Open();

    // Only the job's own copies count and are deleted: a row whose name is not one of the
    // job's backups (planted by whoever can write the configuration database) names no file
    // of the job's. It goes from the record alone, nothing deleted for it here, on the FTP
    // server or on the drive.
    struct Fila {
        std::string nombre, carpeta, gdriveId;
    };
    std::vector<Fila> propias;
    for (consulta->First(); !consulta->Eof(); consulta->Next()) {
        Fila f{consulta->FieldByName("NOMBRE_ARCHIVO").AsString(), consulta->FieldByName("BD_PATH_DESTINO").AsString(),
               consulta->FieldByName("GDRIVE_ID").AsString()};
        if (EsCopiaPropia(f.nombre)) {
            propias.push_back(std::move(f));
            continue;
        }
        try {
            BorrarHistorial(f.nombre, sentencia.get());
            EscribirLog(0, "La fila del historial " + f.nombre + " (carpeta " + f.carpeta +
                               ") no es una copia de este trabajo: se quita sin borrar ningún fichero");
        } catch (const std::exception &e) {
            EscribirLog(0, std::string("Error en ComprobarCopiasAMantener: ") + e.what());
        }
    }

    const int filas = static_cast<int>(propias.size());
    if (filas <= NUMCOPIAS_A_MANTENER) return;
    const int aBorrar = filas - NUMCOPIAS_A_MANTENER;
    std::size_t actual = 0;

    for (int turno = 0; turno < aBorrar; ++turno) {
        try {
            const Fila &fila = propias.at(actual);
            const std::string &nombre = fila.nombre;
            const std::string &carpeta = fila.carpeta;
            const std::string zipLocal = RutaZip(nombre);
            // At most one local file per row; a failed deletion goes unnoticed. Deleted through
            // the folder's handle, opened as the run opens it: a destination (or a folder above
            // it) that another account could change, or a link in its place, is not touched.
            const OpenedFolder abierta =
                openFolder(carpeta, PATH_UNC ? FolderRule::Share : FolderRule::Trusted, false);
            if (abierta.handle.valid()) {
                const int fd = abierta.handle.fd();
                if (holdsFile(fd, nombre))
                    (void)unlinkat(fd, nombre.c_str(), 0);
                else if (holdsFile(fd, zipLocal))
                    (void)unlinkat(fd, zipLocal.c_str(), 0);
            }

            BorrarHistorial(nombre, sentencia.get());

            if (FTP) {
                try {
                    std::string remoto = RutaZip(nombre);
                    remoto.erase(std::remove(remoto.begin(), remoto.end(), '"'), remoto.end());
                    if (FTP_PASIVO || FTP_TLS) {
                        chilkat::CkFtp2 ck;
                        ck.put_Hostname(rtl::AnsiRoundTrip(FTP_HOST));
                        ck.put_Username(rtl::AnsiRoundTrip(FTP_USER));
                        ck.put_Password(rtl::AnsiRoundTrip(decoder.DecodeString(FTP_PASS)));
                        ck.put_AuthTls(FTP_TLS);
                        ck.put_Ssl(false);
                        if (FTP_PASIVO) ck.put_Passive(true);
                        if (!ck.Connect()) throw rtl::Exception("Imposible conectar al FTP (CK): " + ck.lastErrorText());
                        if (!ck.DeleteRemoteFile(remoto)) throw rtl::Exception(ck.lastErrorText());
                        ck.Disconnect();
                    } else {
                        ftp->Host = FTP_HOST;
                        ftp->Username = FTP_USER;
                        ftp->Password = decoder.DecodeString(FTP_PASS);
                        ftp->ConnectTimeout = 1000;
                        if (!ftp->Connected()) ftp->Connect();
                        if (ftp->Connected()) {
                            ftp->Delete(remoto);
                            ftp->Disconnect();
                        }
                    }
                } catch (const std::exception &e) {
                    EscribirLog(0, std::string("Error al eliminar la copia de FTP: ") + e.what());
                }
            }

            const std::string &gdriveId = fila.gdriveId;
            if (!gdriveId.empty()) {
                try {
                    eliminarDeNube(*this, gdriveId, request, client, http);
                } catch (const std::exception &e) {
                    EscribirLog(0, std::string("Error al eliminar la copia de Google Drive: ") + e.what());
                }
            }

            ++actual;
        } catch (const std::exception &e) {
            // The row stays the current one: the next turn takes it again.
            EscribirLog(0, std::string("Error en ComprobarCopiasAMantener: ") + e.what());
        }
    }
}
