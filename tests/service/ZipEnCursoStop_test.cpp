// A stop of the service while the zip that followed a server backup is still ending, its tail
// longer than the stop's bound: the zip gives up at once, removes its temporary file and lets
// the stop go well within the bound, so the process never ends with a partial zip. One test: a
// stop is for the life of the process.
#include "ServiceStop.h"
#include "TCopiaSeguridad.h"

#include "support/MixedData.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

class ZipEnCursoStop : public SandboxedTest {};

TEST_F(ZipEnCursoStop, AStopDuringALongTailLeavesNoTemporaryZip)
{
    const std::string copia = sandbox + "/EMPRESA.20250131.221500.FBK";
    const std::string datos = testing_support::MixedData(4 * 1048576, 7);
    testing_support::WriteFile(copia, datos); // the server has ended
    const int fd = open(copia.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto enCarpeta = [&] {
        std::vector<std::string> nombres;
        for (const auto &e : std::filesystem::directory_iterator(sandbox)) nombres.push_back(e.path().filename());
        std::sort(nombres.begin(), nombres.end());
        return nombres;
    };

    // Each 256 KiB piece of the tail takes 300 ms: the 16 pieces outlast the stop's bound of 2 s.
    TrasSeguirCopia = [](std::int64_t) { std::this_thread::sleep_for(300ms); };
    TCopiaSeguridad job;
    job.PASS_COMPRIMIR = "clave";
    ZipEnCurso enCurso(copia, fd, job.PASS_COMPRIMIR, static_cast<std::int64_t>(datos.size()));
    auto fin = std::async(std::launch::async, [&]() -> std::string {
        try {
            job.Comprimir(copia, true, &enCurso);
            return "zipped";
        } catch (const EServiceStopping &) {
            return "given up for the stop";
        } catch (const std::exception &e) {
            return e.what();
        }
    });
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(enCarpeta().size(), 2u) << "the temporary zip is being written";

    const auto antes = std::chrono::steady_clock::now();
    EXPECT_EQ(stopServerBackups(2s), 0) << "the zip left its step within the bound";
    const auto tardo = std::chrono::steady_clock::now() - antes;
    // The process ends here: nothing of the zip may be left.
    EXPECT_EQ(enCarpeta(), std::vector<std::string>{"EMPRESA.20250131.221500.FBK"});
    EXPECT_LT(tardo, 1s);
    EXPECT_EQ(fin.get(), "given up for the stop");
    EXPECT_EQ(testing_support::ReadFile(copia), datos) << "the backup kept";
    TrasSeguirCopia = nullptr;
    close(fd);
}
