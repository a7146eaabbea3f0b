#!/usr/bin/env python3
"""The key API of the daemon end to end, over HTTPS, on the simulated encoder.

Usage: keyapi-end-to-end.py BIN_DIR SCHEMA_SQL SWAGGER CHECK_SCRIPT

Runs vardane-kx3-doorlockd from BIN_DIR on a data directory of its own, with a certificate made
here, a client made with doorlock-keyapi, the local encoder and another station that cannot be
reached. Then: every refusal of the contract with its status and body, none of which reaches
the encoder; the key types that do; OAuth; the status; every answer checked against Oracle's
schema by CHECK_SCRIPT (a JSON Schema validator); a stop while calls wait at a busy encoder
(the one at the encoder answered and recorded, the waiting ones RY); and a certificate missing
at the start (one log line, the XML listener runs). Exit 0 when everything holds.
"""
import base64
import concurrent.futures
import http.client
import json
import os
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time

BIN, SCHEMA_SQL, SWAGGER, CHECK = (os.path.abspath(a) for a in sys.argv[1:5])
faults = []
samples = []


def fault(text):
    print("FAIL: " + text)
    faults.append(text)


def free_port():
    # Below the kernel's own range, where no connection of a test beside this one takes it.
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    import random
    for _ in range(200):
        port = random.randint(20000, low - 1)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def wait_for_port(port, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def call_log(data):
    path = os.path.join(data, "sim", "calls.log")
    return open(path).read().count("\n") if os.path.exists(path) else 0


def log_text(data):
    text = ""
    for name in sorted(os.listdir(data)):
        if name.endswith(".LOG"):
            text += open(os.path.join(data, name), "rb").read().decode("gbk", "replace")
    return text


class Server:
    def __init__(self, data, delay_ms=0):
        env = dict(os.environ, CARDWR_SIM_DIR=os.path.join(data, "sim"), CARDWR_SIM_DELAY_MS=str(delay_ms),
                   TZ="Asia/Shanghai")
        env.pop("NOTIFY_SOCKET", None)
        self.process = subprocess.Popen([os.path.join(BIN, "vardane-kx3-doorlockd"), "--data-dir", data],
                                        cwd=data, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=40)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def main():
    tmp = tempfile.TemporaryDirectory(prefix="keyapi-e2e-")
    data = tmp.name
    xml_port, api_port, dead_port = free_port(), free_port(), free_port()
    subprocess.run(["sqlite3", os.path.join(data, "Client.db")], stdin=open(SCHEMA_SQL), check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost", "-keyout", os.path.join(data, "keyapi.key"), "-out",
                    os.path.join(data, "keyapi.pem")], check=True, capture_output=True)
    option = (f"[DoorlockOption]\r\nLockSystemCode=AB12\r\nSaveDoorlockRecord=1\r\n"
              f"[SysOption]\r\nDoorlockPortNo={xml_port}\r\n"
              f"[KeyApi]\r\nPort={api_port}\r\nListenAddress=127.0.0.1\r\nHotelIds=HOTEL1, HOTEL2\r\n"
              f"CertificateFile=keyapi.pem\r\nPrivateKeyFile=keyapi.key\r\nKeyApiBusySeconds=15\r\n"
              f"[Encoders]\r\n1=local\r\n2=127.0.0.1:{dead_port}\r\n")
    with open(os.path.join(data, "Option.ini"), "w", newline="") as f:
        f.write(option)
    added = subprocess.run([os.path.join(BIN, "doorlock-keyapi"), "--data-dir", data, "add-client", "opera"],
                           check=True, capture_output=True, text=True).stdout
    secret = added.strip().splitlines()[-1]
    basic = "Basic " + base64.b64encode(f"opera:{secret}".encode()).decode()

    context = ssl.create_default_context(cafile=os.path.join(data, "keyapi.pem"))

    def request(method, path, body=None, headers=None, auth=basic):
        connection = http.client.HTTPSConnection("localhost", api_port, context=context, timeout=30)
        all_headers = {"Content-Type": "application/json"}
        if auth:
            all_headers["Authorization"] = auth
        all_headers.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        payload = response.read()
        connection.close()
        return response.status, dict(response.getheaders()), payload

    def call(**changes):
        body = {"keyType": "New", "encoderId": "1", "encoderTerminal": "FD1", "roomId": "0412", "noOfKeys": 1,
                "reservationIdList": [{"id": "R77", "type": "Reservation"}],
                "keyValidityStart": "2027-01-04T14:00:00+08:00", "keyValidityEnd": "2099-01-06T12:00:00+08:00",
                "keyRequestTime": "2027-01-04T09:20:00+08:00", "roomKeyType": "HardKey", "keyUserType": "Guest"}
        for key, value in changes.items():
            if value is None:
                body.pop(key, None)
            else:
                body[key] = value
        return body

    keys = "/v1/hotels/HOTEL1/roomKeysOutbound"
    server = Server(data)
    try:
        if not wait_for_port(api_port):
            fault("the key API did not listen: " + log_text(data))
            return
        # Every refusal: its status, its code, and no encoder call.
        refusals = [
            ("NotJson", "POST", keys, "{", {}, 400, "exceptionDetailType", None),
            ("MissingRequiredField", "POST", keys, call(keyUserType=None), {}, 400, "exceptionDetailType", None),
            ("WrongType", "POST", keys, call(noOfKeys="1"), {}, 400, "exceptionDetailType", None),
            ("TwoKeys", "POST", keys, call(noOfKeys=2), {}, 400, "exceptionDetailType", None),
            ("UnknownEnum", "POST", keys, call(keyType="Sideways"), {}, 400, "exceptionDetailType", None),
            ("Oversize", "POST", keys, json.dumps(call(userId="x" * 70000)), {}, 413, "exceptionDetailType", None),
            ("WrongContentType", "POST", keys, call(), {"Content-Type": "text/plain"}, 415, None, None),
            ("WrongMethod", "GET", keys, None, {}, 405, None, None),
            ("UnknownHotel", "POST", "/v1/hotels/ELSEWHERE/roomKeysOutbound", call(), {}, 404,
             "exceptionDetailType", None),
            ("UnknownEncoder", "POST", keys, call(encoderId="9"), {}, 201, "roomKeysOutboundDetails", "UR"),
            ("ModifyStayOnline", "POST", keys, call(keyType="ModifyStay"), {}, 201, "roomKeysOutboundDetails", "UR"),
            ("RoomMoveOnline", "POST", keys, call(keyType="RoomMove", oldRoomId="0411"), {}, 201,
             "roomKeysOutboundDetails", "UR"),
            ("MobileKey", "POST", keys, call(roomKeyType="MobileKey"), {}, 201, "roomKeysOutboundDetails", "UR"),
            ("AccessAreas", "POST", keys, call(keyOptions=[{"keyOptionsCode": "POOL"}]), {}, 201,
             "roomKeysOutboundDetails", "UR"),
            ("AdditionalRooms", "POST", keys, call(additionalRooms=["0413"]), {}, 201, "roomKeysOutboundDetails",
             "UR"),
            ("MissingEnd", "POST", keys, call(keyValidityEnd=None), {}, 201, "roomKeysOutboundDetails", "UR"),
        ]
        before = call_log(data)
        for name, method, path, body, headers, status, definition, code in refusals:
            got, answer_headers, payload = request(method, path, body, headers)
            if got != status:
                fault(f"{name}: status {got}, expected {status}: {payload[:200]!r}")
                continue
            if definition:
                if answer_headers.get("Content-Type") != "application/json;charset=UTF-8":
                    fault(f"{name}: content type {answer_headers.get('Content-Type')}")
                document = json.loads(payload)
                samples.append(f"{definition}\tvalid\t{name}\t{json.dumps(document)}")
                if code and document.get("responseCode") != code:
                    fault(f"{name}: responseCode {document.get('responseCode')}, expected {code}")
        if call_log(data) != before:
            fault("a refused call reached the encoder")
        got, answer_headers, _ = request("POST", keys, call(), auth=None)
        if got != 401 or "WWW-Authenticate" not in answer_headers:
            fault(f"no credentials: {got} {answer_headers}")
        got, _, _ = request("POST", keys, call(), auth="Basic " + base64.b64encode(b"opera:wrong").decode())
        if got != 401:
            fault(f"a wrong secret: {got}")
        if secret in log_text(data):
            fault("the secret stands in the log")

        # The calls that reach the encoder.
        got, _, payload = request("POST", keys, call())
        issued = json.loads(payload)
        samples.append(f"roomKeysOutboundDetails\tvalid\tNew\t{json.dumps(issued)}")
        card = (issued.get("keyTrack") or [{}])[0].get("keyTrack2", "")
        if got != 201 or issued.get("responseCode") != "OK" or not card.endswith("0412"):
            fault(f"New: {got} {issued}")
        got, _, payload = request("POST", keys, call(keyType="Read", keyValidityEnd=None))
        read = json.loads(payload)
        samples.append(f"roomKeysOutboundDetails\tvalid\tRead\t{json.dumps(read)}")
        if read.get("responseCode") != "OK" or read.get("roomId") != "0412" or \
                read.get("keyTrack", [{}])[0].get("keyTrack2") != card:
            fault(f"Read: {read}")
        got, _, payload = request("POST", keys, call(keyType="Remove", roomId="0999"))
        removed = json.loads(payload)
        samples.append(f"roomKeysOutboundDetails\tvalid\tRemoveOtherRoom\t{json.dumps(removed)}")
        if removed.get("responseCode") != "UR" or "0412" not in removed.get("responseText", ""):
            fault(f"Remove of another room's card: {removed}")
        got, _, payload = request("POST", keys, call(encoderId="2"))
        unreachable = json.loads(payload)
        samples.append(f"roomKeysOutboundDetails\tvalid\tStationUnreachable\t{json.dumps(unreachable)}")
        if unreachable.get("responseCode") != "RY":
            fault(f"an unreachable station: {unreachable}")
        records = sqlite3.connect(os.path.join(data, "Client.db")).execute(
            "select CardNo, RoomNo, RegisterId from T_IssueCardRecord").fetchall()
        if (card, "0412", "R77") not in records:
            fault(f"the card's record: {records}")
        if "OPERA " not in log_text(data):
            fault("no OPERA log line")

        # OAuth: a token for the client, then a call with it.
        connection = http.client.HTTPSConnection("localhost", api_port, context=context, timeout=30)
        connection.request("POST", "/v1/oauth/token", body="grant_type=client_credentials",
                           headers={"Content-Type": "application/x-www-form-urlencoded", "Authorization": basic})
        response = connection.getresponse()
        token = json.loads(response.read())
        connection.close()
        if response.status != 200 or token.get("token_type") != "Bearer" or token.get("expires_in") != 3600:
            fault(f"token: {response.status} {token}")
        got, _, payload = request("GET", "/v1/status", auth="Bearer " + token.get("access_token", ""))
        status = json.loads(payload) if got == 200 else {}
        stations = {(e.get("id"), e.get("station"), e.get("state")) for e in status.get("encoders", [])}
        if got != 200 or ("1", "local", "idle") not in stations or \
                ("2", f"127.0.0.1:{dead_port}", "unreachable") not in stations or status.get("spooled") != 0:
            fault(f"status: {got} {status}")
    finally:
        code = server.stop()
        if code != 0:
            fault(f"the daemon's stop: exit status {code}: {server.process.stderr.read()[-500:]!r}")

    # A stop while calls wait at a busy encoder: the one at the encoder is answered and recorded,
    # the waiting ones RY; nothing is lost.
    server = Server(data, delay_ms=1500)
    try:
        wait_for_port(api_port)
        before = sqlite3.connect(os.path.join(data, "Client.db")).execute(
            "select count(*) from T_IssueCardRecord").fetchone()[0]
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            futures = []
            for room in ("0101", "0102", "0103"):
                futures.append(pool.submit(request, "POST", keys, call(roomId=room)))
                time.sleep(0.2)
            time.sleep(0.3)
            server.process.send_signal(signal.SIGTERM)
            answers = [json.loads(f.result()[2]) for f in futures]
        codes = sorted(a.get("responseCode") for a in answers)
        if codes != ["OK", "RY", "RY"]:
            fault(f"the stop's answers: {codes}")
        for answer in answers:
            samples.append(f"roomKeysOutboundDetails\tvalid\tStop{answer.get('responseCode')}\t{json.dumps(answer)}")
        # One SIGTERM only: a second one while the stop runs ends the daemon at once.
        try:
            code = server.process.wait(timeout=40)
        except subprocess.TimeoutExpired:
            code = None
        if code != 0:
            fault(f"the stop with calls waiting: exit status {code}")
        after = sqlite3.connect(os.path.join(data, "Client.db")).execute(
            "select count(*) from T_IssueCardRecord").fetchone()[0]
        if after - before != 1:
            fault(f"records of the stop: {after - before}, expected the one card written")
    finally:
        server.stop()

    # A certificate missing at the start: one log line, no API, the XML listener runs.
    with open(os.path.join(data, "Option.ini"), "w", newline="") as f:
        f.write(option.replace("CertificateFile=keyapi.pem", "CertificateFile=gone.pem"))
    server = Server(data)
    try:
        if not wait_for_port(xml_port):
            fault("the XML listener did not start beside a key API without its certificate")
        time.sleep(0.5)
        if wait_for_port(api_port, seconds=1):
            fault("the key API listens without its certificate")
        if log_text(data).count("OPERA key API not started") != 1:
            fault("no single log line for the key API that did not start")
    finally:
        server.stop()

    samples_file = os.path.join(data, "samples.tsv")
    with open(samples_file, "w", encoding="utf-8") as f:
        f.write("\n".join(samples) + "\n")
    checked = subprocess.run([CHECK, SWAGGER, "--samples", samples_file], capture_output=True, text=True)
    print(checked.stdout.strip())
    if checked.returncode != 0:
        fault("answers break Oracle's schema")


main()
print(f"{len(faults)} faults")
sys.exit(1 if faults else 0)
