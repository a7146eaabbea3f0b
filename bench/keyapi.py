#!/usr/bin/env python3
"""The key API's figures (run by bench/keyapi.sh), all in one run on this machine:

1. a New over HTTPS with keep-alive against the same card over the XML protocol, on a fast
   simulated encoder: the ratio of their mean times (target at most 1.2);
2. a new TLS connection per call: its p99 beyond the card itself, the XML call's median
   (target under 20 ms);
3. two encoders at once, each with a 1 s card: the time of both against one card (target at
   most 1.3);
4. the daemon's idle resident memory with the API on against it off (target at most 4 MiB
   more).

Usage: keyapi.py BIN_DIR SCHEMA_SQL [--calls N]
"""
import argparse
import base64
import concurrent.futures
import http.client
import json
import os
import random
import signal
import socket
import ssl
import statistics
import subprocess
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("bin")
parser.add_argument("schema")
parser.add_argument("--calls", type=int, default=2000)
args = parser.parse_args()
BIN = os.path.abspath(args.bin)
SCHEMA = os.path.abspath(args.schema)
children = []


def free_port():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    while True:
        port = random.randint(20000, low - 1)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                pass


def wait_port(port):
    deadline = time.time() + 20
    while time.time() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def daemon(delay_ms, api=True, encoders=""):
    data = tempfile.mkdtemp(prefix="doorlock-bench-keyapi-")
    xml_port, api_port = free_port(), free_port()
    subprocess.run(["sqlite3", os.path.join(data, "Client.db")], stdin=open(SCHEMA), check=True,
                   stdout=subprocess.DEVNULL)
    option = f"[DoorlockOption]\r\nLockSystemCode=AB12\r\n[SysOption]\r\nDoorlockPortNo={xml_port}\r\n"
    secret = None
    if api:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                        os.path.join(data, "k.key"), "-out", os.path.join(data, "k.pem")], check=True,
                       capture_output=True)
        option += (f"[KeyApi]\r\nPort={api_port}\r\nListenAddress=127.0.0.1\r\nHotelIds=H1\r\n"
                   f"CertificateFile=k.pem\r\nPrivateKeyFile=k.key\r\n")
    option += encoders
    with open(os.path.join(data, "Option.ini"), "w", newline="") as f:
        f.write(option)
    if api:
        out = subprocess.run([os.path.join(BIN, "doorlock-keyapi"), "--data-dir", data, "add-client", "bench"],
                             check=True, capture_output=True, text=True).stdout
        secret = out.strip().splitlines()[-1]
    env = dict(os.environ, CARDWR_SIM_DIR=os.path.join(data, "sim"), CARDWR_SIM_DELAY_MS=str(delay_ms))
    env.pop("NOTIFY_SOCKET", None)
    process = subprocess.Popen([os.path.join(BIN, "vardane-kx3-doorlockd"), "--data-dir", data], cwd=data, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    children.append(process)
    wait_port(xml_port)
    if api:
        wait_port(api_port)
    return {"data": data, "xml": xml_port, "api": api_port, "secret": secret, "pid": process.pid,
            "process": process}


XML_ISSUE = ('<Request type="IssueCard"><RequestID></RequestID><RegisterId>B</RegisterId><BuildingCode></BuildingCode>'
             '<FloorCode></FloorCode><RoomNo>{room}</RoomNo><GuestName></GuestName>'
             '<CheckInDate>2027-01-04</CheckInDate><CheckInTime>14:00:00</CheckInTime>'
             '<CheckOutDate>2099-01-06</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime>'
             '<IsCopy>0</IsCopy></Request>')


def xml_issue(port, room):
    request = XML_ISSUE.format(room=room).encode() + b"\0"
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        reply = b""
        while not reply.endswith(b"\0"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    elapsed = time.perf_counter() - start
    if b"<ResultCode>200</ResultCode>" not in reply:
        raise RuntimeError(f"XML issue failed: {reply!r}")
    return elapsed


def body(room, encoder="1"):
    return json.dumps({"keyType": "New", "encoderId": encoder, "encoderTerminal": "B", "roomId": room, "noOfKeys": 1,
                       "keyValidityEnd": "2099-01-06T12:00:00", "keyRequestTime": "2027-01-04T09:00:00",
                       "roomKeyType": "HardKey", "keyUserType": "Guest"})


contexts = {}


def https(server):
    # One client context per server, as a client that keeps its trust store loaded has.
    if server["api"] not in contexts:
        contexts[server["api"]] = ssl.create_default_context(cafile=os.path.join(server["data"], "k.pem"))
    return http.client.HTTPSConnection("localhost", server["api"], context=contexts[server["api"]], timeout=30)


def api_issue(connection, server, room, encoder="1"):
    auth = "Basic " + base64.b64encode(f"bench:{server['secret']}".encode()).decode()
    start = time.perf_counter()
    connection.request("POST", "/v1/hotels/H1/roomKeysOutbound", body=body(room, encoder),
                       headers={"Content-Type": "application/json", "Authorization": auth})
    response = connection.getresponse()
    answer = json.loads(response.read())
    elapsed = time.perf_counter() - start
    if response.status != 201 or answer.get("responseCode") != "OK":
        raise RuntimeError(f"API issue failed: {response.status} {answer}")
    return elapsed


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


try:
    fast = daemon(0)
    # Both protocols timed by one client of the same kind (bench/https-client.cpp, OpenSSL and
    # plain sockets), each call beside the other. The first call pays the client's Argon2 once;
    # every later one finds its secret cached.
    client = os.path.join(os.path.dirname(BIN), "bench", "https-client")
    auth = base64.b64encode(f"bench:{fast['secret']}".encode()).decode()
    request_file = os.path.join(fast["data"], "request.http")
    xml_file = os.path.join(fast["data"], "request.xml")
    payload = body("0101").encode()
    with open(request_file, "wb") as f:
        f.write((f"POST /v1/hotels/H1/roomKeysOutbound HTTP/1.1\r\nHost: localhost\r\n"
                 f"Content-Type: application/json\r\nAuthorization: Basic {auth}\r\n"
                 f"Content-Length: {len(payload)}\r\n\r\n").encode() + payload)
    with open(xml_file, "wb") as f:
        f.write(XML_ISSUE.format(room="0101").encode())

    def measure(fresh):
        out = subprocess.run([client, "--port", str(fast["api"]), "--ca", os.path.join(fast["data"], "k.pem"),
                              "--request-file", request_file, "--xml-port", str(fast["xml"]), "--xml-file", xml_file,
                              "--calls", str(args.calls if not fresh else max(100, args.calls // 3)),
                              "--fresh", "1" if fresh else "0"], check=True, capture_output=True, text=True).stdout
        words = out.split()
        return {f"{words[i - 1]} {words[i]}" if words[i - 1] in ("api", "xml") else words[i]: float(words[i + 1])
                for i in range(len(words) - 1) if words[i] in ("mean", "p50", "p99")} | {
                    "api": [float(w) for w in words[2:7:2]], "xml": [float(w) for w in words[9:14:2]]}

    keep = measure(False)
    api_mean, xml_mean = keep["api"][0], keep["xml"][0]
    print(f"1. New over HTTPS, kept alive: mean {api_mean:.3f} ms; over XML: mean {xml_mean:.3f} ms; ratio "
          f"{api_mean / xml_mean:.2f} (target at most 1.2)")
    fresh = measure(True)
    p99, card = fresh["api"][2], fresh["xml"][1]
    print(f"2. New TLS connection per call: p99 {p99:.2f} ms, the card itself (XML median) {card:.2f} ms; beyond "
          f"the card {p99 - card:.2f} ms (target under 20 ms)")

    station = daemon(1000, api=False)
    site = daemon(1000, encoders=f"[Encoders]\r\n1=local\r\n2=127.0.0.1:{station['xml']}\r\n")
    warm = https(site)
    api_issue(warm, site, "0200")
    one = api_issue(warm, site, "0201")
    warm.close()
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        started = time.perf_counter()
        futures = []
        for encoder in ("1", "2"):
            connection = https(site)
            futures.append(pool.submit(api_issue, connection, site, "0202", encoder))
        for f in futures:
            f.result()
        both = time.perf_counter() - started
    print(f"3. Two encoders at once, a 1 s card each: {both:.3f} s; one card {one:.3f} s; ratio {both / one:.2f} "
          f"(target at most 1.3)")

    off = daemon(0, api=False)
    on = daemon(0, api=True)
    time.sleep(2)
    off_rss, on_rss = rss_kib(off["pid"]), rss_kib(on["pid"])
    print(f"4. Idle VmRSS: API off {off_rss} KiB, API on {on_rss} KiB; {(on_rss - off_rss) / 1024:.2f} MiB more "
          f"(target at most 4 MiB)")
finally:
    for child in children:
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
    for child in children:
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
