"""tools/rbsweep on loopback: a server of the build, the test agent (rbagent)
as the board's agent, and small sweeps of one-second runs.

  RATEBENCH_BIN_DIR=build/bin RATEBENCH_SOURCE_DIR=. /usr/bin/python3 tests/sweep/test_rbsweep.py
"""

import csv
import importlib.machinery
import io
import importlib.util
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zlib

import jsonschema

BIN = os.environ.get("RATEBENCH_BIN_DIR", "")
SOURCE = os.environ.get("RATEBENCH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
RBSWEEP = os.path.join(SOURCE, "tools", "rbsweep")
SWEEP_TIMEOUT = 240


def load_rbsweep():
    """The tool as a module, for the parts that need no server; no bytecode
    is left beside it in the source tree."""
    sys.dont_write_bytecode = True
    loader = importlib.machinery.SourceFileLoader("rbsweep", RBSWEEP)
    spec = importlib.util.spec_from_loader("rbsweep", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_in(pid, port):
    """Whether process pid itself holds a TCP socket listening on port: a
    listener of /proc/net/tcp that is also among the process's descriptors."""
    inodes = set()
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                inodes.add(f"socket:[{fields[9]}]")
    fds = f"/proc/{pid}/fd"
    try:
        return any(os.readlink(os.path.join(fds, fd)) in inodes for fd in os.listdir(fds))
    except OSError:
        return False


def stop(process):
    """Ends a process this test started, and waits for it."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Server:
    """ratebenchd on a free loopback port, ready for connections."""

    def __init__(self, workdir):
        self.process = None
        for attempt in range(5):
            self.port = free_port()
            self.log = os.path.join(workdir, f"ratebenchd-{attempt}.log")
            with open(self.log, "wb") as log:
                self.process = subprocess.Popen([os.path.join(BIN, "ratebenchd"), "-p", str(self.port)],
                                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            # The server says it starts before it binds: a port that another
            # program took since free_port chose it ends the server, and only
            # its own listener on the port tells that it serves.
            banner = f"Starting ratebenchd at port {self.port}\n"
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and self.process.poll() is None:
                with open(self.log) as f:
                    if banner in f.read() and listening_in(self.process.pid, self.port):
                        return
                time.sleep(0.05)
            stop(self.process)
        raise RuntimeError("ratebenchd did not start")


class AgentProgram:
    """rbagent: its address, and after stop() the commands it got."""

    def __init__(self):
        self.process = subprocess.Popen([os.path.join(BIN, "rbagent"), "--life", "110"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        self.address = self.process.stdout.readline().strip() if ready else ""
        if not re.fullmatch(r"127\.1\.\d+\.\d+", self.address):
            stop(self.process)
            raise RuntimeError(f"rbagent gave no address: {self.address!r}")

    def stop(self):
        """The fields of each command, in order."""
        stop(self.process)
        commands = []
        for line in self.process.stdout.read().splitlines():
            fields = line.split(": ", 1)[1].split()
            commands.append(dict(zip(fields[::2], fields[1::2])))
        self.process.stdout.close()
        return commands


def write_plan(directory, plan):
    path = os.path.join(directory, "plan.json")
    with open(path, "w") as f:
        json.dump(plan, f)
    return path


def run_sweep(*args):
    return subprocess.run([RBSWEEP, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=SWEEP_TIMEOUT)


def sweep_args(plan_path, outdir, *more):
    return [plan_path, outdir, "--bin", BIN, *more]


def read_lines(outdir):
    with open(os.path.join(outdir, "records.jsonl")) as f:
        return [json.loads(line) for line in f]


def png_size(path):
    """(width, height) of a PNG whose signature and IHDR chunk are sound."""
    with open(path, "rb") as f:
        data = f.read(33)
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path}: no PNG signature")
    length, kind = struct.unpack(">I4s", data[8:16])
    if length != 13 or kind != b"IHDR":
        raise AssertionError(f"{path}: the first chunk is not IHDR")
    if zlib.crc32(data[12:29]) != struct.unpack(">I", data[29:33])[0]:
        raise AssertionError(f"{path}: IHDR's CRC is wrong")
    return struct.unpack(">II", data[16:24])


SVG = "{http://www.w3.org/2000/svg}"


def svg_curves(path):
    """{curve id: number of markers} of an SVG that parses."""
    root = ET.parse(path).getroot()
    return {g.get("id"): len(g.findall(f".//{SVG}use"))
            for g in root.iter(f"{SVG}g") if (g.get("id") or "").startswith("curve-")}


def setUpModule():
    global WORKDIR, SERVER, TMP
    if not os.access(os.path.join(BIN, "ratebench"), os.X_OK):
        raise RuntimeError("RATEBENCH_BIN_DIR must name the build's bin directory")
    TMP = tempfile.TemporaryDirectory(prefix="rbsweep-test-")
    WORKDIR = TMP.name
    SERVER = Server(WORKDIR)


def tearDownModule():
    stop(SERVER.process)
    TMP.cleanup()


def base_plan(**more):
    plan = {"server": {"host": "127.0.0.1", "port": SERVER.port}, "length": 1}
    plan.update(more)
    return plan


class ASweepOfTwoTestsAndTwoSettings(unittest.TestCase):
    """Two tests, two sizes each, two settings, CPU figures: one sweep, then
    its records, the agent's log, the plots and the summary."""

    SETTINGS = [{"name": "mtu1500", "macset": "-M 1500"}, {"name": "jumbo", "macset": "-M 9000 -m csum=txrx"}]
    # What the agent must have got for each setting, in order.
    AGENT_SAW = [{"mtu": "1500", "modify_mask": "0x00000000", "settings": "0xffffffff"},
                 {"mtu": "9000", "modify_mask": "0x00000060", "settings": "0x00000060"}]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(dir=WORKDIR)
        agent = AgentProgram()
        try:
            cls.plan_path = write_plan(cls.dir, base_plan(
                agent=agent.address, tests=["TCP_STREAM", "TCP_RR"], send_sizes=[1024, 16384],
                rr_sizes=[1, [64, 64]], options=["-c", "-C"], settings=cls.SETTINGS))
            cls.out = os.path.join(cls.dir, "out")
            cls.result = run_sweep(*sweep_args(cls.plan_path, cls.out, "--plot"))
        finally:
            cls.commands = agent.stop()
        cls.lines = read_lines(cls.out) if os.path.exists(os.path.join(cls.out, "records.jsonl")) else []

    def test_sweep_ends_well(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)

    def test_one_line_per_run_in_plan_order_with_its_setting(self):
        expected = [(setting["name"], test, size)
                    for setting in self.SETTINGS
                    for test, sizes in (("TCP_STREAM", [1024, 16384]), ("TCP_RR", [1, 64]))
                    for size in sizes]
        got = [(l["sweep"]["setting"]["name"], l["sweep"]["point"]["test"],
                l["sweep"]["point"].get("send_size", l["sweep"]["point"].get("req_size"))) for l in self.lines]
        self.assertEqual(got, expected)
        for line in self.lines:
            setting = line["sweep"]["setting"]
            with self.subTest(setting=setting["name"]):
                self.assertEqual(setting["status"], 0)
                self.assertIn("Target is ready", setting["output"])
                self.assertEqual(setting["macset"], {s["name"]: s["macset"] for s in self.SETTINGS}[setting["name"]])
                self.assertTrue(line["sweep"]["ok"])
                self.assertEqual(line["sweep"]["repetition"], 1)

    def test_each_record_is_valid_and_ran_its_point(self):
        with open(os.path.join(SOURCE, "schema", "ratebench-record.schema.json")) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        self.assertEqual(len(self.lines), 8)
        for line in self.lines:
            point, record = line["sweep"]["point"], line["record"]
            with self.subTest(point=point, setting=line["sweep"]["setting"]["name"]):
                validator.validate(record)
                self.assertEqual(record["test"], point["test"])
                self.assertEqual(record["options"]["global"]["test_port"], SERVER.port)
                self.assertEqual(record["options"]["global"]["test_time"], 1)
                self.assertEqual(record["options"]["global"]["local_cpu_usage"], 1)
                test_options = record["options"]["test"]
                for field in ("send_size", "req_size", "rsp_size"):
                    if field in point:
                        self.assertEqual(test_options[field], point[field], field)
                self.assertTrue(record["cpu"]["local"]["measured"])
                self.assertTrue(record["cpu"]["remote"]["measured"])

    def test_agent_got_the_settings_in_order(self):
        self.assertEqual(len(self.commands), len(self.AGENT_SAW), self.commands)
        for got, wanted in zip(self.commands, self.AGENT_SAW):
            self.assertEqual({k: got.get(k) for k in wanted}, wanted)

    def test_plots_are_images_with_a_curve_per_setting_and_side(self):
        both = {"curve-mtu1500", "curve-jumbo"}
        sides = {f"{c}-{side}" for c in both for side in ("local", "remote")}
        plots = {"tcp-stream-throughput": both, "tcp-stream-service-demand": sides,
                 "tcp-rr-transactions": both, "tcp-rr-service-demand": sides}
        self.assertEqual(sorted(os.listdir(os.path.join(self.out, "plots"))),
                         sorted(f"{name}.{ext}" for name in plots for ext in ("png", "svg")))
        for name, curves in plots.items():
            with self.subTest(plot=name):
                base = os.path.join(self.out, "plots", name)
                width, height = png_size(base + ".png")
                self.assertGreater(width, 100)
                self.assertGreater(height, 100)
                self.assertLess(os.path.getsize(base + ".png"), 200 * 1024)
                # A marker for each of the curve's two sizes.
                self.assertEqual(svg_curves(base + ".svg"), {c: 2 for c in curves})

    def test_summary_names_the_faster_setting_of_each_size(self):
        best, values = {}, {}
        for line in self.lines:
            point = line["sweep"]["point"]
            size = str(point.get("send_size", point.get("req_size")))
            key = (point["test"], size)
            value = line["record"]["figures"]["thruput"]
            values.setdefault(point["test"], {}).setdefault(line["sweep"]["setting"]["name"], {})[size] = value
            if key not in best or value > best[key][1]:
                best[key] = (line["sweep"]["setting"]["name"], value)
        # Over all sizes: the setting whose values are the largest share of
        # each size's best, on average.
        overall = {}
        for test, by_setting in values.items():
            def share(name):
                return sum(v / best[(test, size)][1] for size, v in by_setting[name].items())
            overall[test] = max(by_setting, key=share)
        with open(os.path.join(self.out, "summary.csv")) as f:
            rows = list(csv.DictReader(f))
        by_size = {(r["test"], r["send_size"] or r["req_size"]): r for r in rows if r["scope"] == "size"}
        self.assertEqual(set(by_size), set(best))
        for key, (name, value) in best.items():
            with self.subTest(point=key):
                self.assertEqual(by_size[key]["best_setting"], name)
                self.assertAlmostEqual(float(by_size[key]["value"]), value, delta=value * 1e-5)
                self.assertNotEqual(by_size[key]["next_setting"], name)
        self.assertEqual({r["test"]: r["best_setting"] for r in rows if r["scope"] == "all"}, overall)
        with open(os.path.join(self.out, "summary.txt")) as f:
            text = f.read()
        self.assertIn(text, self.result.stdout)
        for (test, size), (name, _) in best.items():
            label = size if test == "TCP_STREAM" else f"{size},{size}"
            self.assertRegex(text, rf"(?m)^{test}\s+{label}\s+0\s+{name}\s")
        for test, name in overall.items():
            self.assertRegex(text, rf"(?m)^{test}\s+{name}\s+\d+\.\d %\s+2$")
        self.assertIn("8 of 8 runs succeeded\n", text)


class AFailedPointOrSetting(unittest.TestCase):
    """A send size the stack refuses, and a setting that macset refuses:
    both recorded as failed, and the sweep goes on to its end."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(dir=WORKDIR)
        agent = AgentProgram()
        try:
            plan = write_plan(cls.dir, base_plan(
                agent=agent.address, tests=["UDP_STREAM"], send_sizes=[70000, 1024],
                settings=["-M 1499", "-M 1500"]))
            cls.out = os.path.join(cls.dir, "out")
            cls.result = run_sweep(*sweep_args(plan, cls.out))
        finally:
            cls.commands = agent.stop()
        cls.lines = read_lines(cls.out)

    def test_failures_are_recorded_and_the_rest_runs(self):
        self.assertEqual(self.result.returncode, 1, self.result.stderr)
        cases = [
            # setting, send size, ok, ratebench status, macset status, words of the reason and the output
            ("-M 1499", 70000, False, None, 255, ["macset failed", "Invalid mtu"]),
            ("-M 1499", 1024, False, None, 255, ["macset failed", "Invalid mtu"]),
            ("-M 1500", 70000, False, 1, 0, ["status 1", "Message too long"]),
            ("-M 1500", 1024, True, 0, 0, []),
        ]
        self.assertEqual(len(self.lines), len(cases))
        for line, (setting, size, ok, status, macset_status, words) in zip(self.lines, cases):
            s = line["sweep"]
            with self.subTest(setting=setting, size=size):
                self.assertEqual((s["setting"]["name"], s["point"]["send_size"]), (setting, size))
                self.assertEqual(s["ok"], ok)
                self.assertEqual(s["status"], status)
                self.assertEqual(s["setting"]["status"], macset_status)
                self.assertEqual(line["record"] is not None, ok)
                text = " ".join([s.get("reason", ""), s.get("stderr_tail", ""), s["setting"]["output"]])
                for word in words:
                    self.assertIn(word, text)
        # The refused setting never reached the agent; no run was made under it.
        self.assertEqual([c["mtu"] for c in self.commands], ["1500"])
        self.assertIsNone(self.lines[0]["sweep"]["command"])

    def test_summary_lists_the_failures(self):
        with open(os.path.join(self.out, "summary.txt")) as f:
            text = f.read()
        self.assertIn("1 of 4 runs succeeded:\n", text)
        self.assertEqual(len(re.findall(r"(?m)^  FAILED ", text)), 3)
        self.assertRegex(text, r"FAILED -M 1500: UDP_STREAM send 70000 .*Message too long")
        self.assertRegex(text, r"(?m)^UDP_STREAM\s+1024\s+0\s+-M 1500\s")


class AnInterruptedSweep(unittest.TestCase):
    """Ended by SIGTERM after its first record; run again, it does only what
    was missing, with the setting applied again first."""

    def test_resumes_without_redoing_runs(self):
        directory = tempfile.mkdtemp(dir=WORKDIR)
        out = os.path.join(directory, "out")
        agent = AgentProgram()
        try:
            plan_doc = base_plan(agent=agent.address, tests=["TCP_STREAM"], send_sizes=[1024, 16384],
                                 settings=["-M 1500", "-M 9000"])
            plan = write_plan(directory, plan_doc)
            records = os.path.join(out, "records.jsonl")
            sweep = subprocess.Popen([RBSWEEP, *sweep_args(plan, out)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and sweep.poll() is None:
                if os.path.exists(records) and os.path.getsize(records) > 0:
                    break
                time.sleep(0.05)
            sweep.send_signal(signal.SIGTERM)
            _, err = sweep.communicate(timeout=30)
            self.assertEqual(sweep.returncode, 130, err)
            self.assertIn("run it again with the same PLAN and OUTDIR", err)
            # Its ratebench ended with it.
            self.assertEqual(self.processes_writing(out), [])
            before = read_lines(out)
            self.assertGreaterEqual(len(before), 1)
            self.assertLess(len(before), 4)
            agent_before = len(before)

            again = run_sweep(*sweep_args(plan, out))
            self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
            self.assertIn(f"{len(before)} of 4 runs are in", again.stdout)
        finally:
            commands = agent.stop()
        after = read_lines(out)
        self.assertEqual(after[:len(before)], before)
        keys = [(l["sweep"]["setting"]["index"], l["sweep"]["point"]["send_size"], l["sweep"]["repetition"])
                for l in after]
        self.assertEqual(sorted(keys), [(i, size, 1) for i in (0, 1) for size in (1024, 16384)])
        self.assertTrue(all(l["sweep"]["ok"] for l in after))
        # Each group that still had runs got its setting again, in order,
        # after whatever the first sweep applied.
        resumed = [g for g in (0, 1) if any(l["sweep"]["setting"]["index"] == g for l in after[agent_before:])]
        mtus = [["1500", "9000"][g] for g in resumed]
        self.assertGreater(len(commands), len(mtus))
        self.assertEqual([c["mtu"] for c in commands[-len(mtus):]], mtus)

        # Another plan under this OUTDIR is refused, and nothing is run.
        changed = write_plan(directory, dict(plan_doc, length=2))
        refused = run_sweep(*sweep_args(changed, out))
        self.assertEqual(refused.returncode, 2)
        self.assertIn("holds a sweep of another plan", refused.stderr)
        self.assertEqual(read_lines(out), after)

    def test_a_line_cut_short_is_dropped(self):
        directory = tempfile.mkdtemp(dir=WORKDIR)
        out = os.path.join(directory, "out")
        os.makedirs(out)
        plan_doc = base_plan(tests=["TCP_STREAM"], send_sizes=[1024])
        plan = write_plan(directory, plan_doc)
        rbsweep = load_rbsweep()
        kept = rbsweep.normalize_plan(plan_doc)
        with open(os.path.join(out, "plan.json"), "w") as f:
            json.dump(kept, f)
        whole = {"sweep": {"setting": {"index": 0, "name": "default", "macset": None, "status": None,
                                       "output": None},
                           "point": rbsweep.points(kept)[0], "repetition": 1, "command": [], "status": 1,
                           "ok": False, "seconds": 0.0, "reason": "ratebench ended with status 1",
                           "stdout_tail": "", "stderr_tail": "refused"},
                 "record": None}
        records = os.path.join(out, "records.jsonl")
        with open(records, "w") as f:
            f.write(json.dumps(whole) + "\n" + '{"sweep": {"setting"')
        result = run_sweep(*sweep_args(plan, out))
        # The whole line counts as done: nothing runs, and the torn one is gone.
        self.assertIn("1 of 1 runs are in", result.stdout)
        self.assertEqual(read_lines(out), [whole])

    @staticmethod
    def processes_writing(out):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if os.path.join(out, "run.jsonl").encode() in f.read():
                        found.append(int(pid))
            except OSError:
                pass
        return found


class PlansThatAreRefused(unittest.TestCase):
    def test_refusals(self):
        directory = tempfile.mkdtemp(dir=WORKDIR)
        good = base_plan(tests=["TCP_STREAM"], send_sizes=[1024])
        cases = [
            ({"send_size": [1024]}, "unknown key 'send_size'"),
            ({"tests": ["TCP_CC"]}, "'TCP_CC' has no sizes to sweep"),
            ({"tests": ["TCP_RR"]}, "rr_sizes"),
            ({"send_sizes": [0]}, "send_sizes: 0 is not"),
            ({"options": ["-c", "-l", "5"]}, "options: -l is set by the sweep itself"),
            ({"test_options": "-m 64"}, "test_options: -m is set by the sweep itself"),
            ({"settings": ["-M 1500"]}, "agent:"),
            ({"agent": "127.1.0.1", "settings": ["-M 1500", {"name": "-M 1500", "macset": "-M 9000"}]},
             "two settings have the same name"),
            ({"agent": "127.1.0.1", "settings": ["-T 10.0.0.1 -M 1500"]}, "-T is the plan's agent"),
            ({"length": -10}, "length: -10 is not"),
        ]
        for number, (change, message) in enumerate(cases):
            with self.subTest(change=change):
                plan = write_plan(directory, dict(good, **change))
                out = os.path.join(directory, f"out{number}")
                result = run_sweep(*sweep_args(plan, out))
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "records.jsonl")))


class SummaryOfKnownFigures(unittest.TestCase):
    """The best setting of each size is the highest mean of its successful
    runs; the best over all sizes the one nearest each size's best, which
    here is not the one with the largest sum."""

    def test_best_per_size_and_per_test(self):
        rbsweep = load_rbsweep()
        plan = rbsweep.normalize_plan({"server": {"host": "127.0.0.1"}, "agent": "127.1.0.1",
                                       "tests": ["TCP_STREAM"], "send_sizes": [1024, 65536],
                                       "settings": ["-M 1500", "-M 9000"]})
        runs = [  # setting, send size, ok, throughput
            (0, 1024, True, 120.0), (0, 65536, True, 10.0), (0, 65536, False, 1000.0),
            (1, 1024, True, 90.0), (1, 65536, True, 20.0), (1, 65536, True, 22.0),
        ]
        lines = [{"sweep": {"setting": {"index": index, "name": plan["settings"][index]["name"]},
                            "point": {"test": "TCP_STREAM", "socket_size": 0, "send_size": size},
                            "repetition": 1, "ok": ok, "reason": "", "stdout_tail": "", "stderr_tail": ""},
                  "record": {"figures": {"thruput": value, "units": "10^6bits/sec"}}}
                 for index, size, ok, value in runs]
        size_rows, test_rows, failed = rbsweep.summarise(plan, lines)
        got = [(r["point"]["send_size"], r["best"], r["value"], r["runs"], r["next"], r["next_value"])
               for r in size_rows]
        self.assertEqual(got, [(1024, "-M 1500", 120.0, 1, "-M 9000", 90.0),
                               (65536, "-M 9000", 21.0, 2, "-M 1500", 10.0)])
        self.assertEqual([(r["best"], r["points"]) for r in test_rows], [("-M 9000", 2)])
        self.assertAlmostEqual(test_rows[0]["share"], 100.0 * (90.0 / 120.0 + 1.0) / 2)
        self.assertEqual(len(failed), 1)


class SummaryOfCloseFigures(unittest.TestCase):
    """The best of a point is named only when the next setting's mean is
    outside the runs' spread: their confidence widths where every run had
    one, else the range of the repetitions. Runs without either are told
    apart by their means alone."""

    CASES = [
        # what, runs of -M 1500 and of -M 9000 (throughput, width in percent or None),
        # within_spread, what the best column says
        ("apart beyond the range", [(100.0, None), (102.0, None)], [(90.0, None), (91.0, None)],
         False, "-M 1500"),
        ("0.6 % apart within the range", [(100.0, None), (101.2, None)], [(100.0, None), (100.0, None)],
         True, "within spread"),
        ("apart beyond the confidence widths", [(100.0, 2.0)], [(95.0, 2.0)], False, "-M 1500"),
        ("0.6 % apart within the confidence widths", [(100.6, 2.0)], [(100.0, 2.0)], True, "within spread"),
        # The widths count over the range when every run had one.
        ("widths narrower than the range", [(100.0, 0.2), (110.0, 0.2)], [(104.5, 0.2), (104.6, 0.2)],
         False, "-M 1500"),
        ("one run each, no width", [(100.6, None)], [(100.0, None)], None, "-M 1500"),
        ("the next's one run inside the best's range", [(101.0, None), (99.0, None)], [(100.5, None)],
         True, "within spread"),
        ("the best second", [(100.0, None), (100.0, None)], [(110.0, None), (112.0, None)], False, "-M 9000"),
    ]

    def test_a_clear_winner_is_named_and_a_close_one_is_not(self):
        rbsweep = load_rbsweep()
        plan = rbsweep.normalize_plan({"server": {"host": "127.0.0.1"}, "agent": "127.1.0.1",
                                       "tests": ["TCP_STREAM"], "send_sizes": [1024],
                                       "settings": ["-M 1500", "-M 9000"]})
        for what, first, second, within, best in self.CASES:
            with self.subTest(what):
                lines = []
                for index, runs in enumerate((first, second)):
                    for repetition, (value, width) in enumerate(runs, 1):
                        confidence = {"widths": {"throughput": width}} if width is not None else None
                        lines.append({"sweep": {"setting": {"index": index, "name": plan["settings"][index]["name"]},
                                                "point": {"test": "TCP_STREAM", "socket_size": 0, "send_size": 1024},
                                                "repetition": repetition, "ok": True},
                                      "record": {"figures": {"thruput": value, "units": "10^6bits/sec"},
                                                 "confidence": confidence}})
                (row,), _, _ = rbsweep.summarise(plan, lines)
                self.assertEqual(row["within_spread"], within)
                highest = max((first, second), key=lambda runs: sum(v for v, _ in runs) / len(runs))
                self.assertEqual(row["best"], "-M 1500" if highest is first else "-M 9000")
                text = rbsweep.summary_text(plan, lines)
                self.assertRegex(text, rf"(?m)^TCP_STREAM\s+1024\s+0\s+{row['best']}\s.*\s{best}$")
                size_row = list(csv.DictReader(io.StringIO(rbsweep.summary_csv(plan, lines))))[0]
                self.assertEqual(size_row["best_setting"], row["best"])
                self.assertEqual(size_row["within_spread"], {True: "yes", False: "no", None: ""}[within])


class ErrorBars(unittest.TestCase):
    def test_confidence_where_every_run_had_one_else_the_range(self):
        point_figure = load_rbsweep().point_figure
        cases = [
            # values, widths (percent of each value, full width), (mean, low, high, kind)
            ([100.0], [10.0], (100.0, 95.0, 105.0, "confidence")),
            ([100.0, 200.0], [10.0, 20.0], (150.0, 150.0 - 12.5, 150.0 + 12.5, "confidence")),
            ([100.0, 200.0, 150.0], [10.0, None, 20.0], (150.0, 100.0, 200.0, "range")),
            ([100.0, 110.0], None, (105.0, 100.0, 110.0, "range")),
            ([100.0], None, (100.0, 100.0, 100.0, None)),
            ([100.0], [None], (100.0, 100.0, 100.0, None)),
        ]
        for values, widths, expected in cases:
            with self.subTest(values=values, widths=widths):
                got = point_figure(values, widths)
                self.assertEqual(got[3], expected[3])
                for g, e in zip(got[:3], expected[:3]):
                    self.assertAlmostEqual(g, e)


if __name__ == "__main__":
    unittest.main(verbosity=2)
