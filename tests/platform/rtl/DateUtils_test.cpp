// The one conversion between the system clock and the date-time value, and the texts built
// from it (backup file names, log lines, mail dates, zip times), against Qt's own calendar and
// time-zone rules, over a table of instants under a named time zone.
#include "rtl/DateUtils.h"

#include "BackupName.h"
#include "indy/IdSMTP.h"
#include "rtl/SysUtils.h"
#include "rtl/ZipRecords.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char *const kZona = "Europe/Madrid";

// The process's local zone for one test, put back afterwards.
class ZonaHoraria {
public:
    explicit ZonaHoraria(const char *zona)
    {
        if (const char *tz = std::getenv("TZ")) antes_ = tz;
        setenv("TZ", zona, 1);
        tzset();
    }
    ~ZonaHoraria()
    {
        if (antes_.empty()) unsetenv("TZ");
        else setenv("TZ", antes_.c_str(), 1);
        tzset();
    }

private:
    std::string antes_;
};

// Local civil times in Madrid; the instant of each comes from Qt's zone rules. Each month's
// first and last second of a leap year and of a common year, 29 February, 1 March, the turn
// of the year, and both summer-time changes of 2026 (29 March 02:00 CET -> 03:00 CEST,
// 25 October 03:00 CEST -> 02:00 CET).
std::vector<QDateTime> tabla()
{
    const QTimeZone madrid(kZona);
    std::vector<QDateTime> t;
    for (int anio : {2024, 2026})
        for (int mes = 1; mes <= 12; ++mes) {
            const QDate primero(anio, mes, 1);
            t.emplace_back(primero, QTime(0, 0, 0), madrid);
            t.emplace_back(primero.addMonths(1).addDays(-1), QTime(23, 59, 59), madrid);
        }
    t.emplace_back(QDate(2024, 2, 29), QTime(12, 30, 15), madrid);
    t.emplace_back(QDate(2024, 3, 1), QTime(0, 0, 1), madrid);
    t.emplace_back(QDate(2025, 3, 1), QTime(8, 30, 0), madrid);
    t.emplace_back(QDate(2026, 12, 31), QTime(23, 59, 59), madrid);
    t.emplace_back(QDate(2027, 1, 1), QTime(0, 0, 0), madrid);
    // Around the summer-time changes, as instants: a second before, at and after each.
    for (qint64 utc : {QDateTime(QDate(2026, 3, 29), QTime(1, 0, 0), Qt::UTC).toSecsSinceEpoch(),
                       QDateTime(QDate(2026, 10, 25), QTime(1, 0, 0), Qt::UTC).toSecsSinceEpoch()})
        for (qint64 d : {-3600LL, -1LL, 0LL, 1LL, 1800LL, 3600LL})
            t.push_back(QDateTime::fromSecsSinceEpoch(utc + d, madrid));
    return t;
}

double valorQt(const QDateTime &d)
{
    return static_cast<double>(d.date().toJulianDay() - QDate(1899, 12, 30).toJulianDay()) +
           static_cast<double>(d.time().msecsSinceStartOfDay()) / 86400000.0;
}

} // namespace

TEST(DateUtils, InstantsConvertBothWaysAsTheZoneRulesSay)
{
    ZonaHoraria zona(kZona);
    for (const QDateTime &d : tabla()) {
        SCOPED_TRACE(d.toString(Qt::ISODate).toStdString());
        const auto t = static_cast<std::time_t>(d.toSecsSinceEpoch());
        const rtl::TDateTime valor = rtl::TimeToDateTime(t);
        EXPECT_DOUBLE_EQ(valor, valorQt(d));

        const rtl::TDateTimeParts p = rtl::DecodeDateTime(valor);
        EXPECT_EQ(p.Year, d.date().year());
        EXPECT_EQ(p.Month, d.date().month());
        EXPECT_EQ(p.Day, d.date().day());
        EXPECT_EQ(p.Hour, d.time().hour());
        EXPECT_EQ(p.Minute, d.time().minute());
        EXPECT_EQ(p.Second, d.time().second());
        EXPECT_EQ(rtl::DayOfWeek(valor), d.date().dayOfWeek() % 7 + 1); // Qt: 1 Monday .. 7 Sunday
        EXPECT_DOUBLE_EQ(rtl::EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second), valor);
        EXPECT_EQ(rtl::UtcOffsetSeconds(t), d.offsetFromUtc());

        // Back to the instant; in the hour shown twice at the end of summer time either of
        // the two instants is that local time.
        const std::time_t vuelta = rtl::DateTimeToTime(valor);
        if (vuelta != t) {
            EXPECT_EQ(std::llabs(static_cast<long long>(vuelta - t)), 3600) << vuelta << " for " << t;
            EXPECT_DOUBLE_EQ(rtl::TimeToDateTime(vuelta), valor);
        }
    }
}

// Where the system turns the clock into text: the backup file's stamp, the log's time, the
// notice's Date header and the zip entry's DOS time, over the same table.
TEST(DateUtils, TextsMadeFromTheClockFollowTheSameCalendar)
{
    ZonaHoraria zona(kZona);
    for (const QDateTime &d : tabla()) {
        SCOPED_TRACE(d.toString(Qt::ISODate).toStdString());
        const auto t = static_cast<std::time_t>(d.toSecsSinceEpoch());
        EXPECT_EQ(backupFileName("/datos/EMPRESA.FDB", t), "EMPRESA." + d.toString("yyyyMMdd.HHmmss").toStdString() + ".FBK");
        EXPECT_EQ(rtl::FormatDateTimeLog(t), d.toString("dd/MM/yyyy HH:mm:ss").toStdString());

        indy::TIdMessage mensaje;
        const std::string texto = mensaje.Compose(t);
        const QString rfc = QLocale::c().toString(d, "ddd, dd MMM yyyy HH:mm:ss ");
        const int minutos = d.offsetFromUtc() / 60;
        const std::string esperado = "Date: " + rfc.toStdString() + (minutos < 0 ? "-" : "+") +
                                     QString::asprintf("%02d%02d", std::abs(minutos) / 60, std::abs(minutos) % 60).toStdString();
        EXPECT_NE(texto.find(esperado + "\r\n"), std::string::npos) << texto.substr(0, 400);

        const std::uint32_t dos = rtl::zipfmt::dosDateTime(t);
        EXPECT_EQ(dos >> 25, static_cast<unsigned>(d.date().year() - 1980));
        EXPECT_EQ(dos >> 21 & 0xF, static_cast<unsigned>(d.date().month()));
        EXPECT_EQ(dos >> 16 & 0x1F, static_cast<unsigned>(d.date().day()));
        EXPECT_EQ(dos >> 11 & 0x1F, static_cast<unsigned>(d.time().hour()));
        EXPECT_EQ(dos >> 5 & 0x3F, static_cast<unsigned>(d.time().minute()));
        EXPECT_EQ((dos & 0x1F) * 2, static_cast<unsigned>(d.time().second() / 2 * 2));
    }
}

TEST(DateUtils, DatesThatDoNotExistAreRefused)
{
    rtl::TDateTime v = -1;
    for (const auto &[y, m, d] : std::vector<std::tuple<int, int, int>>{
             {2026, 2, 29}, {2100, 2, 29}, {2026, 4, 31}, {2026, 13, 1}, {2026, 0, 10}, {2026, 1, 0}, {0, 1, 1}}) {
        EXPECT_FALSE(rtl::TryEncodeDate(y, m, d, v)) << y << "-" << m << "-" << d;
        EXPECT_THROW(rtl::EncodeDateTime(y, m, d), rtl::EConvertError);
    }
    EXPECT_EQ(v, -1);
    EXPECT_THROW(rtl::EncodeDateTime(2026, 1, 1, 24), rtl::EConvertError);
    ASSERT_TRUE(rtl::TryEncodeDate(2000, 2, 29, v));
    EXPECT_EQ(v, 36585); // the platform's own number for 29/02/2000
    EXPECT_EQ(rtl::DayOfWeek(0), 7); // 30/12/1899 was a Saturday
}
