// The backup run end to end: the real local server writes the backup of a database holding
// the application's "CONFIG" table, the share copy, the zip and the uploads to the real FTP
// server; each run is recorded as the job road records it.
#include "win32/shlobj.h"
#include "support/BackupJobFixture.h"

#include "ibx/IBServices.h"
#include "indy/IdHTTP.h"
#include "rest/RESTClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The folder's entries by name.
std::vector<std::string> contenido(const std::string &carpeta)
{
    std::vector<std::string> nombres;
    if (!fs::exists(carpeta)) return nombres;
    for (const auto &e : fs::directory_iterator(carpeta)) nombres.push_back(e.path().filename().string());
    std::sort(nombres.begin(), nombres.end());
    return nombres;
}

// What Python's zipfile reads in the zip: "<entry name> <size>" or the error.
std::string entradaZip(const std::string &zip, const std::string &password = "")
{
    std::string out;
    RunPython("import sys, zipfile\n"
              "z = zipfile.ZipFile('" + zip + "')\n"
              "i = z.infolist()[0]\n"
              "print(i.filename, len(z.read(i, pwd=" + (password.empty() ? std::string("None") : "b'" + password + "'") + ")))\n",
              &out);
    return out;
}

std::string tamano(const std::string &fichero) { return std::to_string(fs::file_size(fichero)); }

std::string sha256(const std::string &fichero)
{
    std::string out;
    Run("sha256sum '" + fichero + "'", &out);
    return out.substr(0, 64);
}

class RealizarCopiaTest : public BackupJobTest {
protected:
    void SetUp() override
    {
        BackupJobTest::SetUp();
        request.Client = &client;
    }

    // The road: load, run, record.
    int corre(const Trabajo &t, std::string *nombre = nullptr, std::string *gdriveId = nullptr)
    {
        auto copia = carga(t.id);
        const int r = copia->RealizarCopia(nullptr, &request, &client, &http);
        copia->RegistrarCopia(FRespaldoData->IBQuery1, r);
        if (nombre) *nombre = copia->NOMBRE_ARCHIVO;
        if (gdriveId) *gdriveId = copia->GDRIVE_ID;
        return r;
    }

    rest::TRESTClient client;
    rest::TRESTRequest request;
    indy::TIdHTTP http;
    std::string staging() const { return ProcessSandbox() + "/staging"; }
};

} // namespace

TEST(BackupFileName, NameWithoutExtensionAndTheRunsTime)
{
    const std::time_t t = horaLocal(2025, 1, 31, 22, 15, 0);
    const std::pair<const char *, const char *> casos[] = {
        {"/srv/datos/EMPRESA.FDB", "EMPRESA.20250131.221500.FBK"},
        {"/srv/datos/EMPRESA.FDB.FDB", "EMPRESA.20250131.221500.FBK"},
        {"/srv/datos/EMPRESA", "EMPRESA.20250131.221500.FBK"},
        {"/srv/datos.v2/EMPRESA", "EMPRESA.20250131.221500.FBK"},
        {"/srv/datos/EMPRESA.fdb.FDB", "EMPRESA.fdb.20250131.221500.FBK"}, // case-sensitive
        {"localhost:/srv/datos/EMPRESA.FDB", "EMPRESA.20250131.221500.FBK"},
        {"", ".20250131.221500.FBK"},
    };
    for (const auto &[ruta, nombre] : casos) EXPECT_EQ(backupFileName(ruta, t), nombre) << ruta;
    EXPECT_EQ(backupFileName("/d/B.FDB", horaLocal(2025, 3, 4, 5, 6, 7)), "B.20250304.050607.FBK");
}

TEST_F(RealizarCopiaTest, ShareCopyHoldsARestorableBackupAndTheOptionIsBackOn)
{
    Trabajo t = trabajo();
    t.unc = true;
    t.bdPath = "\"" + fuente->Path + "\""; // quotes are dropped before any test
    inserta(t);
    std::string nombre;
    ASSERT_EQ(corre(t, &nombre), 0) << ::testing::PrintToString(logNuevo());

    EXPECT_EQ(nombre.substr(0, 8), "EMPRESA.");
    EXPECT_EQ(contenido(copias), std::vector<std::string>{nombre});
    EXPECT_EQ(contenido(staging()), std::vector<std::string>{}) << "the staging copy goes once it is on the share";
    EXPECT_EQ(fuente->Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "TRUE");
    EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "N"}}));
    EXPECT_EQ(filas("SELECT CON_ERRORES, ULTIMA_COPIA IS NOT NULL FROM RESPALDO WHERE ID = " + std::to_string(t.id)),
              (std::vector<std::vector<std::string>>{{"N", "True"}}));
    EXPECT_EQ(logNuevo(), std::vector<LineaLog>{});

    // The copy on the share restores to the source's rows.
    const std::string restaurada = carpetaFuente + "/RESTAURADA.FDB";
    ibx::TIBRestoreService restore;
    restore.Params.Add("user_name=SYSDBA");
    restore.Params.Add("password=" + SysdbaPassword());
    restore.BackupFile.Add(copias + "/" + nombre);
    restore.DatabaseName.Add(restaurada);
    restore.Attach();
    restore.ServiceStart();
    while (!restore.Eof()) restore.GetNextLine();
    restore.Detach();
    TestDatabase copia(restaurada, "", false);
    EXPECT_EQ(copia.Value("SELECT LIST(OPTIONNAME || '=' || OPTIONVALUE) FROM (SELECT * FROM CONFIG ORDER BY OPTIONNAME)"),
              "ChannelManagerActivo=FALSE,Empresa=Ferreteria");
}

// Each way a run fails: its result, its log line, what it leaves on disk, and its record.
TEST_F(RealizarCopiaTest, FailureTable)
{
    RelojFijo reloj;
    reloj.ahora = horaLocal(2025, 1, 31, 22, 15, 0);
    reloj.instala();
    const std::string nombre = "EMPRESA.20250131.221500.FBK";
    const std::string kBdAusente = "No se encuentra el fichero de la base de datos para realizar el backup.";
    struct Caso {
        const char *donde;
        std::function<void(Trabajo &)> prepara;
        std::string log;
        std::vector<std::string> enDestino, enStaging;
    };
    const std::vector<Caso> casos = {
        {"share folder missing", [&](Trabajo &t) { t.unc = true, t.destino = sandbox + "/recurso"; }, "", {}, {}},
        {"destination empty", [](Trabajo &t) { t.destino = ""; }, "", {}, {}},
        {"database file missing", [&](Trabajo &t) { t.bdPath = sandbox + "/otra/EMPRESA.FDB"; }, kBdAusente, {}, {}},
        {"server:path", [](Trabajo &t) { t.bdPath = "localhost:" + t.bdPath; }, kBdAusente, {}, {}},
        {"not a database",
         [&](Trabajo &t) {
             WriteFile(sandbox + "/EMPRESA.FDB", "no es una base de datos");
             t.bdPath = sandbox + "/EMPRESA.FDB";
         },
         "", {}, {}},
        {"server cannot write the destination",
         [&](Trabajo &t) {
             t.destino = sandbox + "/solo-root";
             fs::create_directory(t.destino);
             chmod(t.destino.c_str(), 0700);
         },
         "", {}, {}},
        {"share copy fails",
         [&](Trabajo &t) {
             t.unc = true;
             fs::create_directory(copias + "/" + nombre); // a folder where the file goes
         },
         "", {nombre}, {nombre}},
        {"zip fails",
         [&](Trabajo &t) {
             t.comprimir = true;
             t.ftp = true, t.ftpHost = "127.0.0.1", t.ftpUser = "nadie";
             fs::create_directory(copias + "/EMPRESA.20250131.221500.zip");
         },
         "", {nombre, "EMPRESA.20250131.221500.zip"}, {}},
        {"FTP upload fails",
         [&](Trabajo &t) {
             t.ftp = true, t.ftpHost = "127.0.0.1", t.ftpUser = "nadie", t.ftpPass = "mala";
         },
         "", {nombre, "EMPRESA.20250131.221500.zip"}, {}},
        {"drive without authorization code", [](Trabajo &t) { t.gdrive = true; }, "", {nombre}, {}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.donde);
        fs::remove_all(copias);
        ShareWithServer(copias);
        fs::remove_all(staging());
        inicioLog = ReadFile(FRespaldoData->FicheroLog).size();
        Trabajo t = trabajo();
        c.prepara(t);
        inserta(t);
        std::string registrado;
        EXPECT_EQ(corre(t, &registrado), -1);
        EXPECT_EQ(registrado, nombre) << "named at the start of the run";
        const std::vector<LineaLog> esperado = c.log.empty() ? std::vector<LineaLog>{} : std::vector<LineaLog>{{0, c.log}};
        EXPECT_EQ(logNuevo(), esperado);
        if (t.destino == copias) {
            EXPECT_EQ(contenido(copias), c.enDestino);
        }
        EXPECT_EQ(contenido(staging()), c.enStaging);
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "S"}}));
        EXPECT_EQ(filas("SELECT CON_ERRORES FROM RESPALDO WHERE ID = " + std::to_string(t.id))[0][0], "S");
        EXPECT_EQ(fuente->Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "TRUE");
    }
}

// Two runs of one job in the same second: the second waits for the next second, so both
// get a name of their own and both are recorded, even when both fail before any backup.
TEST_F(RealizarCopiaTest, TwoEarlyFailuresInOneSecondAreBothRecorded)
{
    RelojFijo reloj;
    reloj.ahora = horaLocal(2025, 6, 1, 8, 0, 59);
    reloj.instala();
    Trabajo t = trabajo();
    t.unc = true;
    t.destino = sandbox + "/recurso-ausente";
    inserta(t);
    std::string primero, segundo;
    EXPECT_EQ(corre(t, &primero), -1);
    EXPECT_EQ(corre(t, &segundo), -1);
    EXPECT_EQ(reloj.esperas, 1);
    EXPECT_EQ(primero, "EMPRESA.20250601.080059.FBK");
    EXPECT_EQ(segundo, "EMPRESA.20250601.080100.FBK");
    EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{primero, "S"}, {segundo, "S"}}));

    // Another job in the same second does not wait.
    Trabajo otro = trabajo();
    otro.destino = "";
    inserta(otro);
    EXPECT_EQ(corre(otro), -1);
    EXPECT_EQ(reloj.esperas, 1);
}

TEST_F(RealizarCopiaTest, ANameLeftOnDiskByAnEarlierProcessIsNotTakenAgain)
{
    // A run killed and restarted within one second: its backup is still in the staging
    // folder, so the new run waits for the next second instead of overwriting it.
    RelojFijo reloj;
    reloj.ahora = horaLocal(2025, 6, 1, 8, 0, 59);
    reloj.instala();
    Trabajo t = trabajo();
    t.unc = true;
    t.destino = sandbox + "/recurso-ausente";
    inserta(t);
    std::filesystem::create_directories(win32::StagingFolder());
    const std::string anterior = win32::StagingFolder() + "/EMPRESA.20250601.080059.FBK";
    WriteFile(anterior, "copia anterior");
    std::string nombre;
    EXPECT_EQ(corre(t, &nombre), -1);
    EXPECT_EQ(nombre, "EMPRESA.20250601.080100.FBK");
    EXPECT_EQ(reloj.esperas, 1);
    EXPECT_EQ(ReadFile(anterior), "copia anterior");
}

class RealizarCopiaFtpTest : public RealizarCopiaTest {
protected:
    void SetUp() override
    {
        RealizarCopiaTest::SetUp();
        auto found = FtpTestServer::Find();
        ASSERT_TRUE(found) << "FTP test server not set up: run 'bash scripts/ftp-server start' as root";
        server = *found;
        ASSERT_TRUE(server.Answers());
        net::SetCAFile(server.caFile);
        // Test processes run side by side and upload into one FTP account: a second of this
        // process's own keeps the names apart.
        reloj.ahora = horaLocal(2030, 1, 1, 0, 0, 0) + getpid();
        reloj.instala();
    }
    FtpTestServer server;
    RelojFijo reloj;
};

// Uploads always send the zip; a zip made only for an upload goes after it.
TEST_F(RealizarCopiaFtpTest, ZipAndUploadCombinations)
{
    struct Caso {
        const char *nombre;
        bool comprimir, tls, pasivo;
        const char *modo; // data connection the server saw
    };
    const Caso casos[] = {
        {"no zip kept, plain active", false, false, false, "PORT"},
        {"zip kept, TLS passive", true, true, false, "PASV"},
        {"zip kept, plain passive", true, false, true, "PASV"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        fs::remove_all(copias);
        ShareWithServer(copias);
        Trabajo t = trabajoFtp(server);
        t.comprimir = c.comprimir, t.tls = c.tls, t.pasivo = c.pasivo;
        t.passZip = c.comprimir ? "clave" : "";
        inserta(t);
        std::string nombre;
        ASSERT_EQ(corre(t, &nombre), 0) << ::testing::PrintToString(logNuevo());
        const std::string zip = nombre.substr(0, nombre.size() - 4) + ".zip";
        const std::string remoto = server.home + "/" + zip;
        if (c.comprimir) {
            EXPECT_EQ(contenido(copias), std::vector<std::string>{zip}) << "only the zip stays";
            EXPECT_EQ(ReadFile(remoto), ReadFile(copias + "/" + zip));
            EXPECT_EQ(entradaZip(remoto, "clave").substr(0, nombre.size() + 1), nombre + " ");
        } else {
            EXPECT_EQ(contenido(copias), std::vector<std::string>{nombre}) << "the zip made for the upload is gone";
            EXPECT_EQ(entradaZip(remoto), nombre + " " + tamano(copias + "/" + nombre) + "\n");
        }
        const auto comandos = server.SessionCommands("STOR " + zip);
        EXPECT_TRUE(std::any_of(comandos.begin(), comandos.end(),
                                [&](const std::string &x) { return x.rfind(c.modo, 0) == 0 || x.rfind(c.modo[0] == 'P' && c.modo[1] == 'O' ? "EPRT" : "EPSV", 0) == 0; }))
            << ::testing::PrintToString(comandos);
        EXPECT_EQ(std::find(comandos.begin(), comandos.end(), "PROT P") != comandos.end(), c.tls);
        fs::remove(remoto);
    }
}

// Both uploads on: without a kept zip, one is made for each upload and goes after it; with
// one, both send that zip.
TEST_F(RealizarCopiaFtpTest, BothUploadsWithAndWithoutAKeptZip)
{
    CloudTestProvider &proveedor = usaNube();
    for (bool comprimir : {false, true}) {
        SCOPED_TRACE(comprimir ? "zip kept" : "no zip kept");
        fs::remove_all(copias);
        ShareWithServer(copias);
        proveedor.ClearRequests();
        Trabajo t = trabajoFtp(server);
        t.comprimir = comprimir;
        t.pasivo = comprimir; // plain passive, or plain active
        conNube(t);
        inserta(t);
        std::string nombre, gdriveId;
        ASSERT_EQ(corre(t, &nombre, &gdriveId), 0) << ::testing::PrintToString(logNuevo());
        const std::string zip = nombre.substr(0, nombre.size() - 4) + ".zip";
        const std::string remoto = server.home + "/" + zip;

        const auto subidas = proveedor.Requests(CloudEndpoint::Upload);
        ASSERT_EQ(subidas.size(), 1u);
        EXPECT_TRUE(subidas[0].bearerOk);
        EXPECT_EQ(proveedor.Requests(CloudEndpoint::Token).at(0).form.at("grant_type"), "refresh_token");
        const auto ficheros = proveedor.Files();
        ASSERT_EQ(ficheros.count(gdriveId), 1u);
        EXPECT_EQ(ficheros.at(gdriveId).title, zip);
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "N"}}));
        EXPECT_EQ(filas("SELECT GDRIVE_ID FROM HISTORIAL_RESPALDO WHERE ID = " + std::to_string(t.id))[0][0], gdriveId);
        if (comprimir) {
            EXPECT_EQ(contenido(copias), std::vector<std::string>{zip});
            EXPECT_EQ(ficheros.at(gdriveId).sha256, sha256(copias + "/" + zip));
            EXPECT_EQ(sha256(remoto), sha256(copias + "/" + zip));
        } else {
            EXPECT_EQ(contenido(copias), std::vector<std::string>{nombre}) << "each zip made for an upload is gone";
            EXPECT_EQ(entradaZip(remoto), nombre + " " + tamano(copias + "/" + nombre) + "\n");
            EXPECT_EQ(ficheros.at(gdriveId).size, subidas[0].bodySize);
        }
        fs::remove(remoto);
    }
}

// The cloud step's failures: the result, and whether the zip made for the upload stays.
TEST_F(RealizarCopiaFtpTest, CloudFailures)
{
    CloudTestProvider &proveedor = usaNube();
    struct Caso {
        const char *donde;
        std::function<void(Trabajo &)> prepara;
        bool zipQueda;
        size_t subidas;
    };
    const std::vector<Caso> casos = {
        {"token refused",
         [&](Trabajo &) { proveedor.Queue(CloudEndpoint::Token, {400, R"({"error":"invalid_grant","error_description":"Bad"})"}); },
         true, 0},
        {"drive returns no id", [&](Trabajo &) { proveedor.Queue(CloudEndpoint::Upload, {200, "{}"}); }, false, 1},
        // The zip left by the failed FTP upload is made again for the cloud and goes after it.
        {"FTP fails, the cloud still runs",
         [&](Trabajo &t) {
             t.ftp = true, t.ftpHost = "127.0.0.2", t.ftpUser = server.user, t.ftpPass = server.password;
         },
         false, 1},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.donde);
        fs::remove_all(copias);
        ShareWithServer(copias);
        proveedor.ClearRequests();
        Trabajo t = trabajo();
        conNube(t);
        c.prepara(t);
        inserta(t);
        std::string nombre, gdriveId;
        EXPECT_EQ(corre(t, &nombre, &gdriveId), -1);
        const std::string zip = nombre.substr(0, nombre.size() - 4) + ".zip";
        const std::vector<std::string> quedan = c.zipQueda ? std::vector<std::string>{nombre, zip} : std::vector<std::string>{nombre};
        EXPECT_EQ(contenido(copias), quedan);
        EXPECT_EQ(proveedor.Requests(CloudEndpoint::Upload).size(), c.subidas);
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "S"}}));
        EXPECT_EQ(logNuevo(), std::vector<LineaLog>{});
    }
}
