// The job record against a real configuration database: every column's conversion, NULLs,
// a missing job, flag texts, and the deletion of history rows across jobs.
#include "TCopiaSeguridad.h"
#include "support/FirebirdTestDb.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// The job tables as the schema upgrade leaves them (version 1.3.0.0).
const char *const kEsquema = R"(
CREATE TABLE RESPALDO (
    ID INTEGER NOT NULL, NOMBRE_BD VARCHAR(150) NOT NULL, IP_SERVIDOR VARCHAR(20) NOT NULL,
    BD_PATH VARCHAR(250) NOT NULL, BD_PATH_DESTINO VARCHAR(250) NOT NULL, HORA_RESPALDO TIME NOT NULL,
    COMPRIMIR VARCHAR(1) NOT NULL, PASS_COMPRIMIR VARCHAR(50), FTP VARCHAR(1) NOT NULL,
    FTP_USER VARCHAR(50), FTP_PASS VARCHAR(50), FTP_HOST VARCHAR(100), FTP_PORT INTEGER,
    AVISO_EMAIL VARCHAR(1), EMAIL_DESTINO VARCHAR(100), NOM_REMITENTE VARCHAR(100),
    DIR_REMITENTE VARCHAR(100), SERVIDOR_SMTP VARCHAR(100), USUARIO_EMAIL VARCHAR(100),
    PASS_EMAIL VARCHAR(100), TLS VARCHAR(1), AUTENTICACION VARCHAR(1), PUERTO_EMAIL INTEGER,
    ACTIVO VARCHAR(1), LUNES VARCHAR(1) NOT NULL, MARTES VARCHAR(1) NOT NULL,
    MIERCOLES VARCHAR(1) NOT NULL, JUEVES VARCHAR(1) NOT NULL, VIERNES VARCHAR(1) NOT NULL,
    SABADO VARCHAR(1) NOT NULL, DOMINGO VARCHAR(1) NOT NULL, GDRIVE VARCHAR(1) NOT NULL,
    KEY_GDRIVE VARCHAR(350), TOKEN_REFRESH VARCHAR(350), ULTIMA_COPIA TIMESTAMP,
    CON_ERRORES VARCHAR(1), NUMCOPIAS_A_MANTENER INTEGER NOT NULL,
    FTP_PASIVO VARCHAR(1), FTP_TLS VARCHAR(1), SMTP_VERSIONSSL INTEGER, PATH_UNC VARCHAR(1),
    CONSTRAINT PK_RESPALDO PRIMARY KEY (ID));
CREATE TABLE HISTORIAL_RESPALDO (
    ID INTEGER NOT NULL, NOMBRE_ARCHIVO VARCHAR(150) NOT NULL, GDRIVE_ID VARCHAR(100),
    CON_ERRORES VARCHAR(1) NOT NULL, BD_PATH_DESTINO VARCHAR(250) NOT NULL,
    CONSTRAINT PK_ID PRIMARY KEY (ID, NOMBRE_ARCHIVO));
ALTER TABLE HISTORIAL_RESPALDO ADD CONSTRAINT FK_ID_HISTORIAL FOREIGN KEY (ID) REFERENCES RESPALDO (ID)
    ON UPDATE NO ACTION ON DELETE CASCADE;
COMMIT;
)";

// A job row with only the required columns; the others NULL.
std::string filaMinima(int id)
{
    // Fills only the NOT NULL columns of RESPALDO, with fixed values (all flags 'N', zero copies
    // to keep), and leaves every nullable column NULL. The id is the only variable, and each
    // statement ends in ";\n", so several rows can be concatenated into one script for bd->Run.
    return "INSERT INTO RESPALDO (ID, NOMBRE_BD, IP_SERVIDOR, BD_PATH, BD_PATH_DESTINO, HORA_RESPALDO,"
           " COMPRIMIR, FTP, LUNES, MARTES, MIERCOLES, JUEVES, VIERNES, SABADO, DOMINGO, GDRIVE,"
           " NUMCOPIAS_A_MANTENER) VALUES (" + std::to_string(id) +
           ", 'BD', '', '/datos/BD.FDB', '/copias', '08:00:00', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 0);\n";
}

// Turns text into an SQL string literal for splicing into the INSERT scripts. For example, zip
// 'secreto' becomes 'zip ''secreto''' because each single quote is doubled.
std::string literal(const std::string &text)
{
    std::string out = "'";
    // Doubling the quote keeps an apostrophe inside a value, such as one in an encoded password,
    // from closing the literal early and breaking the script.
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Each test gets a fresh configuration database in its own sandbox, built from kEsquema. IBQuery1
// is bound to that database's Db and Tr, the way the record's load and delete methods expect a
// caller's query to be.
class TCopiaSeguridadTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        ShareWithServer(sandbox + "/data");
        // The database file lives under the folder shared just above. The schema script runs when
        // the database is created, so every test starts with empty RESPALDO and HISTORIAL_RESPALDO
        // tables.
        bd = std::make_unique<TestDatabase>(sandbox + "/data/RESPALDOS.SISTEMA.FDB", kEsquema);
        // The caller's query, as the service module's IBQuery1 is.
        IBQuery1.SetDatabase(&bd->Db);
        IBQuery1.SetTransaction(&bd->Tr);
    }
    // Teardown runs in reverse order: the query is closed and detached from its transaction and
    // database before bd.reset() destroys them, so it never refers to a freed Db or Tr.
    void TearDown() override
    {
        IBQuery1.Close();
        IBQuery1.SetTransaction(nullptr);
        IBQuery1.SetDatabase(nullptr);
        bd.reset();
        SandboxedTest::TearDown();
    }

    std::unique_ptr<TestDatabase> bd;
    ibx::TIBQuery IBQuery1;
    // Encodes passwords the same way they are stored, so the tests can tell which fields the load
    // decodes and which it leaves encoded.
    indy::TIdEncoderUUE codificador;
};

} // namespace

TEST_F(TCopiaSeguridadTest, LoadsEveryColumnOfTheJobRow)
{
    const std::string passZip = codificador.EncodeString("zip 'secreto' 2025");
    const std::string passFtp = codificador.EncodeString("ftp-secreto");
    const std::string passEmail = codificador.EncodeString("correo-secreto");
    // Row 7's INSERT has no column list, so its values must follow the column order of kEsquema
    // exactly. Row 1 is inserted first so that loading id 7 proves only the matching row is read.
    bd->Run(filaMinima(1) + // a neighbour that must not be loaded
            "INSERT INTO RESPALDO VALUES (7, 'Ferreter\xC3\xAD" "a L\xC3\xB3pez', '192.168.1.10',"
            " '/srv/datos/EMPRESA.FDB', '/srv/copias', '22:15:00', 'S', " + literal(passZip) + ", 'S',"
            " 'usuario', " + literal(passFtp) + ", 'ftp.example.com', 2121, 'S', 'destino@example.com',"
            " 'Remitente', 'remitente@example.com', 'smtp.example.com', 'cuenta', " + literal(passEmail) + ","
            " 'S', 'S', 587, 'N', 'S', 'N', 'S', 's', 'S', 'N', 'S', 'S', 'clave-gdrive', 'token-refresco',"
            " '2025-01-31 22:15:00', 'S', 5, 'S', 'N', 2, 'S');\n");

    TCopiaSeguridad copia;
    copia.SetID(7);
    // CargarRespaldo looks up the id given to SetID and returns 1 when that row exists. With no
    // matching row it returns 0, as the missing-job test shows.
    ASSERT_EQ(copia.CargarRespaldo(&IBQuery1), 1);

    EXPECT_EQ(copia.GetID(), 7);
    EXPECT_EQ(copia.IP_SERVIDOR, "192.168.1.10");
    EXPECT_EQ(copia.GetNOMBRE_BD(), "Ferreter\xC3\xAD" "a L\xC3\xB3pez");
    EXPECT_EQ(copia.GetBD_PATH(), "/srv/datos/EMPRESA.FDB");
    EXPECT_EQ(copia.GetBD_PATH_DESTINO(), "/srv/copias");
    EXPECT_TRUE(copia.PATH_UNC);
    // HORA_RESPALDO is a fraction of a day. For 22:15 that is 1335 minutes / 1440 = 0.927083…,
    // compared within 1e-9.
    EXPECT_NEAR(copia.HORA_RESPALDO, (22 * 60 + 15) / 1440.0, 1e-9);
    EXPECT_TRUE(copia.COMPRIMIR);
    EXPECT_EQ(copia.PASS_COMPRIMIR, "zip 'secreto' 2025"); // decoded at load
    EXPECT_TRUE(copia.FTP);
    EXPECT_EQ(copia.GetFTP_USER(), "usuario");
    EXPECT_EQ(copia.GetFTP_PASS(), passFtp); // stays encoded
    EXPECT_EQ(copia.GetFTP_HOST(), "ftp.example.com");
    EXPECT_EQ(copia.FTP_PORT, 2121);
    EXPECT_TRUE(copia.FTP_PASIVO);
    EXPECT_FALSE(copia.FTP_TLS);
    EXPECT_TRUE(copia.AVISO_EMAIL);
    EXPECT_EQ(copia.GetEMAIL_DESTINO(), "destino@example.com");
    EXPECT_EQ(copia.NOM_REMITENTE, "Remitente");
    EXPECT_EQ(copia.GetDIR_REMITENTE(), "remitente@example.com");
    EXPECT_EQ(copia.GetSERVIDOR_SMTP(), "smtp.example.com");
    EXPECT_EQ(copia.GetUSUARIO_EMAIL(), "cuenta");
    EXPECT_EQ(copia.GetPASS_EMAIL(), passEmail); // stays encoded
    EXPECT_TRUE(copia.GetTLS());
    EXPECT_TRUE(copia.AUTENTICACION);
    EXPECT_EQ(copia.GetPUERTO_EMAIL(), 587);
    EXPECT_EQ(copia.GetSMTP_VERSIONSSL(), 2);
    const bool semana[] = {copia.LUNES, copia.MARTES, copia.MIERCOLES, copia.JUEVES,
                           copia.VIERNES, copia.SABADO, copia.DOMINGO};
    // JUEVES was stored as lowercase 's', so it loads false; only an exact capital S counts as
    // true.
    const bool esperado[] = {true, false, true, false /* "s" */, true, false, true};
    for (int d = 0; d < 7; ++d) EXPECT_EQ(semana[d], esperado[d]) << "day " << d;
    EXPECT_TRUE(copia.GDRIVE);
    EXPECT_EQ(copia.KEY_GDRIVE, "clave-gdrive");
    EXPECT_EQ(copia.TOKEN_REFRESH, "token-refresco");
    EXPECT_EQ(copia.NUMCOPIAS_A_MANTENER, 5);
    // Filled only by a run.
    EXPECT_EQ(copia.GetGDRIVE_ID(), "");
    EXPECT_EQ(copia.NOMBRE_ARCHIVO, "");

    // A copy keeps the decoder alive after the original is gone.
    auto original = std::make_unique<TCopiaSeguridad>(copia);
    TCopiaSeguridad aviso = *original;
    original.reset();
    // The stored FTP password decodes back to its plain text through the copy's own DecoderUUE,
    // which is still usable after the original record was destroyed.
    EXPECT_EQ(aviso.DecoderUUE->DecodeString(aviso.GetFTP_PASS()), "ftp-secreto");
}

// Every nullable column is NULL here, and each one loads as 0, an empty string or false. The
// constructor's defaults are overwritten even where NULL stands in the row.
TEST_F(TCopiaSeguridadTest, NullColumnsLoadAsZeroEmptyAndFalse)
{
    bd->Run(filaMinima(3));
    TCopiaSeguridad copia;
    copia.SetID(3);
    ASSERT_EQ(copia.CargarRespaldo(&IBQuery1), 1);
    // The -1 and 3 defaults hold only for a record that no row loaded.
    EXPECT_EQ(copia.FTP_PORT, 0);
    EXPECT_EQ(copia.GetPUERTO_EMAIL(), 0);
    EXPECT_EQ(copia.GetSMTP_VERSIONSSL(), 0);
    EXPECT_EQ(copia.PASS_COMPRIMIR, "");
    EXPECT_EQ(copia.GetFTP_PASS(), "");
    EXPECT_EQ(copia.GetPASS_EMAIL(), "");
    EXPECT_EQ(copia.KEY_GDRIVE, "");
    EXPECT_FALSE(copia.PATH_UNC || copia.FTP_PASIVO || copia.FTP_TLS || copia.AVISO_EMAIL || copia.GetTLS() ||
                 copia.AUTENTICACION);
    EXPECT_FALSE(copia.LUNES || copia.DOMINGO);
}

TEST_F(TCopiaSeguridadTest, AJobWithoutRowKeepsTheDefaults)
{
    bd->Run(filaMinima(1));
    TCopiaSeguridad copia;
    copia.SetID(99);
    // With no row for id 99, the load returns 0 and touches nothing. The record keeps its
    // constructor defaults: every weekday true, both ports -1, SSL version 3, and the id that was
    // set.
    EXPECT_EQ(copia.CargarRespaldo(&IBQuery1), 0);
    EXPECT_EQ(copia.GetID(), 99);
    EXPECT_TRUE(copia.LUNES && copia.MARTES && copia.MIERCOLES && copia.JUEVES && copia.VIERNES && copia.SABADO &&
                copia.DOMINGO);
    EXPECT_EQ(copia.GetPUERTO_EMAIL(), -1);
    EXPECT_EQ(copia.FTP_PORT, -1);
    EXPECT_EQ(copia.GetSMTP_VERSIONSSL(), 3);
    EXPECT_EQ(copia.NUMCOPIAS_A_MANTENER, 0);
    EXPECT_EQ(copia.GetNOMBRE_BD() + copia.GetBD_PATH() + copia.GetBD_PATH_DESTINO() + copia.IP_SERVIDOR +
                  copia.PASS_COMPRIMIR + copia.GetFTP_HOST() + copia.KEY_GDRIVE,
              "");
    EXPECT_FALSE(copia.COMPRIMIR || copia.FTP || copia.GDRIVE || copia.PATH_UNC);
}

// Flag texts that the job table's one-character columns cannot hold come from a query whose
// columns bear the table's names.
TEST_F(TCopiaSeguridadTest, OnlyAnExactCapitalSIsTrue)
{
    // The sixteen flag columns, listed in the same order as leidas below so that index i names the
    // field being checked.
    const std::string banderas[] = {"PATH_UNC", "COMPRIMIR", "FTP", "FTP_PASIVO", "FTP_TLS", "AVISO_EMAIL", "TLS",
                                    "AUTENTICACION", "LUNES", "MARTES", "MIERCOLES", "JUEVES", "VIERNES", "SABADO",
                                    "DOMINGO", "GDRIVE"};
    struct Caso {
        const char *valor;
        bool esperado;
    } casos[] = {{"'S'", true}, {"'s'", false}, {"' S'", false}, {"'S '", false},
                 {"''", false}, {"'N'", false}, {"NULL", false}};
    for (const auto &c : casos) {
        // The SELECT builds a one-row dataset whose aliases bear the table's column names.
        // CargarDesdeDataSet reads fields by name, so the values come from this query and not from
        // RESPALDO.
        std::string sql = "SELECT 5 AS ID, '' AS IP_SERVIDOR, '' AS NOMBRE_BD, '' AS BD_PATH, '' AS BD_PATH_DESTINO,"
                          " CAST('10:30:00' AS TIME) AS HORA_RESPALDO, '' AS PASS_COMPRIMIR, '' AS FTP_USER,"
                          " '' AS FTP_PASS, '' AS FTP_HOST, 21 AS FTP_PORT, '' AS EMAIL_DESTINO,"
                          " '' AS NOM_REMITENTE, '' AS DIR_REMITENTE, '' AS SERVIDOR_SMTP, '' AS USUARIO_EMAIL,"
                          " '' AS PASS_EMAIL, 25 AS PUERTO_EMAIL, 1 AS SMTP_VERSIONSSL, '' AS KEY_GDRIVE,"
                          " '' AS TOKEN_REFRESH, 2 AS NUMCOPIAS_A_MANTENER";
        for (const auto &b : banderas) sql += ", CAST(" + std::string(c.valor) + " AS VARCHAR(2)) AS " + b;
        ibx::TIBQuery q;
        q.SetDatabase(&bd->Db);
        q.SQL.Add(sql + " FROM RDB$DATABASE");
        q.Open();
        TCopiaSeguridad copia;
        copia.CargarDesdeDataSet(&q);
        const bool leidas[] = {copia.PATH_UNC, copia.COMPRIMIR, copia.FTP, copia.FTP_PASIVO, copia.FTP_TLS,
                               copia.AVISO_EMAIL, copia.TLS, copia.AUTENTICACION, copia.LUNES, copia.MARTES,
                               copia.MIERCOLES, copia.JUEVES, copia.VIERNES, copia.SABADO, copia.DOMINGO,
                               copia.GDRIVE};
        for (std::size_t i = 0; i < std::size(banderas); ++i)
            EXPECT_EQ(leidas[i], c.esperado) << banderas[i] << " = " << c.valor;
        // The time is checked in each case, so a flag value never disturbs another column: 10:30
        // is 10.5 / 24 = 0.4375 of a day.
        EXPECT_NEAR(copia.HORA_RESPALDO, 10.5 / 24, 1e-9);
    }

    // A dataset without one of the columns raises to the caller.
    ibx::TIBQuery incompleta;
    incompleta.SetDatabase(&bd->Db);
    incompleta.SQL.Add("SELECT 5 AS ID FROM RDB$DATABASE");
    incompleta.Open();
    TCopiaSeguridad copia;
    // The dataset lacks the columns the load reads, and the resulting ibx::EIBError reaches the
    // caller uncaught.
    EXPECT_THROW(copia.CargarDesdeDataSet(&incompleta), ibx::EIBError);
}

// BorrarHistorial deletes the row matching the record's id and the given file name through the
// caller's statement. It returns the number of rows deleted and leaves the commit to the caller.
TEST_F(TCopiaSeguridadTest, BorrarHistorialDeletesOnlyTheJobsRowWithoutCommitting)
{
    const std::string nombre = "EMPRESA.20250131.221500.FBK";
    bd->Run(filaMinima(1) + filaMinima(2) +
            "INSERT INTO HISTORIAL_RESPALDO VALUES (1, '" + nombre + "', NULL, 'N', '/copias');\n"
            "INSERT INTO HISTORIAL_RESPALDO VALUES (2, '" + nombre + "', NULL, 'N', '/otras');\n"
            "INSERT INTO HISTORIAL_RESPALDO VALUES (1, 'EMPRESA.20250201.221500.FBK', NULL, 'N', '/copias');\n");

    // Retention's statement and transaction; the transaction is not started yet.
    ibx::TIBTransaction tr;
    tr.SetDefaultDatabase(&bd->Db);
    ibx::TIBSQL sql;
    sql.SetDatabase(&bd->Db);
    sql.SetTransaction(&tr);

    TCopiaSeguridad copia;
    copia.SetID(1);
    EXPECT_EQ(copia.BorrarHistorial(nombre, &sql), 1);
    // The call started the transaction itself because none was active, but it did not end it.
    EXPECT_TRUE(tr.InTransaction());
    // The count comes through the fixture's own transaction, so it still sees all three rows: the
    // deletion is uncommitted.
    EXPECT_EQ(bd->Value("SELECT COUNT(*) FROM HISTORIAL_RESPALDO"), "3"); // nothing committed
    // After the rollback the row is back, so the next call deletes it again.
    tr.Rollback();

    // The same statement is reused; the first call reopens a transaction. Repeating the deletion
    // finds nothing (0), as does a name that was never recorded.
    EXPECT_EQ(copia.BorrarHistorial(nombre, &sql), 1);
    EXPECT_EQ(copia.BorrarHistorial(nombre, &sql), 0);
    EXPECT_EQ(copia.BorrarHistorial("NO.EXISTE.FBK", &sql), 0);
    tr.Commit();
    // Job 2's row of the same name (another destination) stays.
    EXPECT_EQ(bd->Value("SELECT LIST(F, ',') FROM (SELECT ID || ':' || NOMBRE_ARCHIVO AS F FROM HISTORIAL_RESPALDO"
                        " ORDER BY ID, NOMBRE_ARCHIVO)"),
              "1:EMPRESA.20250201.221500.FBK,2:" + nombre);
}
