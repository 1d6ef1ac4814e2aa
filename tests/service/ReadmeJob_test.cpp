// The README's "Defining a job" done as a reader does it: its password command encodes the
// passwords, its SQL defines the nightly job in the running service's configuration database
// through isql-fb, its trigger line runs the job against the real Firebird, FTP and SMTP
// servers, its queries show the result, and its restore steps bring the copy back. The
// README's blocks are taken as written; only the reader's own values (folders, hosts,
// accounts, the listen address) are replaced by the test's.
#include "support/FtpTestServer.h"
#include "support/ServiceProcess.h"
#include "support/SmtpTestServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <regex>
#include <utility>
#include <vector>

using namespace testing_support;

namespace {

// The block of README.md between "<!-- readme-test: name -->" and "<!-- /readme-test -->",
// its four-blank indentation removed.
std::string bloque(const std::string &readme, const std::string &nombre)
{
    const std::string inicio = "<!-- readme-test: " + nombre + " -->\n";
    const auto a = readme.find(inicio);
    if (a == std::string::npos) throw std::runtime_error("README.md has no block " + nombre);
    const auto b = readme.find("<!-- /readme-test -->", a);
    std::istringstream in(readme.substr(a + inicio.size(), b - a - inicio.size()));
    std::string out;
    for (std::string linea; std::getline(in, linea);) {
        if (linea.empty()) continue;
        if (linea.rfind("    ", 0) != 0) throw std::runtime_error("block " + nombre + ": not indented: " + linea);
        out += linea.substr(4) + "\n";
    }
    return out;
}

// text with each pair's first (which must occur exactly once) replaced by its second.
std::string sustituye(std::string text, const std::vector<std::pair<std::string, std::string>> &pares)
{
    for (const auto &[de, a] : pares) {
        const auto at = text.find(de);
        EXPECT_NE(at, std::string::npos) << "the README's example no longer holds " << de;
        if (at == std::string::npos) continue;
        EXPECT_EQ(text.find(de, at + 1), std::string::npos) << de << " occurs twice";
        text.replace(at, de.size(), a);
    }
    return text;
}

std::string comillas(const std::string &s) { return "'" + s + "'"; }

} // namespace

class ReadmeJob : public SandboxedTest {
protected:
    std::string readme = ReadFile(std::string(SOURCE_DIR) + "/README.md");

    // Runs a script with bash in folder, without a controlling terminal (prompts read the
    // script's empty input); its exit status, its output and errors in out.
    int bash(const std::string &script, const std::string &folder, std::string *out = nullptr)
    {
        static int n = 0;
        const std::string fichero = sandbox + "/paso" + std::to_string(++n) + ".sh";
        WriteFile(fichero, script);
        return testing_support::Run("cd '" + folder + "' && setsid -w bash -e '" + fichero + "' < /dev/null 2>&1", out);
    }

    // The README's command's output for a password typed at its prompt (the prompt goes to
    // the terminal's place, standard error).
    std::string codifica(const std::string &password)
    {
        const std::string fichero = sandbox + "/codifica.sh";
        WriteFile(fichero, bloque(readme, "encode"));
        WriteFile(fichero + ".in", password + "\n");
        std::string out;
        EXPECT_EQ(testing_support::Run("setsid -w bash -e '" + fichero + "' < '" + fichero + ".in' 2>/dev/null", &out), 0);
        EXPECT_TRUE(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1) << out;
        return out.substr(0, out.size() - 1);
    }
};

TEST_F(ReadmeJob, TheNightlyJobOfTheReadmeRunsTheWholeRoadAndItsCopyRestores)
{
    const auto ftp = FtpTestServer::Find();
    ASSERT_TRUE(ftp && ftp->Answers()) << "the FTP test server is not running (scripts/ftp-server start)";
    SmtpTestServer smtp;

    // The passwords of the example are the README command's output for the passwords the
    // text names.
    const std::string sql = bloque(readme, "job.sql");
    // The zip password's encoded form begins with a quote, which the SQL text doubles: the
    // service must read the password itself back (unzip below).
    EXPECT_EQ(codifica("Cofre-7"), "''0V]F<F4M-P``");
    for (const std::string &p : {std::string("Cofre-7"), std::string("Ftp-clave-7"), std::string("Correo-clave-7")})
        EXPECT_NE(sql.find(comillas(codifica(p))), std::string::npos) << p << " is not in the example as encoded";

    // The shop's database, its backup folder made as the README makes it, a folder for the restore.
    const std::string raiz = sandbox + "/raiz", datos = sandbox + "/datos", copias = sandbox + "/copias/tienda";
    std::filesystem::create_directories(sandbox + "/copias");
    std::filesystem::create_directories(raiz);
    ShareWithServer(datos);
    std::string out;
    ASSERT_EQ(bash(sustituye(bloque(readme, "folder"), {{"/srv/copias/tienda", copias}}), sandbox, &out), 0) << out;
    auto tienda = std::make_unique<TestDatabase>(
        datos + "/TIENDA.FDB", "CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,"
                               " OPTIONVALUE VARCHAR(500), PRIMARY KEY (SECTION, OPTIONNAME));\n"
                               "CREATE TABLE VENTAS (N INTEGER, CLIENTE VARCHAR(80));\nCOMMIT;\n"
                               "INSERT INTO CONFIG VALUES ('General', 'ChannelManagerActivo', 'TRUE');\n"
                               "INSERT INTO VENTAS VALUES (1, 'Ferreteria Sol');\n"
                               "INSERT INTO VENTAS VALUES (2, 'Bazar Luna');\n");

    // The service, with a listen address of its own and trusting the test servers' CAs.
    const std::string ca = sandbox + "/ca.pem";
    WriteFile(ca, ReadFile(ftp->caFile) + ReadFile(SmtpTestServer::CaFile()));
    ServiceProcess servicio(raiz, "127.0.0.34");
    servicio.Settings("Fichero CA=" + ca + "\n");
    ASSERT_TRUE(servicio.Start());

    // The reader's values in place of the example's.
    const std::string pwFile = sandbox + "/SYSDBA.password";
    WriteFile(pwFile, "ISC_USER=sysdba\nISC_PASSWORD=\"" + SysdbaPassword() + "\"\n");
    const std::pair<std::string, std::string> conexion[] = {
        {"/etc/firebird/3.0/SYSDBA.password", pwFile}, {"/var/lib/", raiz + "/"}};
    WriteFile(sandbox + "/job.sql",
              sustituye(sql, {{comillas("/srv/firebird/TIENDA.FDB"), comillas(datos + "/TIENDA.FDB")},
                              {comillas("/srv/copias/tienda"), comillas(copias)},
                              {comillas("ftp.example.net"), comillas(ftp->host)},
                              {comillas("copias"), comillas(ftp->user)},
                              {comillas(codifica("Ftp-clave-7")), comillas(codifica(ftp->password))},
                              {comillas("smtp.example.net"), comillas("127.0.0.1")},
                              {", 587,", ", " + std::to_string(smtp.port) + ","},
                              {comillas("avisos@example.net"), comillas(SmtpTestServer::kUser)},
                              {comillas(codifica("Correo-clave-7")), comillas(codifica(SmtpTestServer::kPassword))}}));
    const std::string isql = sustituye(bloque(readme, "isql"), {conexion[0], conexion[1]});
    ASSERT_EQ(bash(isql, sandbox, &out), 0) << out;

    ASSERT_EQ(bash(sustituye(bloque(readme, "trigger"), {{"127.0.0.1 50003", "127.0.0.34 50003"}}), sandbox, &out), 0)
        << out;
    const auto historia = servicio.WaitForHistory(7, 1);
    ASSERT_TRUE(WaitFor([&] { return !smtp.Mails().empty(); })) << ReadFile(servicio.LogPath());

    std::smatch m;
    ASSERT_EQ(historia.size(), 1u);
    ASSERT_TRUE(std::regex_match(historia[0], m, std::regex(R"((TIENDA\.\d{8}\.\d{6})\.FBK\|N\|)"))) << historia[0];
    const std::string copia = m[1].str();
    // The zip kept in place of the backup file, and sent whole.
    EXPECT_FALSE(rtl::FileExists(copias + "/" + copia + ".FBK"));
    ASSERT_TRUE(rtl::FileExists(copias + "/" + copia + ".zip"));
    ASSERT_TRUE(rtl::FileExists(ftp->home + "/" + copia + ".zip"));
    EXPECT_EQ(ReadFile(ftp->home + "/" + copia + ".zip"), ReadFile(copias + "/" + copia + ".zip"));
    std::filesystem::remove(ftp->home + "/" + copia + ".zip");
    const auto correo = smtp.Mails().at(0);
    EXPECT_TRUE(correo.tls);
    EXPECT_EQ(correo.rcptTos, std::vector<std::string>{"gerencia@example.net"});
    EXPECT_EQ(correo.body, "\n\nCopia de seguridad: 'Tienda' realizada correctamente.\n");

    // The README's queries show the run, in the shell the job was defined in.
    std::string definicion;
    std::istringstream lineas(isql);
    for (std::string l; std::getline(lineas, l);)
        if (l.find("-i job.sql") == std::string::npos) definicion += l + "\n";
    ASSERT_EQ(bash(definicion + bloque(readme, "result"), sandbox, &out), 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(copia + R"(\.FBK\s+N\s)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\d{4}-\d{2}-\d{2} [\d:.]+\s+N\s)"))) << out;

    // The zip opens with the intended password only.
    EXPECT_NE(testing_support::Run("unzip -t -P 'Cofre-8' '" + copias + "/" + copia + ".zip' 2>&1", &out), 0) << out;

    // The README's restore, unzip given the intended password in place of its prompt.
    const std::string restaurada = datos + "/TIENDA-RESTAURADA.FDB";
    const std::string restore = sustituye(bloque(readme, "restore"),
                                          {{"/srv/copias/tienda", copias},
                                           {"unzip TIENDA.20250131.221500.zip", "unzip -P 'Cofre-7' " + copia + ".zip"},
                                           conexion[0],
                                           {"TIENDA.20250131.221500.FBK", copia + ".FBK"},
                                           {"/srv/firebird/TIENDA-RESTAURADA.FDB", restaurada}});
    ASSERT_EQ(bash(restore, sandbox, &out), 0) << out;
    TestDatabase copiaRestaurada(restaurada, "", false);
    EXPECT_EQ(copiaRestaurada.Value("SELECT LIST(CLIENTE, ',') FROM (SELECT CLIENTE FROM VENTAS ORDER BY N)"),
              "Ferreteria Sol,Bazar Luna");
    EXPECT_EQ(copiaRestaurada.Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "FALSE");
    // The original has it on again.
    EXPECT_EQ(tienda->Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "TRUE");
    ASSERT_EQ(bash("set -a; . '" + pwFile + "'; set +a\n" +
                       sustituye(bloque(readme, "channel"), {{"/srv/firebird/TIENDA-RESTAURADA.FDB", restaurada}}),
                   sandbox, &out),
              0)
        << out;
    EXPECT_EQ(copiaRestaurada.Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "TRUE");

    EXPECT_TRUE(servicio.Logged(LogLine{2, "Mensaje de aviso enviado"}));
    EXPECT_EQ(servicio.Stop(), 0);
}

// The README's whole settings file holds every key the service reads from its section, each
// at the default the service takes when the key is missing (found in the sources: a literal,
// or the literal the named constant or member starts with).
TEST(ReadmeSettings, TheWholeFileHoldsEveryKeyTheServiceReadsAtItsDefault)
{
    namespace fs = std::filesystem;
    const std::string readme = ReadFile(std::string(SOURCE_DIR) + "/README.md");
    std::map<std::string, std::string> documentado;
    std::istringstream ini(bloque(readme, "ini"));
    std::string linea;
    ASSERT_TRUE(std::getline(ini, linea));
    EXPECT_EQ(linea, "[Configuracion]");
    while (std::getline(ini, linea)) {
        if (linea.empty() || linea[0] == ';') continue;
        const auto igual = linea.find('=');
        ASSERT_NE(igual, std::string::npos) << linea;
        EXPECT_TRUE(documentado.emplace(linea.substr(0, igual), linea.substr(igual + 1)).second) << linea;
    }

    std::string fuentes;
    for (const auto &e : fs::directory_iterator(std::string(SOURCE_DIR) + "/service"))
        if (e.path().extension() == ".cpp" || e.path().extension() == ".h") fuentes += ReadFile(e.path().string()) + "\n";
    static const std::regex lectura(R"re(Read(?:String|Integer|Bool)\(kSeccion,\s*"([^"]+)",\s*([^)]*)\))re");
    std::map<std::string, std::string> leido;
    for (auto it = std::sregex_iterator(fuentes.begin(), fuentes.end(), lectura); it != std::sregex_iterator(); ++it) {
        std::string defecto = (*it)[2].str();
        std::smatch m;
        if (std::regex_match(defecto, m, std::regex(R"re("([^"]*)")re"))) {
            defecto = m[1];
        } else if (!std::regex_match(defecto, std::regex(R"(\d+)"))) {
            const std::regex valor("\\b" + defecto + R"re(\s*=\s*"([^"]*)")re");
            ASSERT_TRUE(std::regex_search(fuentes, m, valor)) << "no literal for " << defecto;
            defecto = m[1];
        }
        leido[(*it)[1].str()] = defecto;
    }
    EXPECT_GE(leido.size(), 11u);
    EXPECT_EQ(documentado, leido);
}
