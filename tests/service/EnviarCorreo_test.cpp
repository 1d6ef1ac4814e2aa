// Backup notices against a real SMTP server (aiosmtpd): the texts, plain and STARTTLS
// connections, the protocol-version table, authentication, and notices that overlap.
#include "TEnviarCorreoTask.h"
#include "uRespaldoData.h"

#include "indy/CurlSession.h"
#include "indy/IdCoderUUE.h"
#include "rtl/Threading.h"
#include "support/ServiceLog.h"
#include "support/SmtpTestServer.h"

#include <gtest/gtest.h>

#include <set>

using testing_support::LogLine;
using testing_support::SmtpTestServer;

namespace {

// Read on each call, so it follows wherever the shared data module's FicheroLog points at that
// moment.
std::string rutaLog() { return FRespaldoData->FicheroLog; }

// Each notice is expected to leave exactly one of these two lines in the log.
const LogLine kEnviado{2, "Mensaje de aviso enviado"};
const LogLine kError{0, "Error al enviar el email"};

class EnviarCorreo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Created only when no data module exists yet, so suites sharing the process reuse one
        // instance.
        if (!FRespaldoData) new TFRespaldoData(nullptr);
    }
    void SetUp() override
    {
        // The test server's CA is trusted only for the length of a test; desde_ marks the log's
        // current end so envia reads back only the lines written after it.
        net::SetCAFile(SmtpTestServer::CaFile());
        desde_ = testing_support::LogLineCount(rutaLog());
    }
    void TearDown() override { net::SetCAFile(""); }

    TCopiaSeguridad copia(int puerto, bool tls, int version = 5) const
    {
        TCopiaSeguridad c;
        c.NOMBRE_BD = "VENTAS";
        c.EMAIL_DESTINO = "gerencia@cliente.test";
        c.DIR_REMITENTE = "copias@talvor.test";
        c.SERVIDOR_SMTP = "127.0.0.1";
        c.PUERTO_EMAIL = puerto;
        c.USUARIO_EMAIL = SmtpTestServer::kUser;
        // The record carries the password UUE-encoded; the successful logins below expect it to
        // reach the server as kPassword.
        c.PASS_EMAIL = indy::TIdEncoderUUE().EncodeString(SmtpTestServer::kPassword);
        c.TLS = tls;
        c.SMTP_VERSIONSSL = version;
        return c;
    }

    // Sends through the task pool, as a run does, and waits for the pool.
    std::vector<LogLine> envia(const TCopiaSeguridad &c, int resultado)
    {
        FRespaldoData->EnviarCorreo(c, resultado);
        // Waits up to 30000 ms for every pooled task; on timeout the expectation fails but the log
        // is still read.
        EXPECT_TRUE(rtl::TTask::WaitForAll(30000));
        return testing_support::ReadLog(rutaLog(), desde_);
    }

    std::size_t desde_ = 0;
};

TEST_F(EnviarCorreo, SuccessNoticeOverStartTlsCarriesTheExactTexts)
{
    SmtpTestServer server;
    // Result 0 selects the success text: with NOMBRE_BD "VENTAS" the body reads "Copia de
    // seguridad: 'VENTAS' realizada correctamente.", while -1 selects the failure text checked in
    // the next test.
    EXPECT_EQ(envia(copia(server.port, true, 5), 0), std::vector<LogLine>{kEnviado});

    const auto mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    const auto &m = mails[0];
    EXPECT_TRUE(m.tls);
    // SMTP_VERSIONSSL 5 settles on TLS 1.2, as the first row of the protocol table also expects.
    EXPECT_EQ(m.tlsVersion, "TLSv1.2");
    EXPECT_EQ(m.login, SmtpTestServer::kUser);
    EXPECT_EQ(m.mailFrom, "copias@talvor.test");
    EXPECT_EQ(m.rcptTos, std::vector<std::string>{"gerencia@cliente.test"});
    EXPECT_EQ(m.subject, "Copia de seguridad Talvor Software");
    EXPECT_EQ(m.from, "Copia de seguridad Talvor Software <copias@talvor.test>");
    // The recipient's address is sent as its own quoted display name.
    EXPECT_EQ(m.to, "\"gerencia@cliente.test\" <gerencia@cliente.test>");
    EXPECT_EQ(m.body, "\n\nCopia de seguridad: 'VENTAS' realizada correctamente.\n");
}

TEST_F(EnviarCorreo, FailureNoticeInPlainTextWithNonAsciiReadBackByTheServer)
{
    // Optional mode offers STARTTLS without requiring it, so with TLS off the client stays in
    // plain text yet still logs in.
    SmtpTestServer server({SmtpTestServer::Mode::Optional});
    TCopiaSeguridad c = copia(server.port, false);
    // Non-ASCII characters check that the body is declared and delivered as UTF-8.
    c.NOMBRE_BD = "Almacén Año €";
    EXPECT_EQ(envia(c, -1), std::vector<LogLine>{kEnviado});

    const auto mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_FALSE(mails[0].tls); // offered, never negotiated
    EXPECT_EQ(mails[0].login, SmtpTestServer::kUser);
    EXPECT_EQ(mails[0].charset, "utf-8");
    EXPECT_EQ(mails[0].body, "\n\nHa habido algún problema al generar la copia de seguridad: Almacén Año €\n");
}

// SMTP_VERSIONSSL against servers that accept given TLS versions: the value either settles
// on the expected version or fails the notice with its one log line.
TEST_F(EnviarCorreo, ProtocolVersionTable)
{
    struct Caso {
        int version;
        std::string servidorMin, servidorMax;
        std::string negociada; // empty: the notice fails
    } casos[] = {
        {5, "-", "-", "TLSv1.2"},
        {5, "1.3", "-", ""},     // TLS 1.2 only, the server wants 1.3
        {1, "-", "-", "TLSv1.2"}, // the highest both share, at most TLS 1.2
        {1, "1.3", "-", ""},
        {3, "-", "-", ""},       // TLS 1.0: refused by today's OpenSSL policy
        {4, "-", "-", ""},       // TLS 1.1: likewise
        {0, "-", "-", ""},       // SSL 2.0 cannot be negotiated
        {2, "-", "-", ""},       // SSL 3.0 neither
        {9, "-", "-", ""},       // not a protocol at all
    };
    for (const auto &caso : casos) {
        SCOPED_TRACE("SMTP_VERSIONSSL " + std::to_string(caso.version) + " server " + caso.servidorMin + ".." +
                     caso.servidorMax);
        SmtpTestServer server({SmtpTestServer::Mode::StartTls, caso.servidorMin, caso.servidorMax});
        // Reset per case so that each case's log is read apart from the earlier cases' lines.
        desde_ = testing_support::LogLineCount(rutaLog());
        const auto log = envia(copia(server.port, true, caso.version), 0);
        const auto mails = server.Mails();
        // A refused version must give one error line and deliver no mail at all.
        if (caso.negociada.empty()) {
            EXPECT_EQ(log, std::vector<LogLine>{kError});
            EXPECT_TRUE(mails.empty());
        } else {
            EXPECT_EQ(log, std::vector<LogLine>{kEnviado});
            ASSERT_EQ(mails.size(), 1u);
            EXPECT_EQ(mails[0].tlsVersion, caso.negociada);
        }
    }
}

TEST_F(EnviarCorreo, RefusalsGiveOneLineAndNeverThePassword)
{
    SmtpTestServer server;
    struct Caso {
        const char *nombre;
        TCopiaSeguridad copia;
    };
    TCopiaSeguridad malaClave = copia(server.port, true);
    malaClave.PASS_EMAIL = indy::TIdEncoderUUE().EncodeString("clave-equivocada");
    TCopiaSeguridad sinTls = copia(server.port, false); // the server requires STARTTLS
    // Nothing is expected to listen on port 1, so the connection itself fails.
    TCopiaSeguridad puertoCerrado = copia(1, true);
    std::vector<Caso> casos = {{"wrong password", malaClave}, {"no TLS", sinTls}, {"closed port", puertoCerrado}};
    for (auto &caso : casos) {
        SCOPED_TRACE(caso.nombre);
        desde_ = testing_support::LogLineCount(rutaLog());
        EXPECT_EQ(envia(caso.copia, 0), std::vector<LogLine>{kError});
    }
    EXPECT_TRUE(server.Mails().empty());
    // The whole file is read, not only from desde_, so neither password may appear even in lines
    // from earlier tests.
    const std::string log = testing_support::ReadFile(rutaLog());
    EXPECT_EQ(log.find("clave-equivocada"), std::string::npos);
    EXPECT_EQ(log.find("clave-smtp"), std::string::npos);
}

TEST_F(EnviarCorreo, ServerCertificateIsVerified)
{
    SmtpTestServer server;
    // Cleared after SetUp set it, so the server's certificate has no trusted issuer and the
    // handshake must be refused.
    net::SetCAFile(""); // the test CA is not in the system store
    EXPECT_EQ(envia(copia(server.port, true), 0), std::vector<LogLine>{kError});
    EXPECT_TRUE(server.Mails().empty());
}

TEST_F(EnviarCorreo, EmptySenderGoesOutAsTheNullReversePath)
{
    SmtpTestServer server;
    TCopiaSeguridad c = copia(server.port, true);
    // An empty sender must still deliver, with the reverse path written as <>.
    c.DIR_REMITENTE.clear();
    EXPECT_EQ(envia(c, 0), std::vector<LogLine>{kEnviado});
    const auto mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mailFrom, "<>");
}

// Notices started together, each record released at once: every mail carries its own job.
TEST_F(EnviarCorreo, OverlappingNoticesShareNothing)
{
    SmtpTestServer server;
    std::set<std::string> esperados;
    for (int i = 0; i < 12; ++i) {
        // Each record is destroyed at the end of its iteration, right after EnviarCorreo returns,
        // so every task must hold its own copy of the job.
        auto c = std::make_unique<TCopiaSeguridad>(copia(server.port, true));
        c->NOMBRE_BD = "BD" + std::to_string(i);
        c->EMAIL_DESTINO = "destino" + std::to_string(i) + "@cliente.test";
        esperados.insert(c->EMAIL_DESTINO + "|\n\nCopia de seguridad: '" + c->NOMBRE_BD + "' realizada correctamente.\n");
        FRespaldoData->EnviarCorreo(*c, 0);
    }
    // A longer wait, 60000 ms, covers the twelve notices sent together.
    ASSERT_TRUE(rtl::TTask::WaitForAll(60000));
    std::set<std::string> recibidos;
    for (const auto &m : server.Mails()) {
        ASSERT_EQ(m.rcptTos.size(), 1u);
        recibidos.insert(m.rcptTos[0] + "|" + m.body);
    }
    EXPECT_EQ(recibidos, esperados);
    const auto log = testing_support::ReadLog(rutaLog(), desde_);
    // desde_ was set in SetUp, so exactly twelve success lines must follow it and no error line.
    EXPECT_EQ(log, std::vector<LogLine>(12, kEnviado));
}

} // namespace
