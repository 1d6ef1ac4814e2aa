// The run record and the retention of old copies against the real configuration database,
// the real FTP server (plain active and TLS passive) and local files.
#include "support/BackupJobFixture.h"

#include "indy/IdHTTP.h"
#include "rest/RESTClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace testing_support;
using Filas = std::vector<std::vector<std::string>>;

namespace {

class RetencionTest : public BackupJobTest {
protected:
    void SetUp() override
    {
        BackupJobTest::SetUp();
        request.Client = &client;
    }

    void historia(int id, const std::string &nombre, const std::string &flag = "N", const std::string &gdriveId = "",
                  const std::string &carpeta = "")
    {
        ibx::TIBSQL sql;
        sql.SetDatabase(&configuracion->Db);
        sql.SetTransaction(&configuracion->Tr);
        sql.SQL.Add("INSERT INTO HISTORIAL_RESPALDO (ID, NOMBRE_ARCHIVO, BD_PATH_DESTINO, GDRIVE_ID, CON_ERRORES)"
                    " VALUES (:ID, :N, :D, :G, :F)");
        sql.ParamByName("ID").SetAsInteger(id);
        sql.ParamByName("N").SetAsString(nombre);
        sql.ParamByName("D").SetAsString(carpeta.empty() ? copias : carpeta);
        sql.ParamByName("G").SetAsString(gdriveId);
        sql.ParamByName("F").SetAsString(flag);
        configuracion->Tr.StartTransaction();
        sql.ExecQuery();
        configuracion->Tr.Commit();
    }

    // Retention as the road runs it, on a freshly loaded record.
    void retiene(int id)
    {
        auto copia = carga(id);
        copia->ComprobarCopiasAMantener(FRespaldoData->IBQuery1, &request, &client, &http, &ftp);
    }

    std::vector<std::string> ficheros() const
    {
        std::vector<std::string> nombres;
        for (const auto &e : fs::directory_iterator(copias)) nombres.push_back(e.path().filename().string());
        std::sort(nombres.begin(), nombres.end());
        return nombres;
    }

    rest::TRESTClient client;
    rest::TRESTRequest request;
    indy::TIdHTTP http;
    indy::TIdFTP ftp;
};

class RetencionFtpTest : public RetencionTest {
protected:
    void SetUp() override
    {
        RetencionTest::SetUp();
        auto found = FtpTestServer::Find();
        ASSERT_TRUE(found) << "FTP test server not set up: run 'bash scripts/ftp-server start' as root";
        server = *found;
        ASSERT_TRUE(server.Answers());
        net::SetCAFile(server.caFile);
    }
    // A stem no other test uses, so that the server's log tells the sessions apart.
    std::string unico(const std::string &stem) const
    {
        return stem + std::to_string(getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    FtpTestServer server;
};

} // namespace

TEST_F(RetencionTest, RecordWritesTheJobRowAndOneHistoryRow)
{
    Trabajo t = trabajo();
    inserta(t);
    auto copia = carga(t.id);
    copia->NOMBRE_ARCHIVO = "EMPRESA.20250131.221500.FBK";
    copia->GDRIVE_ID = "id-de-la-nube";
    copia->RegistrarCopia(FRespaldoData->IBQuery1, 0);
    EXPECT_EQ(filas("SELECT ID, NOMBRE_ARCHIVO, BD_PATH_DESTINO, GDRIVE_ID, CON_ERRORES FROM HISTORIAL_RESPALDO"),
              (Filas{{std::to_string(t.id), "EMPRESA.20250131.221500.FBK", copias, "id-de-la-nube", "N"}}));
    EXPECT_EQ(filas("SELECT CON_ERRORES, DATEDIFF(SECOND FROM ULTIMA_COPIA TO LOCALTIMESTAMP) < 5 FROM RESPALDO"),
              (Filas{{"N", "True"}}));

    // The same name again (the row a run claimed for its name): the row is completed, never a
    // duplicate-key failure.
    copia->GDRIVE_ID = "";
    EXPECT_NO_THROW(copia->RegistrarCopia(FRespaldoData->IBQuery1, -1));
    EXPECT_EQ(filas("SELECT CON_ERRORES FROM RESPALDO"), (Filas{{"S"}}));
    EXPECT_EQ(filas("SELECT NOMBRE_ARCHIVO, GDRIVE_ID, CON_ERRORES FROM HISTORIAL_RESPALDO"),
              (Filas{{"EMPRESA.20250131.221500.FBK", "", "S"}}));
}

// Keep 3 of 6 successful copies, chosen by the name's time stamp whatever the insertion
// order; failed runs neither count nor go.
TEST_F(RetencionTest, KeepsTheNewestByNameTailAndDeletesOneLocalFilePerCopy)
{
    Trabajo t = trabajo();
    t.mantener = 3;
    inserta(t);
    Trabajo otro = trabajo();
    inserta(otro);
    historia(t.id, "EMPRESA.20250103.080000.FBK");
    historia(t.id, "EMPRESA.20250101.080000.FBK");  // oldest: backup file and zip, the backup file goes
    historia(t.id, "EMPRESA.20250105.080000.FBK");
    historia(t.id, "EMPRESA.20240101.000000.FBK", "S"); // failed: never pruned
    historia(t.id, "EMPRESA.20250102.080000.FBK");  // only its zip is left: the zip goes
    historia(t.id, "EMPRESA.20250104.080000.FBK");
    historia(t.id, "EMPRESA.20250102.120000.FBK");  // no file left: only the row goes
    historia(otro.id, "EMPRESA.20200101.000000.FBK");
    for (const char *f : {"EMPRESA.20250101.080000.FBK", "EMPRESA.20250101.080000.zip", "EMPRESA.20250102.080000.zip",
                          "EMPRESA.20240101.000000.FBK", "EMPRESA.20250103.080000.zip", "EMPRESA.20250105.080000.FBK"})
        WriteFile(copias + "/" + f, "copia");

    retiene(t.id);

    EXPECT_EQ(historial(t.id), (Filas{{"EMPRESA.20240101.000000.FBK", "S"},
                                      {"EMPRESA.20250103.080000.FBK", "N"},
                                      {"EMPRESA.20250104.080000.FBK", "N"},
                                      {"EMPRESA.20250105.080000.FBK", "N"}}));
    EXPECT_EQ(historial(otro.id), (Filas{{"EMPRESA.20200101.000000.FBK", "N"}}));
    EXPECT_EQ(ficheros(), (std::vector<std::string>{"EMPRESA.20240101.000000.FBK", "EMPRESA.20250101.080000.zip",
                                                    "EMPRESA.20250103.080000.zip", "EMPRESA.20250105.080000.FBK"}));
    EXPECT_EQ(logNuevo(), std::vector<LineaLog>{});

    // Three left: a second pass changes nothing.
    retiene(t.id);
    EXPECT_EQ(historial(t.id).size(), 4u);
}

// Rows that whoever can write the configuration database planted for the job, naming files of
// root in a folder of root (one the folder rule accepts): every file stays, each row goes with
// one log line, and none of them counts against the job's own copies (the newest stays).
TEST_F(RetencionTest, RowsThatAreNotTheJobsCopiesDeleteNothingAndDoNotCount)
{
    Trabajo t = trabajo();
    t.mantener = 1;
    inserta(t);
    const std::string raiz = sandbox + "/raiz";
    fs::create_directories(raiz + "/sub");
    ASSERT_EQ(chmod(raiz.c_str(), 0700), 0);
    const std::string ajenas[] = {
        "0secret",                          // no stamp
        "OTRA.99991231.235959.FBK",         // another database's name, newer than every copy
        "EMPRESA.20250101.000000.zip",      // the zip's extension, not the backup's
        "EMPRESA.2025010.000000.FBK",       // a short stamp
        "EMPRESA.2025010a.000000.FBK",      // not digits
        "EMPRESA.20250101.000000.FBK.bak",  // something after the extension
        "XEMPRESA.20250101.000000.FBK",     // something before the database's name
        "sub/EMPRESA.20250101.000000.FBK",  // a folder part
        "../raiz/EMPRESA.20250101.000000.FBK",
    };
    for (const std::string &n : ajenas) {
        WriteFile(raiz + "/" + n, "de root");
        ASSERT_EQ(chmod((raiz + "/" + n).c_str(), 0600), 0);
        historia(t.id, n, "N", "id-nube", raiz);
    }
    historia(t.id, "EMPRESA.20250101.000000.FBK");
    historia(t.id, "EMPRESA.20250102.000000.FBK");
    WriteFile(copias + "/EMPRESA.20250101.000000.FBK", "copia");
    WriteFile(copias + "/EMPRESA.20250102.000000.FBK", "copia");

    retiene(t.id);

    for (const std::string &n : ajenas) EXPECT_EQ(ReadFile(raiz + "/" + n), "de root") << n;
    EXPECT_EQ(ficheros(), std::vector<std::string>{"EMPRESA.20250102.000000.FBK"});
    EXPECT_EQ(historial(t.id), (Filas{{"EMPRESA.20250102.000000.FBK", "N"}}));
    // One line per planted row, and no drive deletion tried for any.
    std::vector<std::string> lineas;
    for (const LineaLog &l : logNuevo()) {
        EXPECT_EQ(l.nivel, 0);
        lineas.push_back(l.mensaje);
    }
    std::vector<std::string> esperadas;
    for (const std::string &n : ajenas)
        esperadas.push_back("La fila del historial " + n + " (carpeta " + raiz +
                            ") no es una copia de este trabajo: se quita sin borrar ningún fichero");
    std::sort(lineas.begin(), lineas.end());
    std::sort(esperadas.begin(), esperadas.end());
    EXPECT_EQ(lineas, esperadas);
}

// A database name beyond ASCII (Windows-1252 in the configuration database): its copies are
// the job's own.
TEST_F(RetencionTest, CopiesOfADatabaseNameBeyondAsciiArePruned)
{
    Trabajo t = trabajo();
    t.bdPath = carpetaFuente + "/Compañía.FDB";
    t.mantener = 1;
    inserta(t);
    for (const char *n : {"Compañía.20250101.000000.FBK", "Compañía.20250102.000000.FBK"}) {
        historia(t.id, n);
        WriteFile(copias + "/" + n, "copia");
    }
    retiene(t.id);
    EXPECT_EQ(historial(t.id), (Filas{{"Compañía.20250102.000000.FBK", "N"}}));
    EXPECT_EQ(ficheros(), std::vector<std::string>{"Compañía.20250102.000000.FBK"});
    EXPECT_EQ(logNuevo(), std::vector<LineaLog>{});
}

TEST_F(RetencionTest, ZeroOrANegativeNumberKeepsEverything)
{
    for (int mantener : {0, -1, -4}) {
        SCOPED_TRACE(mantener);
        Trabajo t = trabajo();
        t.mantener = mantener;
        inserta(t);
        for (const char *n : {"EMPRESA.20250101.000000.FBK", "EMPRESA.20250102.000000.FBK", "EMPRESA.20250103.000000.FBK"}) {
            historia(t.id, n);
            WriteFile(copias + "/" + n, "copia");
        }
        retiene(t.id);
        EXPECT_EQ(historial(t.id).size(), 3u);
        EXPECT_EQ(ficheros().size(), 3u);
        fs::remove_all(copias);
        fs::create_directory(copias);
    }
    EXPECT_EQ(logNuevo(), std::vector<LineaLog>{});
}

// A history deletion that keeps failing: every remaining turn takes the same row again, and
// the rows after it stay.
TEST_F(RetencionTest, AHistoryDeletionThatKeepsFailingRepeatsTheSameRow)
{
    Trabajo t = trabajo();
    t.mantener = 1;
    inserta(t);
    for (const char *n : {"EMPRESA.20250101.000000.FBK", "EMPRESA.20250102.000000.FBK", "EMPRESA.20250103.000000.FBK", "EMPRESA.20250104.000000.FBK"}) {
        historia(t.id, n);
        WriteFile(copias + "/" + n, "copia");
    }
    auto ejecuta = [&](const std::string &sentencia) {
        ibx::TIBSQL sql;
        sql.SetDatabase(&configuracion->Db);
        sql.SetTransaction(&configuracion->Tr);
        sql.ParamCheck = false;
        sql.SQL.Add(sentencia);
        configuracion->Tr.StartTransaction();
        sql.ExecQuery();
        configuracion->Tr.Commit();
    };
    ejecuta("CREATE EXCEPTION E_HISTORIAL_BLOQUEADO 'historial bloqueado'");
    ejecuta("CREATE TRIGGER HISTORIAL_BD FOR HISTORIAL_RESPALDO BEFORE DELETE AS BEGIN"
            " IF (OLD.NOMBRE_ARCHIVO = 'EMPRESA.20250102.000000.FBK') THEN EXCEPTION E_HISTORIAL_BLOQUEADO; END");

    retiene(t.id);

    ejecuta("DROP TRIGGER HISTORIAL_BD");
    ejecuta("DROP EXCEPTION E_HISTORIAL_BLOQUEADO");
    EXPECT_EQ(historial(t.id), (Filas{{"EMPRESA.20250102.000000.FBK", "N"}, {"EMPRESA.20250103.000000.FBK", "N"}, {"EMPRESA.20250104.000000.FBK", "N"}}));
    EXPECT_EQ(ficheros(), (std::vector<std::string>{"EMPRESA.20250103.000000.FBK", "EMPRESA.20250104.000000.FBK"}));
    const auto log = logNuevo();
    ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
    for (const LineaLog &l : log) {
        EXPECT_EQ(l.nivel, 0);
        EXPECT_EQ(l.mensaje.rfind("Error en ComprobarCopiasAMantener: ", 0), 0u) << l.mensaje;
        EXPECT_NE(l.mensaje.find("historial bloqueado"), std::string::npos) << l.mensaje;
    }
}

// A row with a drive identifier whose account cannot log in: logged, and the pass goes on.
TEST_F(RetencionTest, ADriveDeletionWithoutAuthorizationCodeIsLogged)
{
    Trabajo t = trabajo();
    t.mantener = 1;
    inserta(t);
    historia(t.id, "EMPRESA.20250101.000000.FBK", "N", "id-1");
    historia(t.id, "EMPRESA.20250102.000000.FBK", "N", "id-2");
    historia(t.id, "EMPRESA.20250103.000000.FBK", "N", "id-3");
    retiene(t.id);
    EXPECT_EQ(historial(t.id), (Filas{{"EMPRESA.20250103.000000.FBK", "N"}}));
    const LineaLog linea{0, "Error al eliminar la copia de Google Drive: No existe código de autorización y el servicio de "
                            "respaldos no puede hacer login en la cuenta."};
    EXPECT_EQ(logNuevo(), (std::vector<LineaLog>{linea, linea}));
}

// Plain FTP: the server refuses one deletion (no such file); the refusal is logged, the
// client stays connected and the next deletion goes through the same session. A row that is
// not one of the job's copies (a quote in its name) deletes nothing on the server.
TEST_F(RetencionFtpTest, PlainFtpDeletionsGoOnAfterARefusal)
{
    Trabajo t = trabajoFtp(server);
    const std::string base = unico("COPIA");
    t.bdPath = carpetaFuente + "/" + base + ".FDB"; // names of the job's own: the server's log tells them apart
    t.mantener = 1;
    inserta(t);
    const std::string ausente = base + ".20250101.000000";
    const std::string presente = base + ".20250102.000000";
    std::string conComillas = base + ".20250102.120000";
    const std::string sinComillas = conComillas;
    conComillas.insert(3, "\"");
    const std::string nueva = base + ".20250103.000000";
    historia(t.id, ausente + ".FBK");
    historia(t.id, presente + ".FBK");
    historia(t.id, conComillas + ".FBK");
    historia(t.id, nueva + ".FBK");
    WriteFile(server.home + "/" + presente + ".zip", "zip");
    WriteFile(server.home + "/" + sinComillas + ".zip", "zip");
    WriteFile(server.home + "/" + nueva + ".zip", "zip");

    retiene(t.id);

    EXPECT_FALSE(fs::exists(server.home + "/" + presente + ".zip"));
    EXPECT_TRUE(fs::exists(server.home + "/" + sinComillas + ".zip"));
    EXPECT_TRUE(fs::exists(server.home + "/" + nueva + ".zip"));
    fs::remove(server.home + "/" + sinComillas + ".zip");
    fs::remove(server.home + "/" + nueva + ".zip");
    EXPECT_FALSE(ftp.Connected());
    EXPECT_EQ(historial(t.id), (Filas{{nueva + ".FBK", "N"}}));
    const auto log = logNuevo();
    ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], (LineaLog{0, "La fila del historial " + conComillas + ".FBK (carpeta " + copias +
                                       ") no es una copia de este trabajo: se quita sin borrar ningún fichero"}));
    EXPECT_EQ(log[1].mensaje.rfind("Error al eliminar la copia de FTP: ", 0), 0u) << log[1].mensaje;
    EXPECT_NE(log[1].mensaje.find("550"), std::string::npos) << log[1].mensaje;
    const auto comandos = server.SessionCommands("DELE " + presente + ".zip");
    EXPECT_NE(std::find(comandos.begin(), comandos.end(), "DELE " + ausente + ".zip"), comandos.end())
        << "one session for both deletions";
    EXPECT_EQ(server.SessionCommands("DELE " + sinComillas + ".zip"), std::vector<std::string>{});
}

// The secure client: TLS and passive, one connection per row; a connection it cannot make is
// logged with its own text for every row.
TEST_F(RetencionFtpTest, SecureFtpDeletionsAndAFailedConnection)
{
    Trabajo t = trabajoFtp(server);
    const std::string base = unico("SEGURA");
    t.bdPath = carpetaFuente + "/" + base + ".FDB";
    t.tls = true;
    t.mantener = 1;
    inserta(t);
    const std::string vieja = base + ".20250101.000000";
    historia(t.id, vieja + ".FBK");
    historia(t.id, base + ".20250102.000000.FBK");
    WriteFile(server.home + "/" + vieja + ".zip", "zip");
    retiene(t.id);
    EXPECT_FALSE(fs::exists(server.home + "/" + vieja + ".zip"));
    const auto comandos = server.SessionCommands("DELE " + vieja + ".zip");
    EXPECT_NE(std::find(comandos.begin(), comandos.end(), "PROT P"), comandos.end());
    EXPECT_EQ(logNuevo(), std::vector<LineaLog>{});

    Trabajo mala = trabajoFtp(server);
    mala.pasivo = true;
    mala.ftpHost = "127.0.0.2"; // nothing listens there
    mala.mantener = 1;
    inserta(mala);
    for (const char *n : {"EMPRESA.20250101.000000.FBK", "EMPRESA.20250102.000000.FBK", "EMPRESA.20250103.000000.FBK"})
        historia(mala.id, n);
    retiene(mala.id);
    EXPECT_EQ(historial(mala.id), (Filas{{"EMPRESA.20250103.000000.FBK", "N"}}));
    const auto log = logNuevo();
    ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
    for (const LineaLog &l : log)
        EXPECT_EQ(l.mensaje.rfind("Error al eliminar la copia de FTP: Imposible conectar al FTP (CK): ", 0), 0u) << l.mensaje;
}

// Drive copies go with their rows even when the job no longer uploads to the drive; a
// deletion the drive refuses is not reported and the pass goes on.
TEST_F(RetencionTest, DriveCopiesAreDeletedWhateverTheJobsDriveFlag)
{
    CloudTestProvider &proveedor = usaNube();
    Trabajo t = trabajo();
    conNube(t);
    t.gdrive = false;
    t.mantener = 1;
    inserta(t);
    proveedor.AddFile("id-rechazado", "EMPRESA.20250101.000000.zip");
    proveedor.AddFile("id-viejo", "EMPRESA.20250102.000000.zip");
    proveedor.AddFile("id-nuevo", "EMPRESA.20250103.000000.zip");
    historia(t.id, "EMPRESA.20250101.000000.FBK", "N", "id-rechazado");
    historia(t.id, "EMPRESA.20250102.000000.FBK", "N", "id-viejo");
    historia(t.id, "EMPRESA.20250103.000000.FBK", "N", "id-nuevo");
    proveedor.Queue(CloudEndpoint::Delete, {500, R"({"error":{"message":"backend error"}})"});

    retiene(t.id);

    EXPECT_EQ(historial(t.id), (Filas{{"EMPRESA.20250103.000000.FBK", "N"}}));
    const auto borrados = proveedor.Requests(CloudEndpoint::Delete);
    ASSERT_EQ(borrados.size(), 2u);
    EXPECT_TRUE(borrados[0].bearerOk);
    EXPECT_EQ(proveedor.Files().count("id-viejo"), 0u);
    EXPECT_EQ(proveedor.Files().count("id-rechazado"), 1u);
    EXPECT_EQ(proveedor.Files().count("id-nuevo"), 1u);
    EXPECT_EQ(logNuevo(), std::vector<LineaLog>{});
}
