#include "uRespaldoData.h"

#include "rtl/SysUtils.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

constexpr size_t kLinea = 500;

// One data module for the process; each test points its log at a folder of its own.
class LogTest : public SandboxedTest {
protected:
    static void SetUpTestSuite()
    {
        if (FRespaldoData) return;
        // No database server listens on port 1: start-up fails fast and goes on.
        const std::string base = testing_support::ProcessSandbox() + "/common-appdata/Talvor Informatica/Zoziruzuv";
        WriteFile(base + "/Zoziruzuv.ini", "[Configuracion]\nPuerto BD=1\n");
        new TFRespaldoData(nullptr);
    }

    void SetUp() override
    {
        SandboxedTest::SetUp();
        std::lock_guard<std::mutex> lock(FRespaldoData->LogMutex);
        if (FRespaldoData->HandleLog >= 0) close(FRespaldoData->HandleLog);
        FRespaldoData->CarpetaLog = sandbox;
        FRespaldoData->FicheroLog = sandbox + "/Modulo Respaldo.log";
        FRespaldoData->HandleLog = -1;
    }

    std::string log() const { return ReadFile(FRespaldoData->FicheroLog); }

    // A log file of the given size, opened as the data module opens it.
    void logOfSize(off_t size)
    {
        int fd = open(FRespaldoData->FicheroLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        FRespaldoData->HandleLog = open(FRespaldoData->FicheroLog.c_str(), O_WRONLY | O_APPEND);
    }

    static std::string datedCopy()
    {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char name[64];
        std::strftime(name, sizeof name, "/Modulo Respaldo_%d%m%Y.log", &tm);
        return FRespaldoData->CarpetaLog + name;
    }
};

} // namespace

TEST_F(LogTest, LinesAreFixedWidthWindows1252WithCrLf)
{
    EscribirLog(2, "  \tEjecutando script V_1_01_00_000 \r\n");
    EscribirLog(0, "Versión\nsegunda línea");
    EscribirLog(0, std::string(600, 'x'));
    const std::string text = log();
    ASSERT_EQ(text.size(), 3 * kLinea);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(text.substr(i * kLinea + 498, 2), "\r\n") << "line " << i;

    const std::string first = text.substr(0, kLinea);
    EXPECT_TRUE(std::regex_match(first.substr(0, 24), std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d, 2, )")));
    EXPECT_EQ(rtl::Trim(first.substr(24)), "Ejecutando script V_1_01_00_000");
    EXPECT_EQ(first.substr(24 + 31, 498 - 24 - 31), std::string(498 - 24 - 31, ' '));

    const std::string second = text.substr(kLinea, kLinea);
    EXPECT_EQ(second.substr(21, 3), "0, ");
    EXPECT_EQ(second.substr(24, 21), "Versi\xF3n segunda l\xEDnea"); // one byte each, the line feed a blank

    const std::string third = text.substr(2 * kLinea, kLinea);
    EXPECT_EQ(third.substr(24, 474), std::string(474, 'x')); // cut after 498 characters
}

// Control characters inside a message become blanks, one each: every record stays one line
// to line tools, and nothing after a NUL is lost.
TEST_F(LogTest, ControlCharactersInsideAMessageAreWrittenAsBlanks)
{
    const struct {
        std::string mensaje, escrito;
    } casos[] = {
        {std::string("antes\0despues", 13), "antes despues"},
        {"Error en CreaBDRespaldo: I/O error\nFile exists\r\nfin", "Error en CreaBDRespaldo: I/O error File exists  fin"},
        {"a\tb\vc\fd\x1B[2Je\x7F", "a b c d [2Je"},
    };
    for (const auto &c : casos) EscribirLog(0, c.mensaje);
    const std::string text = log();
    ASSERT_EQ(text.size(), std::size(casos) * kLinea);
    // As many lines as records, each ending in CR LF.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(std::size(casos)));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), static_cast<long>(std::size(casos)));
    for (size_t i = 0; i < std::size(casos); ++i) {
        std::string escrito = text.substr(i * kLinea + 24, 474);
        escrito.erase(escrito.find_last_not_of(' ') + 1);
        EXPECT_EQ(escrito, casos[i].escrito) << i;
    }
}

TEST_F(LogTest, RotatesOnlyPastTwentyMillionBytes)
{
    logOfSize(20000000);
    EscribirLog(2, "sin rotar");
    EXPECT_EQ(std::filesystem::file_size(FRespaldoData->FicheroLog), 20000000u + kLinea);
    EXPECT_FALSE(std::filesystem::exists(datedCopy()));

    logOfSize(20000001);
    WriteFile(datedCopy(), "copia anterior del mismo dia");
    EscribirLog(0, "rotado");
    EXPECT_EQ(std::filesystem::file_size(datedCopy()), 20000001u) << "the day's copy is replaced";
    const std::string text = log();
    ASSERT_EQ(text.size(), 2 * kLinea);
    EXPECT_EQ(rtl::Trim(text.substr(19, kLinea - 19)),
              ", 2, Sistema, Se ha realizado una copia del fichero de log, Se ha realizado una copia del fichero de log");
    EXPECT_EQ(rtl::Trim(text.substr(kLinea + 19, kLinea - 19)), ", 0, rotado");
}

TEST_F(LogTest, KeepsGrowingWhenTheCopyCannotBeWritten)
{
    logOfSize(20000001);
    std::filesystem::create_directory(datedCopy()); // the copy's name is taken
    EscribirLog(0, "uno");
    EscribirLog(0, "dos");
    EXPECT_EQ(std::filesystem::file_size(FRespaldoData->FicheroLog), 20000001u + 2 * kLinea);
    EXPECT_GE(FRespaldoData->HandleLog, 0);
    const std::string text = log();
    EXPECT_EQ(rtl::Trim(text.substr(20000001 + kLinea + 19, kLinea - 19)), ", 0, dos");
}

// Rotation reopens the log by name: a link there (or at the dated copy's name) is never
// written through.
TEST_F(LogTest, RotationNeverWritesThroughALink)
{
    const std::string victim = testing_support::MakeTempDir("victim") + "/precious.txt";
    for (const bool atLog : {true, false}) {
        SCOPED_TRACE(atLog ? "link at the log" : "link at the dated copy");
        WriteFile(victim, "precious");
        std::filesystem::remove(FRespaldoData->FicheroLog);
        std::filesystem::remove(datedCopy());
        if (atLog) {
            std::filesystem::create_symlink(victim, FRespaldoData->FicheroLog);
        } else {
            logOfSize(20000001);
            std::filesystem::create_symlink(victim, datedCopy());
        }
        EscribirLog(0, "uno");
        EXPECT_EQ(ReadFile(victim), "precious");
        if (!atLog) {
            EXPECT_FALSE(std::filesystem::is_symlink(datedCopy())) << "replaced by the copy";
            EXPECT_EQ(std::filesystem::file_size(datedCopy()), 20000001u);
            EXPECT_EQ(log().size(), 2 * kLinea);
        }
        std::lock_guard<std::mutex> lock(FRespaldoData->LogMutex);
        if (FRespaldoData->HandleLog >= 0) close(FRespaldoData->HandleLog);
        FRespaldoData->HandleLog = -1;
    }
}

// A write cut short (here by the file-size limit, as a full disk cuts it) is undone: the file
// keeps whole lines only, the line counts as lost, and the next line that fits is whole.
TEST_F(LogTest, ALineThatDoesNotFitWholeIsCutOffAgain)
{
    logOfSize(2 * kLinea);
    const unsigned long perdidas = LineasLogPerdidas();
    rlimit antes{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &antes), 0);
    const auto sigxfsz = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limite = antes;
    limite.rlim_cur = 2 * kLinea + 200; // room for 200 bytes of the next line
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limite), 0);
    EscribirLog(0, "no cabe entera");
    const auto tamanoLleno = std::filesystem::file_size(FRespaldoData->FicheroLog);
    EscribirLog(0, "no cabe nada");
    const auto tamanoSinSitio = std::filesystem::file_size(FRespaldoData->FicheroLog);
    setrlimit(RLIMIT_FSIZE, &antes);
    std::signal(SIGXFSZ, sigxfsz);

    EXPECT_EQ(tamanoLleno, 2 * kLinea);
    EXPECT_EQ(tamanoSinSitio, 2 * kLinea);
    EXPECT_EQ(LineasLogPerdidas(), perdidas + 2);
    EscribirLog(0, "entera");
    const std::string text = log();
    ASSERT_EQ(text.size(), 3 * kLinea);
    EXPECT_EQ(rtl::Trim(text.substr(2 * kLinea + 19, kLinea - 19)), ", 0, entera");
}

TEST_F(LogTest, UnopenedLogIsOpenedByTheNextLine)
{
    EscribirLog(0, "primera"); // no file yet: created for appending, no header
    EXPECT_EQ(log().size(), kLinea);
    {
        std::lock_guard<std::mutex> lock(FRespaldoData->LogMutex);
        close(FRespaldoData->HandleLog);
        FRespaldoData->HandleLog = -1;
    }
    EscribirLog(0, "segunda"); // an existing file behind a lost handle is copied and restarted
    EXPECT_EQ(ReadFile(datedCopy()).size(), kLinea);
    EXPECT_EQ(log().size(), 2 * kLinea);
}

TEST_F(LogTest, ConcurrentWritersLeaveEveryLineIntact)
{
    constexpr int kThreads = 32, kLines = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) EscribirLog(2, "hilo " + std::to_string(t) + " linea " + std::to_string(i));
        });
    for (auto &th : threads) th.join();

    const std::string text = log();
    ASSERT_EQ(text.size(), kThreads * kLines * kLinea);
    std::set<std::string> seen;
    const std::regex shape(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d, 2, (hilo \d+ linea \d+) *\r\n)");
    for (size_t at = 0; at < text.size(); at += kLinea) {
        std::smatch m;
        const std::string line = text.substr(at, kLinea);
        ASSERT_TRUE(std::regex_match(line, m, shape)) << "line at " << at;
        seen.insert(m[1]);
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}
