// GetReports of the report catalogue over many categories and reports.
//
//   catalog_bench [folder]
//
// For each size, a report folder is made (in folder, default the temporary folder) with a
// categories file of N categories and M report files (".rpt" compound documents, one subject
// each, spread over the categories; the last category of the file is the subject of the
// first report, so every lookup of the old linear walk went to the end), then GetReports runs
// three times on an offscreen host form. The first run reads every report; the two after it
// reuse what was read of the files that did not change. Each line shows the first, the median
// and the slowest wall time, and the median CPU time of the process (user and system, all
// threads), which shows the work itself on a machine that other jobs share. Target: 5,000
// categories and 20,000 reports within 1 second of wall time, every run. Exit status 1 when
// missed.
//
// Then the same 20,000 reports with a picture beside each, on report panels of 4000 x 3000
// pixels: the wall time of GetReports, how many faces hold a picture, and the peak resident
// memory of the rebuild; then F5 pressed three times during a rebuild (the rebuilds merge
// into it): the faces alive and the peak resident memory after them.
#include "TReportCatalog.h"

#include "support/ReportFixtures.h"

#include "vcl/widgets/Forms.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <QTest>

#include <fstream>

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

// Resident memory of the process in MiB: now ("VmRSS") or the peak ("VmHWM") since the last
// resetPeak.
double residentMiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field) + 1)) / 1024.0;
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A picture of 160 x 120 pixels in one of a few colours.
std::string picturePng(int r)
{
    QImage image(160, 120, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((r * 37) % 360, 200, 220));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

struct Host {
    vcl::TForm *form;
    TReportCatalog *catalog;
    vcl::TPanel *reports;
};

Host makeHost(int reportsWidth, int reportsHeight)
{
    auto *form = new vcl::TForm(nullptr, QStringLiteral("frmInformes"));
    form->setGeometry(0, 0, reportsWidth + 20, reportsHeight + 180);
    auto *categories = new vcl::TPanel(form, form);
    categories->SetName(QStringLiteral("pnlCategorias"));
    categories->setGeometry(10, 25, 800, 110);
    auto *reports = new vcl::TPanel(form, form);
    reports->SetName(QStringLiteral("pnlInformes"));
    reports->setGeometry(10, 140, reportsWidth, reportsHeight);
    auto *catalog = new TReportCatalog(form);
    catalog->OwnerPanelCategories = categories;
    catalog->OwnerPanelReports = reports;
    form->show();
    return {form, catalog, reports};
}

void freeHost(const Host &host)
{
    delete host.form;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::string makeFolder(const std::string &root, int categories, int reports, bool pictures = false)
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
        if (pictures) {
            std::snprintf(name, sizeof name, "/r%05d.png", r);
            std::ofstream(folder + name, std::ios::binary | std::ios::trunc) << picturePng(r);
        }
    }
    return folder;
}

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::string root = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
    // The picture cache goes to a folder of the benchmark's own.
    const std::string appData = root + "/catalog_bench_appdata";
    std::filesystem::remove_all(appData);
    std::filesystem::create_directories(appData);
    setenv("COMMON_APPDATA_DIR", appData.c_str(), 1);
    QApplication app(argc, argv);
    const struct {
        int categories, reports;
        bool target;
    } sizes[] = {{1000, 3, false}, {4000, 3, false}, {1000, 1000, false}, {5000, 5000, false}, {5000, 20000, true}};

    bool met = true;
    std::printf("%10s %8s %10s %10s %10s %10s %8s\n", "categories", "reports", "first ms", "median ms", "slowest ms",
                "CPU ms", "buttons");
    for (const auto &size : sizes) {
        const std::string folder = makeFolder(root, size.categories, size.reports);
        const Host host = makeHost(800, 440);
        host.catalog->_SetReportPath(QString::fromStdString(folder));

        std::vector<double> times, cpu;
        for (int run = 0; run < 3; ++run) {
            const auto start = Clock::now();
            const double cpuStart = cpuMs();
            host.catalog->GetReports();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cpu.push_back(cpuMs() - cpuStart);
        }
        const double first = times.front();
        std::sort(times.begin(), times.end());
        std::sort(cpu.begin(), cpu.end());
        const int buttons = host.catalog->CategoryGrid()->Count + host.catalog->ReportsCount;
        const bool ok = !size.target || times.back() < 1000.0;
        met = met && ok;
        std::printf("%10d %8d %10.1f %10.1f %10.1f %10.1f %8d %s\n", size.categories, size.reports, first, times[1],
                    times.back(), cpu[1], buttons, size.target ? (ok ? "ok" : "SLOW") : "");
        freeHost(host);
        std::filesystem::remove_all(folder);
    }
    std::printf("%s\n", met ? "5,000 categories and 20,000 reports within 1 s" : "the target was missed");

    // Pictures on huge panels, and merged refreshes.
    {
        const std::string folder = makeFolder(root, 5000, 20000, true);
        const Host host = makeHost(4000, 3000);
        host.catalog->_SetReportPath(QString::fromStdString(folder));
        const auto withPicture = [&] {
            int n = 0;
            for (auto *face : host.reports->findChildren<vcl::TBitBtnWithColor *>()) n += !face->Glyph().Empty();
            return n;
        };
        const auto faces = [&] { return int(host.form->findChildren<vcl::TBitBtnWithColor *>().size()); };
        const double before = residentMiB("VmRSS:");
        resetPeak();
        auto start = Clock::now();
        host.catalog->GetReports();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("20,000 reports with pictures, 4000 x 3000 panels: %.1f ms, %d faces with a picture, "
                    "peak %.0f MiB (%.0f MiB before)\n",
                    ms, withPicture(), residentMiB("VmHWM:"), before);
        const int one = faces();
        resetPeak();
        QApplication::setActiveWindow(host.form);
        QMetaObject::invokeMethod(
            &app, [&] { for (int i = 0; i < 3; ++i) QTest::keyClick(host.form, Qt::Key_F5); }, Qt::QueuedConnection);
        start = Clock::now();
        QTest::keyClick(host.form, Qt::Key_F5);
        std::printf("F5 and three more merged into it: %.1f ms, %d faces alive (one rebuild: %d), peak %.0f MiB, "
                    "%.0f MiB after\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count(), faces(), one,
                    residentMiB("VmHWM:"), residentMiB("VmRSS:"));
        freeHost(host);
        std::filesystem::remove_all(folder);
    }
    std::filesystem::remove_all(appData);
    return met ? 0 : 1;
}
