#!/usr/bin/python3
"""linkrig - ratebench's figures against a link whose truth is known.

Two network namespaces of this process, the server's and the client's, are
joined by a veth pair. The client's end is shaped with a token bucket (tbf)
for the rate, the server's end drops UDP datagrams at random with nftables
(numgen) for the loss, and both ends take the MTU of the row. ratebenchd
runs in the server's namespace and ratebench in the client's; each figure is
set against the link's truth and against a peer measured on the same link
in the same run (iperf3 for the streams, a bare loop of
bench/bare_loops.cpp, built as BIN/bare_loops, for the request/response
tests).

    linkrig.py --bin build/bin [--md FILE] [--json FILE] [--doc FILE]   the table
    linkrig.py --bin build/bin --quick                                  one short row per test

The truth of a stream through a shaped link is its goodput: the shaper's
rate times the payload over the bytes the shaper counts per packet. tbf
counts a packet's length at the veth, which is the Ethernet frame without
preamble, frame check sequence or padding: 14 bytes of Ethernet header, the
IP packet, nothing else. So a TCP segment at MTU 1500 with timestamps
carries 1448 payload bytes in 1514 (20 IP + 20 TCP + 12 options + 14), and a
UDP datagram of N bytes is N + 42.

Exit status 0 when every row passed (skipped rows aside), 1 when a row
failed or the rig broke, 77 when it cannot run here (no root, no tools).
Every process it starts is ended by its PID; every wait is bounded.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SKIP = 77

SERVER_ADDRESS = "10.214.0.1"
CLIENT_ADDRESS = "10.214.0.2"
SERVER_MAC = "02:52:42:00:01:01"
CLIENT_MAC = "02:52:42:00:01:02"
CONTROL_PORT = 12865
IPERF_PORT = 5201
PREFIX = "rbacc"

ETHERNET = 14
IPV4 = 20
TCP_WITH_TIMESTAMPS = 32
UDP = 8

PR_SET_PDEATHSIG = 1


class Skip(Exception):
    """The rig cannot run on this machine; the text says why."""


class RigError(Exception):
    """Something the rig needs went wrong; the text says what."""


def tcp_payload(mtu):
    return mtu - IPV4 - TCP_WITH_TIMESTAMPS


def tcp_frame(mtu):
    return mtu + ETHERNET


def udp_frame(size):
    return size + UDP + IPV4 + ETHERNET


def run(argv, timeout=30, check=True):
    """Runs argv to its end (within timeout seconds); its output."""
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout, check=False)
    except subprocess.TimeoutExpired as expired:
        raise RigError(f"{' '.join(argv)}: no end within {timeout} s") from expired
    if check and done.returncode != 0:
        raise RigError(f"{' '.join(argv)}: status {done.returncode}: {done.stderr.strip()}")
    return done


def _die_with_the_rig():
    # A child outlives no rig that was killed: it gets SIGKILL when the rig's
    # process ends, whatever way it ends.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Link:
    """The two namespaces and their veth pair; removed by close()."""

    def __init__(self, work):
        self.work = work
        tag = str(os.getpid())
        self.server_ns = f"{PREFIX}{tag}s"
        self.client_ns = f"{PREFIX}{tag}c"
        # Interface names hold at most 15 characters.
        self.server_if = f"rba{tag}s"
        self.client_if = f"rba{tag}c"
        self.made = []
        self.processes = []
        self.mtu = 1500
        self.rate_mbit = None
        self.loss_permille = 0

    # ---- the link -------------------------------------------------------------------
    def open(self):
        sweep_namespaces_of_ended_rigs()
        for ns in (self.server_ns, self.client_ns):
            run(["ip", "netns", "add", ns])
            self.made.append(ns)
        s, c = self.server_ns, self.client_ns
        for step in (
            ["ip", "link", "add", "name", self.server_if, "address", SERVER_MAC, "netns", s,
             "type", "veth", "peer", "name", self.client_if, "address", CLIENT_MAC, "netns", c],
            ["ip", "-n", s, "addr", "add", SERVER_ADDRESS + "/30", "dev", self.server_if],
            ["ip", "-n", c, "addr", "add", CLIENT_ADDRESS + "/30", "dev", self.client_if],
            # The neighbours are entered for good: no address resolution on the link.
            ["ip", "-n", s, "neigh", "replace", CLIENT_ADDRESS, "lladdr", CLIENT_MAC, "dev",
             self.server_if, "nud", "permanent"],
            ["ip", "-n", c, "neigh", "replace", SERVER_ADDRESS, "lladdr", SERVER_MAC, "dev",
             self.client_if, "nud", "permanent"],
            ["ip", "-n", s, "link", "set", self.server_if, "up"],
            ["ip", "-n", c, "link", "set", self.client_if, "up"],
            ["ip", "-n", s, "link", "set", "lo", "up"],
            ["ip", "-n", c, "link", "set", "lo", "up"],
        ):
            run(step)

    def close(self):
        for proc in list(self.processes):
            self.stop(proc)
        for ns in self.made:
            run(["ip", "netns", "del", ns], check=False)
        self.made = []

    def set_mtu(self, mtu):
        run(["ip", "-n", self.server_ns, "link", "set", self.server_if, "mtu", str(mtu)])
        run(["ip", "-n", self.client_ns, "link", "set", self.client_if, "mtu", str(mtu)])
        self.mtu = mtu

    def shape(self, rate_mbit):
        """The rate of the client's end (the direction of every stream), or
        none at all with None."""
        if rate_mbit is None:
            run(["ip", "netns", "exec", self.client_ns, "tc", "qdisc", "del", "dev",
                 self.client_if, "root"], check=False)
        else:
            rate = rate_mbit * 1_000_000 // 8  # bytes per second
            # A bucket of a millisecond's bytes and at least 32 KiB: a burst
            # beyond the rate of at most 32 KiB once per run (0.26 % of 10 s
            # at 10 Mbit/s). The queue holds 8 MiB, more than any sender here
            # keeps queued, so that the shaper delays and never drops.
            burst = max(32768, rate // 1000)
            run(["ip", "netns", "exec", self.client_ns, "tc", "qdisc", "replace", "dev",
                 self.client_if, "root", "tbf", "rate", f"{rate_mbit}mbit", "burst",
                 str(burst), "limit", str(8 << 20)])
        self.rate_mbit = rate_mbit

    def lose(self, permille):
        """Drops UDP datagrams that arrive at the server's end at random, permille
        of every thousand (0: none)."""
        run(["ip", "netns", "exec", self.server_ns, "nft", "delete", "table", "netdev",
             "rbloss"], check=False)
        if permille:
            rules = ("table netdev rbloss {\n  chain arrivals {\n"
                     f"    type filter hook ingress device {self.server_if} priority 0;\n"
                     f"    ip protocol udp numgen random mod 1000 < {permille} drop\n  }}\n}}\n")
            done = subprocess.run(["ip", "netns", "exec", self.server_ns, "nft", "-f", "-"],
                                  input=rules, capture_output=True, text=True, timeout=30,
                                  check=False)
            if done.returncode != 0:
                raise RigError(f"nft: {done.stderr.strip()}")
        self.loss_permille = permille

    def shaper_drops(self):
        done = run(["ip", "netns", "exec", self.client_ns, "tc", "-s", "qdisc", "show", "dev",
                    self.client_if], check=False)
        words = done.stdout.split()
        for i, word in enumerate(words[:-1]):
            if word == "(dropped":
                return int(words[i + 1].rstrip(","))
        return 0

    # ---- processes ------------------------------------------------------------------
    def spawn(self, ns, argv, name):
        out = open(os.path.join(self.work, name + ".out"), "w")
        err = open(os.path.join(self.work, name + ".err"), "w")
        proc = subprocess.Popen(["ip", "netns", "exec", ns] + argv, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, preexec_fn=_die_with_the_rig)
        out.close()
        err.close()
        proc.rig_name = name
        self.processes.append(proc)
        return proc

    def output(self, proc, stream="out"):
        with open(os.path.join(self.work, f"{proc.rig_name}.{stream}")) as out:
            return out.read()

    def said(self, proc):
        """What a process printed, both streams, for a message."""
        return (self.output(proc) + self.output(proc, "err")).strip()[-2000:]

    def stop(self, proc, signum=signal.SIGTERM):
        """Ends a process this rig started, by its PID: signum, then SIGKILL after 10 s."""
        if proc.poll() is None:
            try:
                os.kill(proc.pid, signum)
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(10)
            except ProcessLookupError:
                pass
        if proc in self.processes:
            self.processes.remove(proc)

    def finish(self, proc, timeout):
        """Waits for a client to end within timeout seconds; its output."""
        try:
            status = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop(proc, signal.SIGKILL)
            raise RigError(f"{proc.rig_name}: no end within {timeout} s: {self.said(proc)}")
        self.processes.remove(proc)
        if status != 0:
            raise RigError(f"{proc.rig_name}: status {status}: {self.said(proc)}")
        return self.output(proc)

    def serve(self, argv, name, port, proto="tcp", wait=20):
        """Starts a server in the server's namespace and waits until it listens
        on port (TCP) or is bound to it (UDP)."""
        proc = self.spawn(self.server_ns, argv, name)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RigError(f"{name} ended with status {proc.returncode}: {self.said(proc)}")
            if bound(proc.pid, port, proto):
                return proc
            time.sleep(0.05)
        self.stop(proc)
        raise RigError(f"{name} not listening on {port} within {wait} s: {self.said(proc)}")


def bound(pid, port, proto):
    """Whether process pid (in its own namespace) listens on a TCP port or has
    a UDP socket bound to it."""
    state = "0A" if proto == "tcp" else "07"
    try:
        with open(f"/proc/{pid}/net/{proto}") as table:
            next(table)
            for line in table:
                fields = line.split()
                if int(fields[1].split(":")[1], 16) == port and fields[3] == state:
                    return True
    except (OSError, StopIteration, IndexError, ValueError):
        pass
    return False


def sweep_namespaces_of_ended_rigs():
    """Namespaces of rigs that were killed before they could remove theirs:
    named for a process that is no more."""
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return
    for name in names:
        if not name.startswith(PREFIX) or name[-1] not in "sc":
            continue
        digits = name[len(PREFIX):-1]
        if not digits.isdigit():
            continue
        try:
            os.kill(int(digits), 0)
        except ProcessLookupError:
            run(["ip", "netns", "del", name], check=False)
        except PermissionError:
            pass


def interrupt_ticks(cpu):
    """The ticks (USER_HZ) that processor cpu spent in interrupts and soft
    interrupts, and all its ticks, from /proc/stat."""
    with open("/proc/stat") as stat:
        for line in stat:
            fields = line.split()
            if fields[0] == f"cpu{cpu}":
                values = [int(v) for v in fields[1:]]
                return values[5] + values[6], sum(values[:8])
    raise RigError(f"no cpu{cpu} in /proc/stat")


def idle_task_run_time(pid):
    """The run time (ns) of the board's idle task tIdle in process pid, from
    the host's scheduler statistics."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                if comm.read().strip() != "tIdle":
                    continue
            with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
                return int(stat.read().split()[0])
        except OSError:
            continue
    raise RigError(f"no idle task tIdle in board {pid}")


class Bench:
    """The measurements: ratebench, iperf3 and the bare loops on the link."""

    def __init__(self, link, bin_dir, bare, server_cpu, client_cpu, seconds):
        self.link = link
        self.bin = bin_dir
        self.bare = bare
        self.server_cpu = server_cpu
        self.client_cpu = client_cpu
        self.seconds = seconds
        self.runs = 0
        self.bare_port = 7000

    def _name(self, what):
        self.runs += 1
        return f"{self.runs:03d}-{what}"

    # ---- ratebench --------------------------------------------------------------------
    def ratebenchd(self):
        return self.link.serve([os.path.join(self.bin, "ratebenchd"), "--cpu",
                                str(self.server_cpu), "-p", str(CONTROL_PORT)],
                               self._name("ratebenchd"), CONTROL_PORT)

    def ratebench(self, test, seconds, test_options=(), cpu=False, server=None):
        """One ratebench run (-l seconds: a negative one is a count of
        transactions) against a server of its own (or server); its JSON
        record, with the host's account of the server's idle task when cpu."""
        own = server is None
        if own:
            server = self.ratebenchd()
        try:
            record = os.path.join(self.link.work, self._name("record") + ".json")
            argv = [os.path.join(self.bin, "ratebench"), "--cpu", str(self.client_cpu), "--json",
                    record, "-H", SERVER_ADDRESS, "-p", str(CONTROL_PORT), "-t", test, "-l",
                    str(seconds), "-f", "m"]
            if cpu:
                argv += ["-c", "-C"]
            if test_options:
                argv += ["--"] + list(test_options)
            idle_before = idle_task_run_time(server.pid) if cpu else 0
            irq_before = interrupt_ticks(self.server_cpu)
            start = time.monotonic()
            client = self.link.spawn(self.link.client_ns, argv, self._name(test))
            self.link.finish(client, max(seconds, 0) + 90)
            wall = time.monotonic() - start
            idle_after = idle_task_run_time(server.pid) if cpu else 0
            irq_after = interrupt_ticks(self.server_cpu)
            with open(record) as lines:
                result = json.loads(lines.read().splitlines()[-1])
            if cpu:
                result["host_cpu"] = 100.0 * (1.0 - (idle_after - idle_before) / 1e9 / wall)
                result["host_wall"] = wall
                # Without the kernel's interrupt time accounting (this one has
                # none), interrupt and soft interrupt work that comes while the
                # idle task runs is charged to the idle task's run time; the
                # processor's own ticks in them show how much that was.
                irq = (irq_after[0] - irq_before[0]) / max(1, irq_after[1] - irq_before[1])
                result["host_irq_share"] = 100.0 * irq
            return result
        finally:
            if own:
                self.link.stop(server)

    # ---- iperf3 ---------------------------------------------------------------------
    def iperf3(self, seconds, options=()):
        """iperf3's JSON report of one run on the link; a run that iperf3 ends
        with an error of its own is tried once more."""
        try:
            return self._iperf3_once(seconds, options)
        except RigError as error:
            say(f"{error}: once more")
            return self._iperf3_once(seconds, options)

    def _iperf3_once(self, seconds, options):
        server = self.link.serve(["taskset", "-c", str(self.server_cpu), "iperf3", "-s", "-1",
                                  "-B", SERVER_ADDRESS, "-p", str(IPERF_PORT)],
                                 self._name("iperf3-server"), IPERF_PORT)
        try:
            client = self.link.spawn(self.link.client_ns,
                                     ["taskset", "-c", str(self.client_cpu), "iperf3", "-c",
                                      SERVER_ADDRESS, "-p", str(IPERF_PORT), "-t", str(seconds),
                                      "-J"] + list(options), self._name("iperf3"))
            text = self.link.finish(client, seconds + 60)
            try:
                report = json.loads(text)
            except ValueError as error:
                raise RigError(f"iperf3 {' '.join(options)}: no report ({error}): "
                               f"{self.link.said(client)}") from error
            if "error" in report:
                raise RigError(f"iperf3 {' '.join(options)}: {report['error']}")
            return report
        finally:
            self.link.stop(server)

    def iperf3_tcp(self, seconds, buffer=None):
        """The receiver's figure, 10^6 bits/s."""
        report = self.iperf3(seconds, ["-w", str(buffer)] if buffer else [])
        return report["end"]["sum_received"]["bits_per_second"] / 1e6

    def iperf3_udp(self, seconds, size):
        """The rate that arrived (10^6 bits/s) and the share lost (%)."""
        report = self.iperf3(seconds, ["-u", "-b", "0", "-l", str(size)])
        total = report["end"]["sum"]
        arrived = (total["packets"] - total["lost_packets"]) * size * 8 / total["seconds"] / 1e6
        return arrived, total["lost_percent"]

    # ---- bare loops -----------------------------------------------------------------
    def bare_loop(self, kind, seconds, neighbours):
        """The bare loop's rate (transactions/s) in a run of seconds; an idle
        neighbour beside its client ("client"), both sides ("both") or none."""
        self.bare_port += 1  # a port of its own: none of an earlier run's connections remain on it
        lifetime = str(int(seconds) + 60)
        length = str(max(1, round(seconds)))
        server_tail = ["idle"] if neighbours == "both" else []
        tail = ["idle"] if neighbours in ("client", "both") else []
        server = self.link.serve(["taskset", "-c", str(self.server_cpu), self.bare, "server", kind,
                                  SERVER_ADDRESS, str(self.bare_port), lifetime] + server_tail,
                                 self._name(f"bare-{kind}-server"), self.bare_port,
                                 "udp" if kind == "udp_rr" else "tcp")
        try:
            client = self.link.spawn(self.link.client_ns,
                                     ["taskset", "-c", str(self.client_cpu), self.bare, "client",
                                      kind, SERVER_ADDRESS, str(self.bare_port), length]
                                     + tail, self._name(f"bare-{kind}"))
            return float(self.link.finish(client, seconds + 40).split()[-1])
        finally:
            self.link.stop(server)


# ---- the rows ---------------------------------------------------------------------------

def row(measured, unit, truth, ratebench, peer, band, verdict, note=""):
    return {"measured": measured, "unit": unit, "truth": truth, "ratebench": ratebench,
            "peer": peer, "band": band, "verdict": verdict, "note": note}


def within(value, reference, fraction):
    return reference > 0 and abs(value - reference) <= fraction * reference


def say(text):
    print(f"linkrig: {text}", file=sys.stderr, flush=True)


def attempt(rows, measured, unit, band, measure):
    """Appends the row that measure() makes, or, when a measurement breaks, a
    failed row that says why; the table goes on."""
    try:
        rows.append(measure())
    except RigError as error:
        say(f"{measured}: {error}")
        rows.append(row(measured, unit, None, None, None, band, "FAIL", f"broken: {error}"[:600]))


def stream_rows(bench, rates, buffers, seconds, with_peer):
    """TCP_STREAM through a shaped link at MTU 1500: against the goodput and
    iperf3. Also the records of the runs with the default buffers, whose
    server CPU figures cpu_rows judges."""
    rows, cpu = [], {}
    mtu = bench.link.mtu
    band = "±2 % of truth" + (" and of peer" if with_peer else "")
    for rate in rates:
        bench.link.shape(rate)
        truth = rate * tcp_payload(mtu) / tcp_frame(mtu)
        for buffer in buffers:
            label = "4 MiB buffers" if buffer else "default buffers"
            measured = f"TCP_STREAM, {rate} Mbit/s, MTU {mtu}, {label}"

            def measure():
                options = ["-s", f"{buffer},{buffer}", "-S", f"{buffer},{buffer}"] if buffer else []
                say(measured)
                record = bench.ratebench("TCP_STREAM", seconds, options, cpu=buffer is None)
                figure = record["figures"]["thruput"]
                if buffer is None:
                    cpu[rate] = record
                peer = bench.iperf3_tcp(seconds, buffer) if with_peer else None
                ok = within(figure, truth, 0.02) and (peer is None or within(figure, peer, 0.02))
                return row(measured, "10^6 bit/s", truth, figure, peer, band,
                           "pass" if ok else "FAIL",
                           f"truth {rate} × {tcp_payload(mtu)}/{tcp_frame(mtu)}")
            attempt(rows, measured, "10^6 bit/s", band, measure)
    return rows, cpu


# How far the idle loop's speed may move from its calibration's before a
# figure is no judgement: the board's own line names a move of more (5 %).
LOOP_SPEED_BAND = 0.05


def loop_moved(record):
    """Why the server's figure of the run is no judgement, or None: the board
    found its idle loop at another speed than its calibration's over the run
    (its record says so, and its report said so)."""
    check = record["cpu"]["remote"].get("check") or {}
    speed = check.get("loop_speed")
    if speed is None or abs(speed - 1.0) <= LOOP_SPEED_BAND:
        return None
    host = check.get("host_utilization")
    why = (f"no judgement: the server's idle loop ran at {speed:.2f} times its calibrated "
           f"speed, and the run said so")
    return why + (f" (the host's account of the run, as the server read it: {host:.2f} %)"
                  if host is not None else "")


def span_account(record):
    """The host's account of the server's busy share over the span it
    measured, as the server read it (its record's check), or, from a server
    that gives none, over the client's wall time."""
    check = record["cpu"]["remote"].get("check") or {}
    host = check.get("host_utilization")
    return host if host is not None else record["host_cpu"]


def cpu_rows(cpu):
    """The server's CPU figure of each default-buffer stream run against the
    host's account of its idle task, and the lowest rate's below the highest's.
    A processor whose speed moves under the idle loop (a shared or virtual
    one) leaves a figure that no band can judge: the board says so, and so
    does the row. The account is that of the span the server measured,
    which the server reads from the host at its start and stop: its idle
    task waits outside that span, so the client's wall time would count
    every moment before and after it (the client's own calibration second
    among them) as busy. The account over the client's wall time is in the
    note."""
    rows = []
    for rate, record in sorted(cpu.items()):
        figure = record["cpu"]["remote"]["utilization"]
        host = span_account(record)
        moved = loop_moved(record)
        verdict = "pass" if abs(figure - host) <= 3.0 else "skipped" if moved else "FAIL"
        rows.append(row(f"server CPU (-c -C), TCP_STREAM {rate} Mbit/s", "%", host, figure, None,
                        "±3 points of the host's account", verdict,
                        (moved + "; " if verdict == "skipped" else "") +
                        f"host: tIdle's run time over the server's measured span; over "
                        f"{record['host_wall']:.2f} s of the client's wall time "
                        f"{record['host_cpu']:.2f} %; the processor's interrupt and soft "
                        f"interrupt ticks: "
                        f"{record['host_irq_share']:.2f} % of its ticks"))
    if len(cpu) >= 2:
        low, high = min(cpu), max(cpu)
        a, b = cpu[low]["cpu"]["remote"]["utilization"], cpu[high]["cpu"]["remote"]["utilization"]
        moved = loop_moved(cpu[low]) or loop_moved(cpu[high])
        verdict = "pass" if a < b else "skipped" if moved else "FAIL"
        rows.append(row(f"server CPU at {low} below that at {high} Mbit/s", "%",
                        f"{span_account(cpu[low]):.2f} < {span_account(cpu[high]):.2f}",
                        f"{a:.2f} < {b:.2f}", None, "ratebench's lower", verdict,
                        (moved + "; " if verdict == "skipped" else "") +
                        "truth: the host's accounts"))
    return rows


def mtu_rows(bench, mtus, rate, seconds):
    """TCP_STREAM at each MTU through a shaped link: against the goodput of
    that MTU and iperf3."""
    rows = []
    band = "±2 % of truth and of peer"
    bench.link.shape(rate)
    for mtu in mtus:
        measured = f"TCP_STREAM, {rate} Mbit/s, MTU {mtu}"

        def measure():
            bench.link.set_mtu(mtu)
            truth = rate * tcp_payload(mtu) / tcp_frame(mtu)
            say(measured)
            figure = bench.ratebench("TCP_STREAM", seconds)["figures"]["thruput"]
            peer = bench.iperf3_tcp(seconds)
            ok = within(figure, truth, 0.02) and within(figure, peer, 0.02)
            return row(measured, "10^6 bit/s", truth, figure, peer, band, "pass" if ok else "FAIL",
                       f"truth {rate} × {tcp_payload(mtu)}/{tcp_frame(mtu)}")
        attempt(rows, measured, "10^6 bit/s", band, measure)
    bench.link.set_mtu(1500)
    return rows


def udp_rows(bench, rate, sizes, losses, seconds, with_peer):
    """UDP_STREAM through a shaped link: the arrived rate against the goodput,
    then the share lost against the random drops. The peer is iperf3 -u -b 0
    with the same datagrams (its rate that arrived, its share lost)."""
    rows = []
    bench.link.shape(rate)
    for permille in [0] + list(losses):
        bench.link.lose(permille)
        for size in sizes:
            if permille == 0:
                measured, unit = f"UDP_STREAM, {rate} Mbit/s, {size} bytes, arrived", "10^6 bit/s"
                band = "±2 % of truth"
            else:
                measured = (f"UDP_STREAM, {rate} Mbit/s, {size} bytes, {permille / 10:g} % "
                            "random loss: share lost")
                unit, band = "%", "±0.5 points of truth"

            def measure():
                say(measured)
                drops = bench.link.shaper_drops()
                record = bench.ratebench("UDP_STREAM", seconds, ["-m", str(size)])
                drops = bench.link.shaper_drops() - drops
                figures = record["figures"]
                sent, arrived = figures["messages_sent"], figures["messages_recvd"]
                note = f"sent {sent}, arrived {arrived} datagrams; the shaper dropped {drops}"
                peer = peer_lost = None
                if with_peer:
                    peer, peer_lost = bench.iperf3_udp(seconds, size)
                if permille == 0:
                    truth = rate * size / udp_frame(size)
                    ok = within(figures["thruput"], truth, 0.02)
                    return row(measured, unit, truth, figures["thruput"], peer, band,
                               "pass" if ok else "FAIL",
                               f"truth {rate} × {size}/{udp_frame(size)}; " + note)
                lost = 100.0 * (1 - arrived / sent) if sent else 100.0
                ok = abs(lost - permille / 10) <= 0.5
                return row(measured, unit, permille / 10, lost, peer_lost, band,
                           "pass" if ok else "FAIL", note)
            attempt(rows, measured, unit, band, measure)
    bench.link.lose(0)
    return rows


RR_TESTS = (
    ("TCP_RR", "tcp_rr", ["-r", "1,1"]),
    ("UDP_RR", "udp_rr", ["-r", "1,1"]),
    ("TCP_CRR", "tcp_crr", ["-r", "1,1"]),
    ("TCP_CC", "tcp_cc", []),
)


def rr_rows(bench, rounds, seconds, band, with_plain, unsteady_skips=False):
    """Each request/response test against the bare loop of its kind on the same
    unshaped path, in alternating rounds, the bare loop first in the first.
    ratebench runs a count of transactions, the bare loop's rate of the round
    before times the round's length: a timed run would wait out the server's
    5 s of padding. One ratebenchd serves all the rounds of a test. ratebench
    asks for no CPU figure there, so both boards' idle tasks wait through its
    runs, and the bare loop runs with no neighbour either. The verdict is on
    the median of the rounds' ratios. With with_plain the peer is the bare
    loop with a spinning idle neighbour on both sides, as a run with both CPU
    figures has its boards' idle tasks, and no ratebenchd up (shown, not
    judged). With unsteady_skips a row whose rounds spread more than the
    band (the bare loop's and ratebench's spreads together, each the highest
    less the lowest over their median: how far the machine moved the rates
    between two rounds) is skipped, its note saying so: the measurement
    cannot tell then."""
    rows = []
    bench.link.shape(None)
    for test, kind, options in RR_TESTS:
        band_text = f"±{band * 100:g} % of the bare loop (median of the rounds' ratios)"
        measured = f"{test} on the veth path, {rounds} rounds of {seconds:g} s"

        def measure():
            ours, bare, spun = [], [], []
            server = bench.ratebenchd()
            try:
                for n in range(rounds):
                    say(f"{test} round {n + 1} of {rounds}")
                    steps = [lambda: bare.append(bench.bare_loop(kind, seconds, None)),
                             lambda: ours.append(bench.ratebench(
                                 test, -max(1000, int(bare[-1] * seconds)), options,
                                 server=server)["figures"]["thruput"])]
                    if n % 2:
                        steps.reverse()
                    for step in steps:
                        step()
            finally:
                bench.link.stop(server)
            for _ in range(rounds if with_plain else 0):
                spun.append(bench.bare_loop(kind, seconds, "both"))
            ratio = statistics.median(o / b for o, b in zip(ours, bare))
            spread = (max(bare) - min(bare)) / statistics.median(bare)
            our_spread = (max(ours) - min(ours)) / statistics.median(ours)
            verdict = "pass" if abs(ratio - 1) <= band else "FAIL"
            if unsteady_skips and spread + our_spread > band:
                # The machine moved the rates by more than the band between
                # two rounds: no judgement can be made now.
                verdict = "skipped"
            return row(measured, "trans/s", statistics.median(bare), statistics.median(ours),
                       statistics.median(spun) if spun else None, band_text, verdict,
                       ("no judgement, the machine moved the rates more than the band; "
                        if verdict == "skipped" else "")
                       + f"ratio {ratio:.3f}; bare rounds' spread {spread * 100:.0f} %, "
                       f"ratebench's {our_spread * 100:.0f} %; "
                       "rounds: ratebench "
                       + " ".join(f"{o:.0f}" for o in ours) + ", bare "
                       + " ".join(f"{b:.0f}" for b in bare)
                       + (", with idle neighbours " + " ".join(f"{p:.0f}" for p in spun)
                          if spun else ""))
        attempt(rows, measured, "trans/s", band_text, measure)
    return rows


def delay_rows(link):
    done = run(["ip", "netns", "exec", link.client_ns, "tc", "qdisc", "add", "dev",
                link.client_if, "root", "netem", "delay", "5ms"], check=False)
    if done.returncode == 0:
        run(["ip", "netns", "exec", link.client_ns, "tc", "qdisc", "del", "dev", link.client_if,
             "root"], check=False)
        reason = "netem is there, but the rig has no delay rows yet"
    else:
        reason = f"this kernel has no netem ({done.stderr.strip()})"
    say(f"delay rows skipped: {reason}")
    return [row(f"{test} through a delay", "trans/s", None, None, None,
                "±3 % of what the round trip allows", "skipped", reason)
            for test, _, _ in RR_TESTS]


# ---- the table ---------------------------------------------------------------------------

def number(value):
    if value is None:
        return "—"
    if isinstance(value, str):
        return value
    return f"{value:.2f}"


def markdown(rows, command, machine):
    lines = [f"Made by `{command}` on {machine}.", "",
             "| measured | unit | truth | ratebench | peer | band | verdict | note |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| " + " | ".join([r["measured"], r["unit"], number(r["truth"]),
                                        number(r["ratebench"]), number(r["peer"]), r["band"],
                                        r["verdict"], r["note"]]) + " |")
    return "\n".join(lines) + "\n"


def machine_text(bench):
    model = "?"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return (f"{time.strftime('%Y-%m-%d', time.gmtime())}, {model}, {os.cpu_count()} processors, "
            f"Linux {os.uname().release}; server on CPU {bench.server_cpu}, client on CPU "
            f"{bench.client_cpu}")


def check_machine(bin_dir, bare, need_iperf3):
    if os.geteuid() != 0:
        raise Skip("network namespaces need root (CAP_NET_ADMIN)")
    tools = ["ip", "tc", "nft", "taskset"] + (["iperf3"] if need_iperf3 else [])
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise Skip(f"missing {' '.join(missing)} (iproute2, nftables, iperf3: "
                   "tools/install-deps.sh faults)")
    for program in (os.path.join(bin_dir, "ratebench"), os.path.join(bin_dir, "ratebenchd"),
                    bare):
        if not os.access(program, os.X_OK):
            raise RigError(f"no {program}: build it first (make native)")


def two_processors():
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < 2:
        raise Skip("the rig needs two processors it may use")
    server = int(os.environ.get("SERVER_CPU", mine[0]))
    client = int(os.environ.get("CLIENT_CPU", mine[1]))
    if server == client:
        raise RigError("SERVER_CPU and CLIENT_CPU must differ")
    return server, client


SECTIONS = ("streams", "mtu", "udp", "rr", "delay")


def table(bench, args):
    s = args.seconds
    rows = []
    if "streams" in args.only:
        stream, cpu = stream_rows(bench, (10, 100, 1000), (None, "4M"), s, True)
        rows += stream + cpu_rows(cpu)
    if "mtu" in args.only:
        rows += mtu_rows(bench, (576, 1500, 9000), 100, s)
    if "udp" in args.only:
        rows += udp_rows(bench, 100, (64, 1472), (10, 100), s, True)
    if "rr" in args.only:
        rows += rr_rows(bench, args.rounds, 2, 0.03, True)
    if "delay" in args.only:
        rows += delay_rows(bench.link)
    return rows


def quick(bench):
    """One short row per test: the streams against the shaper only, the
    request/response tests against the bare loop of the same run."""
    rows, _ = stream_rows(bench, (100,), (None,), 3, False)
    rows += udp_rows(bench, 100, (1472,), (), 3, False)
    rows += rr_rows(bench, 3, 1, QUICK_RR_BAND, False, unsteady_skips=True)
    return rows


# The request/response rows of the short run: three alternating rounds of 1 s
# each, on two processors that other tests may share. On quiet processors
# the median ratio of ratebench to the bare loop stays within 0.92 to 1.05
# (make accuracy's table), so the band is a quarter: a loop that waited for
# something more per transaction than the bare one, or a figure counted
# over the wrong time, is off by far more and fails. Under a ctest run of
# the other suites on the same two processors single rounds of one kind
# moved by a factor of up to four (bare TCP_RR 1015 to 4679 transactions per
# second within seconds); a row whose rounds spread more than the band (the
# bare loop's and ratebench's together) is then skipped, with the spreads in
# its note: nothing can be told apart.
QUICK_RR_BAND = 0.25


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "bin"))
    parser.add_argument("--bare", help="the bare_loops program (default: BIN/bare_loops)")
    parser.add_argument("--quick", action="store_true", help="one short row per test kind")
    parser.add_argument("--seconds", type=int, default=10, help="length of a stream run")
    parser.add_argument("--rounds", type=int, default=8,
                        help="rounds of 2 s of each request/response test")
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help="sections of the table, of " + ",".join(SECTIONS))
    parser.add_argument("--md", help="the table as Markdown")
    parser.add_argument("--json", help="the table as JSON")
    parser.add_argument("--doc", help="the table with the command that made it, for docs/")
    parser.add_argument("--command", default=None, help="the command to name in the table")
    args = parser.parse_args()
    if not 1 <= args.seconds <= 120 or not 1 <= args.rounds <= 20:
        parser.error("--seconds 1 to 120, --rounds 1 to 20")
    bare = args.bare or os.path.join(args.bin, "bare_loops")
    args.only = args.only.split(",")
    if not set(args.only) <= set(SECTIONS):
        parser.error("--only takes sections of " + ",".join(SECTIONS))

    def ended(signum, _frame):
        raise SystemExit(128 + signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, ended)

    try:
        check_machine(args.bin, bare, not args.quick)
        server_cpu, client_cpu = two_processors()
    except Skip as skip:
        print(f"linkrig: skipped: {skip}", flush=True)
        return SKIP
    except RigError as error:
        print(f"linkrig: {error}", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="linkrig.")
    link = Link(work)
    # The boards claim their processors among themselves only.
    os.environ["RATEBENCH_LOCK_DIR"] = work
    bench = Bench(link, args.bin, bare, server_cpu, client_cpu, args.seconds)
    try:
        link.open()
        rows = quick(bench) if args.quick else table(bench, args)
    except RigError as error:
        print(f"linkrig: {error}", file=sys.stderr)
        return 1
    finally:
        link.close()
        shutil.rmtree(work, ignore_errors=True)
    command = args.command or "tests/accuracy/linkrig.py " + " ".join(sys.argv[1:])
    command = "".join(f"{name}={os.environ[name]} " for name in ("SERVER_CPU", "CLIENT_CPU")
                      if name in os.environ) + command
    text = markdown(rows, command, machine_text(bench))
    print(text)
    if args.md:
        with open(args.md, "w") as out:
            out.write(text)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"command": command, "machine": machine_text(bench), "rows": rows}, out,
                      indent=1)
            out.write("\n")
    if args.doc:
        with open(args.doc, "w") as out:
            out.write(DOC_HEAD + text + DOC_TAIL)
    failed = [r for r in rows if r["verdict"] == "FAIL"]
    passed = sum(r["verdict"] == "pass" for r in rows)
    skipped = sum(r["verdict"] == "skipped" for r in rows)
    print(f"{passed} passed, {len(failed)} failed, {skipped} skipped")
    return 1 if failed else 0


DOC_HEAD = """# Accuracy against a link of known truth

`make accuracy` (as root) runs `tests/accuracy/linkrig.py`: two network
namespaces joined by a veth pair, the client's end shaped by a token bucket
(`tbf`), random UDP drops by nftables (`numgen random`) at the server's end,
the MTU of each row on both ends; `ratebenchd` in one namespace, `ratebench`
in the other. It writes `build/accuracy.md` and `build/accuracy.json`, and
this page. The truth of a stream is the shaper's goodput: the rate times the
payload over the bytes tbf counts per packet, which on a veth is the
Ethernet frame without preamble, check sequence or padding (TCP at MTU 1500
with timestamps: 1448 of 1514 bytes; UDP: N of N + 42). The peer is iperf3
on the same link in the same run for the streams, and for the
request/response tests the bare loops of `bench/bare_loops.cpp`
on the same path and processors, like for like: ratebench asks for no CPU
figure there, so nothing spins beside it (its boards' idle tasks wait), and
nothing beside the bare loops either. The host's account of
the server's CPU is 100 × (1 − the run time of its idle task `tIdle` over
the span the server measured), which the server reads from the host's
per-thread accounting at that span's start and stop and returns in its
results (the JSON record's `cpu.remote.check.host_utilization`); the idle
task waits outside that span. The note also gives the rig's own reading,
from `/proc/PID/task/TID/schedstat`, over the wall time of the client's
run, which counts every moment outside the span as busy.

"""

DOC_TAIL = """
## Reading the table

- Streams are judged against the shaper, which does not move with the
  machine's load; the peer, iperf3, ran on the same link, the same
  processors, right after ratebench.
- The request/response rows are judged against the bare loops in
  alternating rounds of the same run (ratebench a count of transactions,
  the bare loop's rate of the round before times the round's length). The
  peer column there is the bare loop with a spinning lowest-class thread
  beside each side, as a run with both CPU figures has its boards' idle
  tasks, shown to make the point that the neighbour matters: on a virtual
  machine a processor that really goes idle is slow to wake, and a
  spinning idle task keeps it awake. On processors that other work shares,
  single rounds move far more than 3 %; the rounds are in the note.
- The delay rows need netem (`sch_netem`); a kernel without it gets them
  skipped with tc's answer as the reason.
- The host's account of the server's CPU is the run time of its idle task.
  A kernel without interrupt time accounting (`CONFIG_IRQ_TIME_ACCOUNTING`)
  charges the interrupt and soft interrupt work that arrives while the idle
  task runs (on a veth path, the receive and acknowledgement processing of
  both ends can land on the server's processor) to the idle task, as if the
  processor had been idle; the board's count of idle loops sees that time as
  busy. The note gives the processor's own ticks in interrupts and soft
  interrupts over the run (`/proc/stat`), the size of that blind spot.
- The idle-loop figure holds only while the loop runs at its calibration's
  speed. On a virtual or shared processor that speed moves with what the
  physical core's other threads and its clock do: a bare loop of two
  instructions, alone on one processor of this machine, ran at 3.5 and at
  1.3 billion rounds per second of its own run time, a few tenths of a
  second apart. Where the server's record shows its loop more than 5 %
  away from its calibration's speed over the run, the board has said so on
  the run's report, and a row outside its band is skipped with that note
  rather than judged.
- A UDP_STREAM of small datagrams run with CPU figures can fall short of
  the shaper's goodput: its boards' idle tasks then spin on their
  processors, and every wake-up there is a switch away from them
  (`bench/README.md`, "The cost of measuring").
"""


if __name__ == "__main__":
    sys.exit(main())
