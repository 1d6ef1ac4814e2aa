# SMTP server for the tests (see SmtpTestServer.h): prints its port, then records every
# accepted message as one JSON line in the output file.
import asyncio, json, logging, socket, ssl, sys, email, warnings
from email import policy
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

logging.disable(logging.CRITICAL)  # refused handshakes are expected; the tests judge them
warnings.simplefilter("ignore")

cert, key, out, user, password, mode, tlsmin, tlsmax = sys.argv[1:9]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=policy.default)
        tls = session.ssl is not None
        rec = {
            "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
            "tls": tls, "tls_version": server.transport.get_extra_info("ssl_object").version() if tls else "",
            "login": session.auth_data.decode() if isinstance(session.auth_data, bytes) else "",
            "subject": str(msg["subject"]), "from": str(msg["from"]), "to": str(msg["to"]),
            "content_type": msg.get_content_type(), "charset": msg.get_content_charset() or "",
            "body": msg.get_content().replace("\r\n", "\n"), "raw": envelope.original_content.decode("latin-1"),
        }
        with open(out, "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 OK"

def auth(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login.decode() == user and data.password.decode() == password
    return AuthResult(success=ok, handled=False, auth_data=data.login if ok else None)

versions = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1, "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if tlsmin != "-": ctx.minimum_version = versions[tlsmin]
if tlsmax != "-": ctx.maximum_version = versions[tlsmax]

def factory():
    return SMTP(Handler(), hostname="smtp.test", tls_context=ctx,
                require_starttls=(mode == "starttls"), authenticator=auth, auth_require_tls=(mode == "starttls"),
                auth_exclude_mechanism=[])

async def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, sock=sock)
    print(sock.getsockname()[1], flush=True)
    await server.serve_forever()

asyncio.run(main())
