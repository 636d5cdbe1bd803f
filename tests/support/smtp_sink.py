"""A real SMTP server on loopback for the mail tests.

  smtp_sink.py PORT DIR [--auth-user NAME]

Listens on 127.0.0.1:PORT and prints "ready" once it does. Each message it
receives is parsed by Python's email package and written to DIR/N.json
(N = 1, 2, ...): the envelope, the decoded headers, the MIME tree with each
leaf's decoded bytes, every defect the parser found, and the raw text. With
--auth-user, AUTH is required and the password is read from the
environment variable SMTP_SINK_PASSWORD. SIGTERM stops it.
"""
import argparse
import base64
import email
import email.policy
import json
import logging
import os
import signal
import sys
import threading
import time
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def describe(part):
    node = {
        "content_type": part.get_content_type(),
        "charset": part.get_content_charset(),
        "transfer_encoding": part.get("Content-Transfer-Encoding"),
        "defects": [type(d).__name__ for d in part.defects],
    }
    if part.is_multipart():
        node["parts"] = [describe(p) for p in part.iter_parts()]
        return node
    node["filename"] = part.get_filename()
    node["disposition"] = part.get_content_disposition()
    node["data"] = base64.b64encode(part.get_payload(decode=True)).decode()
    if part.get_content_maintype() == "text" and node["disposition"] != "attachment":
        # Text travels with CRLF line ends, the canonical form; give it back
        # with the LF it was written with.
        node["text"] = part.get_content().replace("\r\n", "\n")
    return node


class Sink:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        date = message["Date"]
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "authenticated": bool(session.authenticated),
            "header_names": list(message.keys()),
            "headers": {name: str(value) for name, value in message.items()},
            "date": date.datetime.isoformat() if date is not None and date.datetime else None,
            "tree": describe(message),
            "raw": raw.decode("latin-1"),
        }
        with self.lock:
            self.count += 1
            path = os.path.join(self.directory, "%d.json" % self.count)
        with open(path + ".tmp", "w") as out:
            json.dump(record, out)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("directory")
    parser.add_argument("--auth-user")
    args = parser.parse_args()
    # AUTH without TLS is what these tests want; the server's warnings about
    # it are noise in the test output.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    options = {}
    if args.auth_user:
        password = os.environ["SMTP_SINK_PASSWORD"]

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword)
                  and auth_data.login == args.auth_user.encode()
                  and auth_data.password == password.encode())
            return AuthResult(success=ok, handled=False)

        options = dict(authenticator=authenticator, auth_required=True,
                       auth_require_tls=False)
    controller = Controller(Sink(args.directory), hostname="127.0.0.1",
                            port=args.port, **options)
    controller.start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


main()
