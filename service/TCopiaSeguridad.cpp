/*
 * Fills a backup job's record from its row of RESPALDO and acts on its history. Loading goes
 * through a query of its own that borrows the caller's database and transaction, then copies the
 * current row column by column. The history delete runs in the caller's transaction and leaves it
 * open for the caller to commit. File names are matched against BD_PATH stripped of double quotes.
 */
#include "TCopiaSeguridad.h"

#include "BackupName.h"

#include <algorithm>

namespace {

// Flag columns hold "S" for true; anything else, NULL included, is false.
bool esS(const std::string &value) { return value == "S"; }

} // namespace

TCopiaSeguridad::TCopiaSeguridad() : DecoderUUE(std::make_shared<indy::TIdDecoderUUE>()) {}

int TCopiaSeguridad::CargarRespaldo(ibx::TIBQuery *query)
{
    // A fresh query, destroyed on return, so the caller's query keeps its own SQL, parameters and
    // position; only its database and transaction are shared.
    auto consulta = std::make_unique<ibx::TIBQuery>();
    consulta->SetDatabase(query->Database());
    consulta->SetTransaction(query->Transaction());
    consulta->Close();
    consulta->SQL.Clear();
    consulta->SQL.Add("SELECT * FROM RESPALDO");
    consulta->SQL.Add("WHERE ID = :ID");
    consulta->ParamByName("ID").SetAsInteger(ID);
    // Preparing needs an active transaction here; opening would start it anyway, and the
    // caller finds it active afterwards either way.
    ibx::TIBTransaction *transaccion = consulta->Transaction();
    if (transaccion && !transaccion->InTransaction()) transaccion->StartTransaction();
    if (!consulta->Prepared()) consulta->Prepare();
    consulta->Open();
    int filas = 0;
    // An empty result leaves filas at 0 and every field as it was; otherwise only the first row is
    // copied, whatever RecordCount reports.
    if (!consulta->IsEmpty()) {
        filas = consulta->RecordCount();
        consulta->First();
        CargarDesdeDataSet(consulta.get());
    }
    consulta->Close();
    return filas;
}

void TCopiaSeguridad::CargarDesdeDataSet(ibx::TIBQuery *dataset)
{
    auto campo = [dataset](const char *nombre) -> ibx::TIBField & { return dataset->FieldByName(nombre); };

    // ID is read back from the row as well, so the record's ID matches the row even when it is
    // loaded from a dataset other than CargarRespaldo's.
    ID = campo("ID").AsInteger();
    IP_SERVIDOR = campo("IP_SERVIDOR").AsString();
    NOMBRE_BD = campo("NOMBRE_BD").AsAnsiString();
    BD_PATH = campo("BD_PATH").AsAnsiString();
    BD_PATH_DESTINO = campo("BD_PATH_DESTINO").AsAnsiString();
    // Flags compare exactly: a lowercase "s", a blank or a NULL all load as false.
    PATH_UNC = esS(campo("PATH_UNC").AsAnsiString());
    HORA_RESPALDO = campo("HORA_RESPALDO").AsDateTime();
    COMPRIMIR = esS(campo("COMPRIMIR").AsAnsiString());
    PASS_COMPRIMIR = DecoderUUE->DecodeString(campo("PASS_COMPRIMIR").AsAnsiString());
    FTP = esS(campo("FTP").AsAnsiString());
    FTP_USER = campo("FTP_USER").AsAnsiString();
    FTP_PASS = campo("FTP_PASS").AsAnsiString();
    FTP_HOST = campo("FTP_HOST").AsAnsiString();
    FTP_PORT = campo("FTP_PORT").AsInteger();
    FTP_PASIVO = esS(campo("FTP_PASIVO").AsAnsiString());
    FTP_TLS = esS(campo("FTP_TLS").AsAnsiString());
    AVISO_EMAIL = esS(campo("AVISO_EMAIL").AsAnsiString());
    EMAIL_DESTINO = campo("EMAIL_DESTINO").AsAnsiString();
    NOM_REMITENTE = campo("NOM_REMITENTE").AsAnsiString();
    DIR_REMITENTE = campo("DIR_REMITENTE").AsAnsiString();
    SERVIDOR_SMTP = campo("SERVIDOR_SMTP").AsAnsiString();
    USUARIO_EMAIL = campo("USUARIO_EMAIL").AsAnsiString();
    PASS_EMAIL = campo("PASS_EMAIL").AsAnsiString();
    TLS = esS(campo("TLS").AsAnsiString());
    AUTENTICACION = esS(campo("AUTENTICACION").AsAnsiString());
    PUERTO_EMAIL = campo("PUERTO_EMAIL").AsInteger();
    SMTP_VERSIONSSL = campo("SMTP_VERSIONSSL").AsInteger();
    LUNES = esS(campo("LUNES").AsString());
    MARTES = esS(campo("MARTES").AsString());
    MIERCOLES = esS(campo("MIERCOLES").AsString());
    JUEVES = esS(campo("JUEVES").AsString());
    VIERNES = esS(campo("VIERNES").AsString());
    SABADO = esS(campo("SABADO").AsString());
    DOMINGO = esS(campo("DOMINGO").AsString());
    GDRIVE = esS(campo("GDRIVE").AsString());
    KEY_GDRIVE = campo("KEY_GDRIVE").AsString();
    TOKEN_REFRESH = campo("TOKEN_REFRESH").AsString();
    NUMCOPIAS_A_MANTENER = campo("NUMCOPIAS_A_MANTENER").AsInteger();
}

bool TCopiaSeguridad::EsCopiaPropia(const std::string &nombre) const
{
    std::string rutaBD = BD_PATH;
    // Example: a BD_PATH of "/datos/emp.fdb" wrapped in double quotes is matched as
    // /datos/emp.fdb.
    rutaBD.erase(std::remove(rutaBD.begin(), rutaBD.end(), '"'), rutaBD.end());
    return isBackupFileNameOf(rutaBD, nombre);
}

int TCopiaSeguridad::BorrarHistorial(const std::string &fichero, ibx::TIBSQL *sql)
{
    ibx::TIBTransaction *transaccion = sql->Transaction();
    // Raised before the statement is touched, so it keeps its SQL and parameters.
    if (!transaccion) throw ibx::EIBError("BorrarHistorial: the statement has no transaction");
    if (!transaccion->InTransaction()) transaccion->StartTransaction();
    sql->Close();
    sql->SQL.Clear();
    sql->SQL.Add("DELETE FROM HISTORIAL_RESPALDO WHERE ID = :ID AND NOMBRE_ARCHIVO = :NOMBRECOPIA");
    sql->ParamByName("ID").SetAsInteger(ID);
    sql->ParamByName("NOMBRECOPIA").SetAsString(fichero);
    if (!sql->Prepared()) sql->Prepare();
    sql->ExecQuery();
    // Zero when this job has no history row with that name; that is not treated as an error.
    const int borradas = sql->RowsAffected();
    sql->Close();
    // Committing is the caller's: its transaction ends when it is done with every row.
    if (!transaccion->InTransaction()) transaccion->StartTransaction();
    return borradas;
}
