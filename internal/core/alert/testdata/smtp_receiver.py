# A mail receiver for the alert tests (Debian's python3 with python3-aiosmtpd):
#   smtp_receiver.py PORT HOST CERT KEY USER PASSWORD OUTDIR starttls|plain
# Each message goes to OUTDIR/mail-N.json; each AUTH attempt to OUTDIR/auth-N.json.
import asyncio, json, os, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

port, host, cert, key, user, password, out, mode = int(sys.argv[1]), *sys.argv[2:9]

def dump(prefix, record):
    n = len([f for f in os.listdir(out) if f.startswith(prefix)])
    with open(os.path.join(out, f"{prefix}-{n}.json.part"), "w") as f:
        json.dump(record, f)
    os.rename(os.path.join(out, f"{prefix}-{n}.json.part"), os.path.join(out, f"{prefix}-{n}.json"))

class Handler:
    async def handle_DATA(self, server, session, envelope):
        dump("mail", {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("utf-8"),
            "tls": session.ssl is not None,
            "login": getattr(session, "vyr_login", ""),
        })
        return "250 OK"

def authenticator(server, session, envelope, mechanism, auth_data):
    dump("auth", {"mechanism": mechanism, "tls": session.ssl is not None, "login": auth_data.login.decode()})
    ok = auth_data.login == user.encode() and auth_data.password == password.encode()
    if ok:
        session.vyr_login = auth_data.login.decode()
    return AuthResult(success=ok, handled=False)

tls = None
if mode == "starttls":
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)
# A fixed server name: without one every connection asks the resolver for this machine's name,
# which on a machine whose name the resolver does not know holds the server for seconds.
controller = Controller(Handler(), hostname=host, port=port, server_hostname="mail.vyr.test", tls_context=tls,
                        authenticator=authenticator,
                        auth_require_tls=(mode == "starttls"), require_starttls=(mode == "starttls"))
controller.start()
print("ready", flush=True)
import threading
threading.Event().wait()
