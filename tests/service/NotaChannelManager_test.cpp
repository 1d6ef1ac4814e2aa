// The note of a switched-off "ChannelManagerActivo": written whole before the option goes off,
// and, left behind by a killed process, read back and acted on by the next pass.
#include "NotaChannelManager.h"

#include "rtl/SysUtils.h"
#include "support/FirebirdTestDb.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

const char *const kLeerOpcion = "SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'";

class NotaTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        carpeta = CarpetaNotasChannelManager();
        std::filesystem::create_directories(carpeta);
        for (const std::string &n : notas()) std::filesystem::remove(carpeta + "/" + n);
        ShareWithServer(sandbox + "/datos");
    }

    std::vector<std::string> notas() const
    {
        std::vector<std::string> r;
        for (const auto &e : std::filesystem::directory_iterator(carpeta))
            if (e.path().filename().string().rfind("ChannelManagerActivo.", 0) == 0) r.push_back(e.path().filename());
        return r;
    }
    std::unique_ptr<TestDatabase> baseApagada(const std::string &nombre)
    {
        return std::make_unique<TestDatabase>(
            sandbox + "/datos/" + nombre,
            "CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,"
            " OPTIONVALUE VARCHAR(500), PRIMARY KEY (SECTION, OPTIONNAME));\nCOMMIT;\n"
            "INSERT INTO CONFIG VALUES ('General', 'ChannelManagerActivo', 'FALSE');\n");
    }

    std::string carpeta;
};

} // namespace

TEST_F(NotaTest, WrittenWholeForTheServiceAloneAndRemovedOnceTheOptionIsOn)
{
    NotaChannelManager nota;
    nota.Escribir("/datos/EMPRESA.FDB");
    const auto escritas = notas();
    ASSERT_EQ(escritas.size(), 1u);
    EXPECT_TRUE(std::regex_match(escritas[0], std::regex(R"(ChannelManagerActivo\.[0-9a-f]{16}\.pendiente)")));
    EXPECT_EQ(ReadFile(carpeta + "/" + escritas[0]), "/datos/EMPRESA.FDB\n");
    struct stat st {};
    ASSERT_EQ(stat((carpeta + "/" + escritas[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    nota.Borrar();
    EXPECT_TRUE(notas().empty());
}

// What a killed process left: its notes are acted on and removed; a note of a run still inside
// its backup, a note cut short, and files that are no notes of the service's are not acted on.
TEST_F(NotaTest, APassSwitchesTheOptionOnFromNotesLeftBehind)
{
    auto dejada = baseApagada("DEJADA.FDB");
    auto viva = baseApagada("VIVA.FDB");
    auto ajena = baseApagada("AJENA.FDB");
    WriteFile(carpeta + "/ChannelManagerActivo.0123456789abcdef.pendiente", dejada->Path + "\n");
    WriteFile(carpeta + "/ChannelManagerActivo.1111111111111111.pendiente", dejada->Path); // cut short
    auto enCurso = std::make_unique<NotaChannelManager>();
    enCurso->Escribir(viva->Path);
    // A link to a note-like file elsewhere is no note.
    WriteFile(sandbox + "/fuera", ajena->Path + "\n");
    std::filesystem::create_symlink(sandbox + "/fuera", carpeta + "/ChannelManagerActivo.2222222222222222.pendiente");
    // Nor a file of another account.
    const passwd *nobody = getpwnam("nobody");
    const std::string deOtro = carpeta + "/ChannelManagerActivo.3333333333333333.pendiente";
    if (geteuid() == 0 && nobody) {
        WriteFile(deOtro, ajena->Path + "\n");
        ASSERT_EQ(chown(deOtro.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    EXPECT_EQ(ReactivarChannelManagerPendientes(), 2); // the whole note and the cut one
    EXPECT_EQ(dejada->Value(kLeerOpcion), "TRUE");
    EXPECT_EQ(viva->Value(kLeerOpcion), "FALSE");
    EXPECT_EQ(ajena->Value(kLeerOpcion), "FALSE");
    std::vector<std::string> quedan = notas();
    std::sort(quedan.begin(), quedan.end());
    std::vector<std::string> esperadas{"ChannelManagerActivo.2222222222222222.pendiente"};
    if (geteuid() == 0 && nobody) esperadas.push_back("ChannelManagerActivo.3333333333333333.pendiente");
    quedan.erase(std::remove_if(quedan.begin(), quedan.end(),
                                [&](const std::string &n) { return ReadFile(carpeta + "/" + n) == viva->Path + "\n"; }),
                 quedan.end());
    EXPECT_EQ(quedan, esperadas);

    // A run that ended without switching its option on leaves its note to the next pass.
    enCurso.reset();
    EXPECT_EQ(ReactivarChannelManagerPendientes(), 1);
    EXPECT_EQ(viva->Value(kLeerOpcion), "TRUE");
}
