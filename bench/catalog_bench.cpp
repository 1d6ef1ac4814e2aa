// GetReports of the report catalogue over many categories and reports.
//
//   catalog_bench [folder]
//
// For each size, a report folder is made (in folder, default the temporary folder) with a
// categories file of N categories and M report files (".rpt" compound documents, one subject
// each, spread over the categories; the last category of the file is the subject of the
// first report, so every lookup of the old linear walk went to the end), then GetReports runs
// three times on an offscreen host form. Each line shows the median and the slowest wall time,
// and the median CPU time of the process (user and system), which shows the work itself on a
// machine that other jobs share. Target: 5,000 categories and 5,000 reports within 1 second
// of wall time. Exit status 1 when missed.
#include "TReportCatalog.h"

#include "support/ReportFixtures.h"

#include "vcl/widgets/Forms.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

double cpuMs()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string makeFolder(const std::string &root, int categories, int reports)
{
    const std::string folder = root + "/catalog_bench_" + std::to_string(categories) + "_" + std::to_string(reports);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::vector<testing_support::CategorySpec> specs;
    for (int i = 0; i < categories; ++i) {
        const std::string id = "Categoria " + std::to_string(i);
        specs.push_back({id, "Descripción " + std::to_string(i), std::to_string(categories - i), "", "clRed"});
    }
    testing_support::WriteCategoriesFile(folder + "/categorias.xml", specs);
    for (int r = 0; r < reports; ++r) {
        const int category = categories - 1 - r % categories;
        char name[32];
        std::snprintf(name, sizeof name, "/r%05d.rpt", r);
        testing_support::WriteReportFile(folder + name, {"Informe " + std::to_string(r),
                                                         "Categoria " + std::to_string(category), "", "", ""});
    }
    return folder;
}

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const std::string root = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
    const struct {
        int categories, reports;
        bool target;
    } sizes[] = {{1000, 3, false}, {4000, 3, false}, {1000, 1000, false}, {5000, 5000, false}, {5000, 20000, true}};

    bool met = true;
    std::printf("%10s %8s %12s %12s %12s %8s\n", "categories", "reports", "median ms", "slowest ms", "CPU ms",
                "buttons");
    for (const auto &size : sizes) {
        const std::string folder = makeFolder(root, size.categories, size.reports);
        auto *form = new vcl::TForm(nullptr, QStringLiteral("frmInformes"));
        form->setGeometry(0, 0, 820, 620);
        auto *categories = new vcl::TPanel(form, form);
        categories->SetName(QStringLiteral("pnlCategorias"));
        categories->setGeometry(10, 25, 800, 110);
        auto *reports = new vcl::TPanel(form, form);
        reports->SetName(QStringLiteral("pnlInformes"));
        reports->setGeometry(10, 140, 800, 440);
        auto *catalog = new TReportCatalog(form);
        catalog->OwnerPanelCategories = categories;
        catalog->OwnerPanelReports = reports;
        form->show();
        catalog->_SetReportPath(QString::fromStdString(folder));

        std::vector<double> times, cpu;
        for (int run = 0; run < 3; ++run) {
            const auto start = Clock::now();
            const double cpuStart = cpuMs();
            catalog->GetReports();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cpu.push_back(cpuMs() - cpuStart);
        }
        std::sort(times.begin(), times.end());
        std::sort(cpu.begin(), cpu.end());
        const int buttons = catalog->CategoryGrid()->Count + catalog->ReportsCount;
        const bool ok = !size.target || times.back() < 1000.0;
        met = met && ok;
        std::printf("%10d %8d %12.1f %12.1f %12.1f %8d %s\n", size.categories, size.reports, times[1], times.back(),
                    cpu[1], buttons, size.target ? (ok ? "ok" : "SLOW") : "");
        delete form;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::filesystem::remove_all(folder);
    }
    std::printf("%s\n", met ? "5,000 categories and 5,000 reports within 1 s" : "the target was missed");
    return met ? 0 : 1;
}
