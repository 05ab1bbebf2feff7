#!/usr/bin/env python3
"""zucloud-upload as an operator runs it: argument handling, --help and
--version, exit codes, progress output on a terminal and in a pipe, and real
uploads through both services against the cloud emulator and Azurite. Also
the README's host programs (docs/examples): the README shows them verbatim,
and built against the public headers they upload through both services.

usage: cli_test.py <zucloud-upload binary> <source dir> [<example program>...]
"""
import base64
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

from page_cache import resident_pages  # noqa: E402

CLI = None
SOURCE = None
EXAMPLES = {}  # program name -> path of the built docs/examples program


class Emulator:
    """The cloud emulator with storage, for the whole run."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "emulator", "run_emulator.py"),
             "--accounts", "ann:s3cr3t", "--with-storage",
             "--node-modules", os.path.join(SOURCE, "emulator", "node_modules")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError("emulator did not start: %r" % line)
        self.ports = json.loads(line[len("READY "):])
        self.base = "http://127.0.0.1:%d" % self.ports["console"]

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as reply:
            return json.loads(reply.read() or b"null")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


EMULATOR = None


class HoldingProxy:
    """An HTTP proxy that reads the first request, keeps its
    Proxy-Authorization header and never answers. Connections that close
    without a request (the gateway's connection probe) are passed over."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.asked = threading.Event()
        self.request = b""
        self.held = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.asked.is_set():
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.held.append(conn)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                request += chunk
            if b"\r\n\r\n" in request:
                self.request = request
                self.asked.set()

    def authorization(self):
        for line in self.request.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "proxy-authorization":
                return value.strip()
        return None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.close()
        for conn in self.held:
            conn.close()


def process_memory(pid):
    """The readable memory of the stopped process `pid`: the bytes of the
    pages a core dump holds, and those of the pages marked "dd" in
    /proc/PID/smaps (MADV_DONTDUMP), which it leaves out."""
    dumped, left_out = [], []
    region = None
    regions = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+)(?: \S+ \S+ \S+ *(.*))?$", line)
            if m:
                region = [int(m.group(1), 16), int(m.group(2), 16), m.group(3), m.group(4) or "",
                          False]
                regions.append(region)
            elif line.startswith("VmFlags:"):
                region[4] = " dd" in " " + line[len("VmFlags:"):]
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for start, end, perms, name, dont_dump in regions:
            if not perms.startswith("r") or name in ("[vvar]", "[vsyscall]", "[vvar_vclock]"):
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except OSError:
                continue
            (left_out if dont_dump else dumped).append(data)
    return b"\0".join(dumped), b"\0".join(left_out)


def cache_file(path):
    """Makes every page of the file clean and resident."""
    with open(path, "rb") as f:
        os.fsync(f.fileno())
        while f.read(1 << 20):
            pass


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zucloud-cli-")
        self.files = os.path.join(self.dir, "set")
        os.mkdir(self.files)
        self.env = dict(os.environ, ZUCLOUD_LOG_DIR=os.path.join(self.dir, "log"),
                        ZUCLOUD_STATE_DIR=os.path.join(self.dir, "state"),
                        ZUCLOUD_WAIT_SCALE="0", CLI_PW="s3cr3t")
        EMULATOR.control("POST", "/_emu/reset", {})

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data):
        with open(os.path.join(self.files, name), "wb") as f:
            f.write(data)

    def config(self, text):
        path = os.path.join(self.dir, "zucloud.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def folder_config(self):
        return self.config("[GlobalParam]\nCloud URL = %s/webconsole\n" % EMULATOR.base)

    def blob_config(self, extra=""):
        return self.config("[GlobalParam]\nCloud URL = %s/webconsole\n"
                           "DRBackupUploadBlobSize = 1\nDRBackupUploadStreamCount = 2\n%s"
                           % (EMULATOR.base, extra))

    def run_cli(self, *args, stdin=None, timeout=120):
        return subprocess.run([CLI] + list(args), env=self.env, capture_output=True, text=True,
                              timeout=timeout, stdin=stdin)

    def base_args(self, service, config):
        return ["--service", service, "--config", config, "--user", "ann",
                "--password-env", "CLI_PW", "--vestrum-guid", "guid-cli", "--job-id", "3",
                "--backup-level", "1"]

    def assert_bad_input(self, result, text):
        self.assertEqual(result.returncode, 2, result.stderr)
        first = result.stderr.splitlines()[0]
        self.assertTrue(first.startswith("zucloud-upload: error: "), first)
        self.assertIn(text, first)

    def test_bad_inputs_give_one_line_and_exit_2(self):
        self.write("a.bin", b"x")
        config = self.folder_config()
        target = os.path.join(self.files, "a.bin")
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        self.env["EMPTY_PW"] = ""
        # Settings files other users may change: world-writable, another owner.
        shared = os.path.join(self.dir, "shared.conf")
        shutil.copy(config, shared)
        os.chmod(shared, 0o666)
        foreign = os.path.join(self.dir, "foreign.conf")
        shutil.copy(config, foreign)
        foreign_case = []
        if os.geteuid() == 0:
            os.chown(foreign, 4321, 4321)
            foreign_case = [(self.base_args("folder", foreign) + [target],
                             "settings file %s belongs to another user (uid 4321)" % foreign)]

        def with_password_file(path):
            args = self.base_args("folder", config)
            i = args.index("--password-env")
            args[i:i + 2] = ["--password-file", path]
            return args + [target]

        cases = [
            (["--service", "ftp", "--config", config, target], "unknown service 'ftp'"),
            (self.base_args("folder", config) + [os.path.join(self.files, "missing.bin")],
             "missing.bin"),
            (self.base_args("folder", os.path.join(self.dir, "nope.conf")) + [target],
             "cannot read settings file"),
            (["--service", "folder", "--config", config, "--user", "ann", "--password-env",
              "UNSET_PW", "--vestrum-guid", "g", target],
             "environment variable UNSET_PW named by --password-env is not set"),
            (["--service", "folder", "--config", config, "--user", "ann", "--password-env",
              "EMPTY_PW", "--vestrum-guid", "g", target],
             "environment variable EMPTY_PW named by --password-env is empty"),
            (self.base_args("folder", config) + [empty], "no regular files found to upload in "
             + empty),
            (self.base_args("folder", config) + ["--allow-partial", target],
             "--allow-partial applies to the blob service only"),
            (["--service", "folder", "--config", config, "--user", "ann", "--password",
              "hunter2", "--vestrum-guid", "g", target], "--password is not accepted"),
            (self.base_args("folder", config), "no files to upload"),
            (self.base_args("folder", config) + ["--job-id", "-1", target], "invalid number"),
            # A secret given the wrong way is never printed back.
            (self.base_args("folder", config) + ["--password=hunter2", target],
             "--password is not accepted"),
            (self.base_args("folder", config) + ["--pasword=hunter2", target],
             "unknown option --pasword=..."),
            (self.base_args("folder", config) + ["-phunter2", target], "unknown option -p..."),
            # Files that are not regular files: refused at once, never waited on.
            (with_password_file(fifo), "password file %s is a FIFO" % fifo),
            (with_password_file(self.files), "password file %s is a directory" % self.files),
            (self.base_args("folder", fifo) + [target], "settings file %s is a FIFO" % fifo),
            (self.base_args("folder", shared) + [target],
             "settings file %s may be changed by any user (mode 0666)" % shared),
            # A line break in a value would make lines of its own in the log.
            (self.base_args("folder", config) + ["--set-id", "a\nb", target],
             "the value of --set-id holds a line break"),
            (self.base_args("folder", config)[:4] + ["--user", "ann\rhunter2"]
             + self.base_args("folder", config)[6:] + [target],
             "the value of --user holds a line break"),
            (self.base_args("blob", config) + ["--tier=Warm", target],
             "invalid value for --tier: Warm (expected Hot, Cool, Cold or Archive)"),
            (self.base_args("folder", config) + ["--md5", target],
             "--md5, --verify and --tier apply to the blob service only"),
            (self.base_args("folder", config) + ["--verify", target],
             "--md5, --verify and --tier apply to the blob service only"),
            (self.base_args("folder", config) + ["--encrypt-key=k.json", target],
             "--encrypt-key applies to the blob service only"),
            (self.base_args("blob", config) + ["--encrypt-key", "k\nCloud URL = x", target],
             "the value of --encrypt-key holds a line break"),
            (self.base_args("folder", config) + ["--quiet=yes", target],
             "unknown option --quiet=..."),
            # A proxy value must not add lines to the run's settings file.
            (self.base_args("blob", config) + ["--proxy", "http://p:1\nCloud URL = x", target],
             "the value of --proxy holds a line break"),
            # The proxy's password never on the command line.
            (self.base_args("blob", config) + ["--proxy", "http://ann:hunter2@127.0.0.1:9", target],
             "credentials in --proxy are not accepted: other users can read command lines; give "
             "the proxy's user with --proxy-user and its password with --proxy-password-env"),
            (self.base_args("blob", config) + ["--proxy=ann:hunter2@127.0.0.1:9/x", target],
             "credentials in --proxy are not accepted"),
            (self.base_args("blob", config) + ["--proxy", "http://127.0.0.1:9",
                                               "--proxy-user", "ann", target],
             "--proxy-user needs --proxy-password-env or --proxy-password-file"),
            (self.base_args("blob", config) + ["--proxy-user", "ann", "--proxy-password-env",
                                               "CLI_PW", target], "--proxy-user needs --proxy"),
            (self.base_args("blob", config) + ["--proxy", "http://127.0.0.1:9",
                                               "--proxy-password-env", "CLI_PW", target],
             "--proxy-password-env and --proxy-password-file need --proxy-user"),
            (self.base_args("blob", config) + ["--proxy", "http://127.0.0.1:9", "--proxy-user",
                                               "ann", "--proxy-password-env", "CLI_PW",
                                               "--proxy-password-file", fifo, target],
             "give either --proxy-password-env or --proxy-password-file, not both"),
            (self.base_args("blob", config) + ["--proxy", "http://127.0.0.1:9", "--proxy-user",
                                               "ann", "--proxy-password-env", "UNSET_PW", target],
             "empty proxy password"),
            (self.base_args("blob", config) + ["--proxy", "http://127.0.0.1:9", "--proxy-user",
                                               "ann", "--proxy-password-file", fifo, target],
             "proxy password file %s is a FIFO" % fifo),
        ] + foreign_case
        for args, text in cases:
            with self.subTest(text=text):
                result = self.run_cli(*args, timeout=30)
                self.assert_bad_input(result, text)
                self.assertNotIn("hunter2", result.stdout + result.stderr)

    def test_two_files_stored_under_one_name_are_refused_before_any_request(self):
        d1, d2 = os.path.join(self.dir, "d1"), os.path.join(self.dir, "d2")
        for d, size in ((d1, 5000), (d2, 7000)):
            os.mkdir(d)
            with open(os.path.join(d, "same.bin"), "wb") as f:
                f.write(os.urandom(size))
        with open(os.path.join(d2, "Same.bin"), "wb") as f:
            f.write(b"other")
        one, two = os.path.join(d1, "same.bin"), os.path.join(d2, "same.bin")
        other = os.path.join(d2, "Same.bin")
        clash = "%s and %s would be stored under one name, " % (one, two)
        cases = [
            # (service, options, paths, refusal; None: both stored)
            ("blob", [], [one, two], clash + "the blob DRBackup/same.bin,"),
            ("blob", ["--remote-folder", "/a//b/"], [one, two], clash + "the blob a/b/same.bin,"),
            ("blob", [], [d1, d2], clash + "the blob DRBackup/same.bin,"),
            ("blob", [], [d1, one], "%s and %s would be stored" % (one, one)),
            ("folder", [], [one, two], clash + "the file same.bin of the DR backup folder,"),
            ("folder", ["--remote-folder", "Nightly"], [d1, d2],
             clash + "the file same.bin of the folder Nightly,"),
            # Names differ in letter case: two blobs.
            ("blob", [], [one, other], None),
            ("folder", [], [one, other], None),
        ]
        for service, options, paths, refusal in cases:
            with self.subTest(service=service, options=options, paths=paths):
                EMULATOR.control("POST", "/_emu/reset", {})
                config = self.blob_config() if service == "blob" else self.folder_config()
                result = self.run_cli(*(self.base_args(service, config) + options + paths))
                requests = EMULATOR.control("GET", "/_emu/journal")
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertIn("All 2 file(s) stored.", result.stdout)
                    self.assertNotEqual(requests, [])
                    continue
                self.assert_bad_input(result, refusal)
                self.assertEqual(requests, [])

    def test_help_explains_every_option_with_an_example_per_service(self):
        result = self.run_cli("--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        explained = {}
        for line in result.stdout.splitlines():
            m = re.match(r"^  (?:(-\w), )?(--[a-z0-9-]+)(?: [\w|]+)?  +(\S.*)$", line)
            if m:
                for name in filter(None, m.group(1, 2)):
                    explained[name] = m.group(3)
        with open(os.path.join(SOURCE, "tools", "upload_options.cpp")) as f:
            # Options in the parser's tables ({"--name", ...}) and those it
            # compares by hand (arg == "--name").
            accepted = set(re.findall(r'(?:arg == |\{)"(-{1,2}[a-z0-9-]+)"', f.read())) - {
                "--password"}
        self.assertGreater(len(accepted), 15)
        self.assertEqual(set(explained), accepted)
        for service in ("folder", "blob"):
            self.assertRegex(result.stdout, r"\n  zucloud-upload --service %s " % service)
        with open(os.path.join(SOURCE, "docs", "zucloud-upload.1")) as f:
            manual = f.read()
        # Each option has its own entry (.TP, then the option in bold).
        for name in accepted:
            with self.subTest(manual=name):
                escaped = re.escape(name.replace("-", "\\-"))
                self.assertRegex(manual, r"\n\.TP\n\.B[IR]? [^\n]*%s(?![\w\\])" % escaped)

    def test_version_is_the_project_version(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"project\(zucloud VERSION ([0-9.]+)", f.read()).group(1)
        result = self.run_cli("--version")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "zucloud-upload (zucloud) %s\n" % version)

    def test_password_file_is_read_and_a_readable_one_warned_about(self):
        self.write("one.bin", b"1")
        pw = os.path.join(self.dir, "pw")
        with open(pw, "w") as f:
            f.write("s3cr3t\r\n")
        args = self.base_args("folder", self.folder_config())
        i = args.index("--password-env")
        args[i:i + 2] = ["--password-file", pw]
        for mode, warned in ((0o600, False), (0o640, True), (0o604, True)):
            with self.subTest(mode=oct(mode)):
                os.chmod(pw, mode)
                result = self.run_cli(*(args + [self.files]))
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                warning = "zucloud-upload: warning: password file %s can be read by other users" % pw
                self.assertEqual(warning in result.stderr, warned, result.stderr)

    def test_folder_upload_stores_every_file_and_prints_a_summary(self):
        sizes = {"empty.dat": 0, "small.txt": 17, "big.bak": 9 * 1024 * 1024 + 3}
        for name, size in sizes.items():
            self.write(name, os.urandom(size))
        result = self.run_cli(*(self.base_args("folder", self.folder_config())
                                + ["--remote-folder", "Nightly", self.files]))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("All 3 file(s) stored.", result.stdout)
        for name in sizes:
            self.assertRegex(result.stdout, r"\n%s +\S+ \S+ +stored" % name.replace(".", r"\."))
        stored = {f["name"]: f for f in EMULATOR.control("GET", "/_emu/files")}
        self.assertEqual(set(stored), set(sizes))
        for name, size in sizes.items():
            self.assertEqual(stored[name]["size"], size)
            self.assertTrue(stored[name]["parentPath"].endswith("\\Nightly"))

    def test_control_characters_in_names_are_printed_escaped(self):
        # A name that would clear the operator's screen is shown, in the
        # progress and summary lines, as text.
        self.write("evil\x1b[2Jname\x9b.bin", b"abc")
        result = self.run_cli(*(self.base_args("folder", self.folder_config()) + [self.files]))
        self.assertNotIn("\x1b", result.stdout + result.stderr)
        self.assertGreaterEqual(result.stdout.count("evil\\x1b[2Jname\\xc2\\x9b.bin"), 2,
                                result.stdout)

    def test_blob_upload_reports_completion(self):
        self.write("a.bin", os.urandom(1024 * 1024 + 1))
        self.write("b.bin", b"")
        result = self.run_cli(*(self.base_args("blob", self.blob_config()) + [self.files]))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Completion confirmed by the cloud.", result.stdout)
        self.assertRegex(result.stdout, r"\na\.bin +\S+ \S+ +stored +\S+ +[0-9.]+ \S+/s\n")
        done = [c for c in EMULATOR.control("GET", "/_emu/completions") if c.get("mode") == "api"]
        self.assertEqual([f["name"] for f in done[-1]["files"]], ["a.bin", "b.bin"])

    def test_md5_and_tier_reach_the_stored_blob_and_leave_no_file_behind(self):
        data = os.urandom(2 * 1024 * 1024 + 5)
        self.write("sum.bin", data)
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        self.env["TMPDIR"] = tmp
        for tier_args, tier in ((["--tier=cOLD"], "Cold"), (["--tier", "cool", "--verify"], "Cool")):
            with self.subTest(tier=tier_args):
                heads = len(self.blob_property_reads())
                result = self.run_cli(*(self.base_args("blob", self.blob_config())
                                        + ["--md5"] + tier_args + [self.files]))
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                blob = EMULATOR.control("GET", "/_emu/blob?container=guid-cli&name=DRBackup/sum.bin")
                self.assertEqual(blob["sha256"], hashlib.sha256(data).hexdigest())
                self.assertEqual(blob["content_md5"],
                                 base64.b64encode(hashlib.md5(data).digest()).decode())
                self.assertEqual(blob["access_tier"], tier)
                # --verify reads the blob's properties back once, and they match.
                reads = self.blob_property_reads()[heads:]
                self.assertEqual([e["status"] for e in reads],
                                 [200] if "--verify" in tier_args else [])
                # The run's private copy of the settings is gone.
                self.assertEqual(os.listdir(tmp), [])

    def test_encrypt_key_stores_sealed_blobs_and_a_bad_key_stores_nothing(self):
        data = os.urandom(4 * 1024 * 1024 + 3)
        self.write("secret.bin", data)
        key = os.path.join(self.dir, "kek.json")
        with open(key, "w") as f:
            f.write('{"kid": "cli-kek", "key": "%s"}' % ("ab" * 32))
        os.chmod(key, 0o600)
        result = self.run_cli(*(self.base_args("blob", self.blob_config())
                                + ["--encrypt-key=" + key, self.files]))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        blob = EMULATOR.control("GET", "/_emu/blob?container=guid-cli&name=DRBackup/secret.bin")
        # Two regions, each 28 bytes longer (nonce and tag); the completion
        # reports that stored length.
        self.assertEqual(blob["size"], len(data) + 2 * 28)
        self.assertNotEqual(blob["sha256"], hashlib.sha256(data).hexdigest())
        done = [c for c in EMULATOR.control("GET", "/_emu/completions") if c.get("mode") == "api"]
        self.assertEqual(done[-1]["files"][0]["size"], len(data) + 2 * 28)
        EMULATOR.control("POST", "/_emu/reset", {})
        os.chmod(key, 0o644)
        refused = self.run_cli(*(self.base_args("blob", self.blob_config())
                                 + ["--encrypt-key", key, self.files]))
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("DRBackupEncryptionKeyFile cannot be used", refused.stdout + refused.stderr)
        self.assertEqual(EMULATOR.control("GET", "/_emu/proxy/journal"), [])

    def test_pages_read_for_upload_leave_the_page_cache_unless_kept(self):
        probe = os.path.join(self.dir, "probe")
        with open(probe, "wb") as f:
            f.write(os.urandom(1 << 20))
        cache_file(probe)
        with open(probe, "rb") as f:
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        if resident_pages(probe)[0] != 0:
            self.skipTest("this file system keeps its files' pages")
        path = os.path.join(self.files, "cached.bak")
        for service, keep in (("blob", False), ("blob", True), ("folder", False)):
            with self.subTest(service=service, keep=keep):
                self.write("cached.bak", os.urandom(3 * 1024 * 1024 + 5))
                cache_file(path)
                pages = resident_pages(path)[1]
                self.assertEqual(resident_pages(path)[0], pages)
                config = self.blob_config() if service == "blob" else self.folder_config()
                result = self.run_cli(*(self.base_args(service, config)
                                        + (["--keep-page-cache"] if keep else []) + [self.files]))
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(resident_pages(path)[0], pages if keep else 0)

    def blob_property_reads(self):
        """The Get Blob Properties requests storage received so far."""
        return [e for e in EMULATOR.control("GET", "/_emu/proxy/journal?kind=storage_other")
                if e["method"] == "HEAD"]

    def test_failed_block_exits_1_and_points_at_the_log(self):
        self.write("doomed.bin", os.urandom(3000))
        EMULATOR.control("POST", "/_emu/fault",
                         {"kind": "put_block", "fault": "status", "status": 500, "count": 0})
        result = self.run_cli(*(self.base_args("blob", self.blob_config("DRBackupRetryCount = 1\n"))
                                + [self.files]))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        # A failed row has no rate; with no file stored no completion is sent.
        self.assertRegex(result.stdout, r"doomed\.bin +\S+ \S+ +FAILED +\S+ +-\n")
        self.assertIn("the completion was not reported", result.stderr)
        self.assertIn("ZUCloudService.log", result.stderr)
        self.assertEqual(EMULATOR.control("GET", "/_emu/completions"), [])

    def test_a_log_that_cannot_be_written_is_named_once_and_a_refused_password_sent_once(self):
        self.write("a.bin", b"abc")
        blocker = os.path.join(self.dir, "blocker")
        with open(blocker, "w") as f:
            f.write("x")
        log = os.path.join(blocker, "log", "ZUCloudService.log")
        self.env["ZUCLOUD_LOG_DIR"] = os.path.dirname(log)
        self.env["CLI_PW"] = "wrong-pass"
        config = self.blob_config()
        result = self.run_cli(*(self.base_args("blob", config) + [self.files]))
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        # The console the tool logs in to, and where its URL came from.
        self.assertIn("Web console: [%s/webconsole] from setting \"Cloud URL\" of " % EMULATOR.base,
                      result.stdout)
        told = [line for line in result.stderr.splitlines() if line.startswith("zucloud: ")]
        self.assertEqual(told, ["zucloud: cannot open the log file %s: Not a directory; "
                                "nothing will be logged" % log], result.stderr)
        self.assertIn("no log was written: %s cannot be written" % log, result.stderr)
        self.assertNotIn("see ", result.stderr)
        self.assertIn("refused the login of user [ann]: Invalid user name or password",
                      result.stderr)
        self.assertEqual(len(EMULATOR.control("GET", "/_emu/journal?kind=login")), 1)
        # The folder service's init has no message argument: the tool asks
        # it why, and says so.
        folder = self.run_cli(*(self.base_args("folder", self.folder_config()) + [self.files]))
        self.assertNotEqual(folder.returncode, 0, folder.stdout + folder.stderr)
        self.assertIn("the folder service could not log in or set up the DR backup folder: "
                      "Error: The web console refused the login of user [ann]: Invalid user "
                      "name or password", folder.stderr)
        self.assertEqual(len(EMULATOR.control("GET", "/_emu/journal?kind=login")), 2)

    def test_proxy_options_carry_every_request_unless_bypassed(self):
        self.write("p.bin", os.urandom(2000))
        config = self.blob_config("DRBackupRetryCount = 1\n")
        self.env["PROXY_PW"] = "hunter2"
        dead = ["--proxy", "http://127.0.0.1:9", "--proxy-user", "ann",
                "--proxy-password-env", "PROXY_PW"]
        failed = self.run_cli(*(self.base_args("blob", config) + dead + [self.files]))
        self.assertNotEqual(failed.returncode, 0, failed.stdout + failed.stderr)
        self.assertNotIn("hunter2", failed.stdout + failed.stderr)
        bypassed = self.run_cli(*(self.base_args("blob", config) + dead
                                  + ["--proxy-bypass", "*", self.files]))
        self.assertEqual(bypassed.returncode, 0, bypassed.stdout + bypassed.stderr)

    def test_proxy_password_is_in_no_command_line_and_a_killed_run_leaves_no_settings_copy(self):
        # A proxy that takes the first request and never answers it holds
        # the run where it can be looked at, then killed.
        self.write("p.bin", os.urandom(2000))
        password = "pr0xy-s3cret:@/%"
        self.env["PROXY_PW"] = password
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        args = self.base_args("blob", self.blob_config()) + [
            "--proxy", None, "--proxy-user", "proxy user", "--proxy-password-env", "PROXY_PW",
            self.files]
        expected = "Basic " + base64.b64encode(("proxy user:" + password).encode()).decode()
        # TMPDIR and where the unnamed copy shows: a file system with
        # unnamed files (O_TMPFILE), and /proc, which has none (a memfd).
        for tmpdir, copy_prefix in ((tmp, tmp + "/#"), ("/proc", "/memfd:")):
            with self.subTest(tmpdir=tmpdir), HoldingProxy() as proxy:
                args[args.index("--proxy") + 1] = "http://127.0.0.1:%d" % proxy.port
                run = subprocess.Popen([CLI] + args, env=dict(self.env, TMPDIR=tmpdir),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(proxy.asked.wait(60), "no request reached the proxy")
                    self.assertEqual(proxy.authorization(), expected)
                    with open("/proc/%d/cmdline" % run.pid, "rb") as f:
                        cmdline = f.read()
                    self.assertIn(b"--proxy-user", cmdline)
                    self.assertNotIn(password.encode(), cmdline)
                    self.assertNotIn(b"pr0xy", cmdline)
                    # The copy is open, and unnamed.
                    fd_dir = "/proc/%d/fd" % run.pid
                    links = [os.readlink(os.path.join(fd_dir, n)) for n in os.listdir(fd_dir)]
                    copies = [l for l in links if l.startswith(copy_prefix)]
                    self.assertEqual(len(copies), 1, links)
                    self.assertTrue(copies[0].endswith(" (deleted)"), copies)
                    self.assertEqual(os.listdir(tmp), [])
                finally:
                    run.send_signal(signal.SIGKILL)
                    run.wait(timeout=30)
                self.assertEqual(run.returncode, -signal.SIGKILL)
                self.assertEqual(os.listdir(tmp), [])
        missing = os.path.join(self.dir, "missing")
        refused = subprocess.run([CLI] + self.base_args("blob", self.blob_config())
                                 + ["--md5", self.files], env=dict(self.env, TMPDIR=missing),
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("zucloud-upload: error: cannot make the run's private settings copy in %s: "
                      "No such file or directory\n" % missing, refused.stderr)
        self.assertEqual(EMULATOR.control("GET", "/_emu/journal"), [])

    def test_a_core_of_an_encrypted_upload_holds_no_form_of_the_key(self):
        # The run is held with a Put Block in flight: the key file has been
        # read, the key-encryption key, the content key and the journal's
        # seal key are in use. Its memory, a gcore of it (when gdb is
        # installed) and the core of a SIGABRT (when the kernel writes
        # cores to files) must hold the key in no form but in pages a core
        # leaves out.
        raw = os.urandom(32)
        forms = {"raw": raw, "hex": raw.hex().encode(), "HEX": raw.hex().upper().encode(),
                 "Base64": base64.b64encode(raw)}
        self.write("held.bin", os.urandom(3 * 1024 * 1024))
        key = os.path.join(self.dir, "kek.json")
        for written in ("hex", "Base64"):
            with self.subTest(key_text=written):
                EMULATOR.control("POST", "/_emu/reset", {})
                with open(key, "w") as f:
                    f.write('{"kid": "core-kek", "key": "%s"}' % forms[written].decode())
                os.chmod(key, 0o600)
                EMULATOR.control("POST", "/_emu/fault", {"kind": "put_block", "fault": "delay",
                                                         "seconds": 30, "count": 1})
                cores = tempfile.mkdtemp(dir=self.dir)
                run = subprocess.Popen(
                    [CLI] + self.base_args("blob", self.blob_config())
                    + ["--encrypt-key", key, self.files], env=self.env, cwd=cores,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    preexec_fn=lambda: resource.setrlimit(
                        resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY)))
                try:
                    self.wait_for_put_block_in_flight()
                    left_out, dumps = self.dumps_of(run, cores)
                finally:
                    if run.poll() is None:
                        run.kill()
                    run.wait(timeout=30)
                # The key is where the search looks, in the pages left out.
                self.assertIn(raw, left_out)
                for name, data in dumps.items():
                    for form, text in forms.items():
                        self.assertNotIn(text, data, "%s holds the key (%s)" % (name, form))

    def wait_for_put_block_in_flight(self):
        # Counted since the last reset: a request of an earlier run that
        # storage still holds is in flight but not counted.
        deadline = time.monotonic() + 60
        while EMULATOR.control("GET", "/_emu/proxy/stats")["put_block"] == 0:
            self.assertLess(time.monotonic(), deadline, "no Put Block in flight")
            time.sleep(0.1)

    def dumps_of(self, run, cores):
        """The pages of the held run marked "dd" (left out of a core), and
        what a core of it holds: its other readable pages, a gcore of it and
        its SIGABRT core (these two where the machine makes them)."""
        dumps = {}
        os.kill(run.pid, signal.SIGSTOP)
        dumped, left_out = process_memory(run.pid)
        os.kill(run.pid, signal.SIGCONT)
        dumps["memory outside the pages marked dd"] = dumped
        if shutil.which("gcore"):
            out = os.path.join(cores, "gcore")
            subprocess.run(["gcore", "-o", out, str(run.pid)], capture_output=True, timeout=120)
            made = [n for n in os.listdir(cores) if n.startswith("gcore")]
            if made:
                with open(os.path.join(cores, made[0]), "rb") as f:
                    dumps["gcore"] = f.read()
                os.remove(os.path.join(cores, made[0]))
        os.kill(run.pid, signal.SIGABRT)
        run.wait(timeout=60)
        with open("/proc/sys/kernel/core_pattern") as f:
            piped = f.read().startswith("|")
        for name in os.listdir(cores):
            if name.startswith("core"):
                with open(os.path.join(cores, name), "rb") as f:
                    dumps["SIGABRT core"] = f.read()
        if not piped and "SIGABRT core" not in dumps:
            print("note: no core file from SIGABRT (core_pattern or limits)", file=sys.stderr)
        return left_out, dumps

    def test_a_second_run_resumes_an_interrupted_blob_upload(self):
        # Blocks 1 and 2 of six are stored, then every Put Block is refused:
        # the second process finds them in the journal and the service.
        data = os.urandom(5 * 1024 * 1024 + 17)
        self.write("big.bin", data)
        config = self.blob_config("DRBackupRetryCount = 1\n")
        EMULATOR.control("POST", "/_emu/fault",
                         {"kind": "put_block", "fault": "delay", "seconds": 0, "count": 2})
        EMULATOR.control("POST", "/_emu/fault",
                         {"kind": "put_block", "fault": "status", "status": 500, "count": 0})
        first = self.run_cli(*(self.base_args("blob", config) + [self.files]))
        self.assertEqual(first.returncode, 1, first.stdout + first.stderr)
        EMULATOR.control("POST", "/_emu/reset", {})
        EMULATOR.control("POST", "/_emu/fault",
                         {"kind": "put_block", "fault": "delay", "seconds": 0.5, "count": 0})
        second = self.run_cli(*(self.base_args("blob", config) + [self.files]))
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("big.bin resumed at 2.0 MiB of 5.0 MiB", second.stdout)
        # The rate counts the 3 MiB this run sent, not the 2 MiB found stored.
        row = re.search(r"\nbig\.bin +\S+ \S+ +stored +([0-9.]+)s +([0-9.]+) (\S+)/s\n",
                        second.stdout)
        self.assertIsNotNone(row, second.stdout)
        units = {"B": 1, "KiB": 1024, "MiB": 1024 ** 2}
        sent = float(row.group(1)) * float(row.group(2)) * units[row.group(3)]
        self.assertAlmostEqual(sent / (3 * 1024 * 1024), 1.0, delta=0.2)
        stats = EMULATOR.control("GET", "/_emu/proxy/stats")
        self.assertEqual((stats["get_block_list"], stats["put_block"], stats["put_block_list"]),
                         (1, 4, 1), stats)
        blob = EMULATOR.control("GET", "/_emu/blob?container=guid-cli&name=DRBackup/big.bin")
        self.assertEqual(blob["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(len(blob["block_list"]), 6)

    def blob_upload_under_way(self, timeout=30):
        """Waits until a blob upload holds its journal's lock and storage a
        Put Block in flight."""
        state = os.path.join(self.dir, "state")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            locks = [n for n in os.listdir(state) if n.endswith(".lock")] \
                if os.path.isdir(state) else []
            if locks and EMULATOR.control("GET", "/_emu/proxy/stats")["in_flight_put_block"] > 0:
                return
            time.sleep(0.05)
        self.fail("no upload got under way")

    def test_completion_is_reported_only_for_a_whole_set_unless_partial_is_allowed(self):
        self.write("a.bin", os.urandom(3000))
        self.write("b.bin", os.urandom(3000))
        config = self.blob_config("DRBackupRetryCount = 1\n")
        for partial in (False, True):
            with self.subTest(allow_partial=partial):
                EMULATOR.control("POST", "/_emu/reset", {})
                # a.bin's one block is stored, every later one refused: b.bin fails.
                EMULATOR.control("POST", "/_emu/fault",
                                 {"kind": "put_block", "fault": "delay", "seconds": 0, "count": 1})
                EMULATOR.control("POST", "/_emu/fault",
                                 {"kind": "put_block", "fault": "status", "status": 500,
                                  "count": 0})
                result = self.run_cli(*(self.base_args("blob", config)
                                        + (["--allow-partial"] if partial else []) + [self.files]))
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertRegex(result.stdout, r"\nb\.bin +\S+ \S+ +FAILED")
                done = [[f["name"] for f in c["files"]]
                        for c in EMULATOR.control("GET", "/_emu/completions")]
                if partial:
                    self.assertEqual(done, [["a.bin"]])
                    self.assertIn("The cloud was told the backup is complete with 1 of the 2 "
                                  "file(s) (--allow-partial); not in it: b.bin.", result.stdout)
                else:
                    self.assertEqual(done, [])
                    self.assertNotIn("Completion confirmed", result.stdout)
                    self.assertIn("1 of 2 file(s) not stored; the completion was not reported",
                                  result.stderr)

    def test_a_stop_signal_ends_the_run_after_the_file_under_way(self):
        for name in ("a.bin", "b.bin", "c.bin"):
            self.write(name, os.urandom(5000))
        # (signals sent, exit status, a.bin's result, at once)
        cases = [
            ([signal.SIGINT], 130, "stored", False),
            ([signal.SIGTERM], 143, "stored", False),
            ([signal.SIGINT, signal.SIGINT], 130, "stopped", True),
        ]
        for signals, status, first, at_once in cases:
            with self.subTest(signals=signals):
                EMULATOR.control("POST", "/_emu/reset", {})
                EMULATOR.control("POST", "/_emu/fault",
                                 {"kind": "put_block", "fault": "delay", "seconds": 4,
                                  "count": 1})
                run = subprocess.Popen([CLI] + self.base_args("blob", self.blob_config())
                                       + [self.files], env=self.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
                self.blob_upload_under_way()
                for number in signals:
                    run.send_signal(number)
                    time.sleep(0.5)
                sent = time.monotonic()
                out, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, status, out + err)
                # The second signal does not wait for the file under way.
                self.assertEqual(time.monotonic() - sent < 2.5, at_once, out + err)
                name = "SIGINT" if signals[0] == signal.SIGINT else "SIGTERM"
                self.assertIn("%s received: no further file is started; a.bin is finished "
                              "first" % name, err)
                self.assertRegex(out, r"\na\.bin +\S+ \S+ +%s " % first)
                for other in ("b.bin", "c.bin"):
                    self.assertRegex(out, r"\n%s +\S+ \S+ +not sent " % re.escape(other))
                self.assertIn("zucloud-upload: stopped by %s: %d of 3 file(s) stored; the "
                              "completion was not reported; a re-run of the same command sends "
                              "every file again" % (name, 0 if at_once else 1), err)
                self.assertEqual(EMULATOR.control("GET", "/_emu/completions"), [])
                # The Put Block held at the proxy ends on its own time; waited
                # for here, so that it lands in no later test's journal.
                deadline = time.monotonic() + 15
                while time.monotonic() < deadline and not any(
                        e.get("fault") == "delay"
                        for e in EMULATOR.control("GET", "/_emu/proxy/journal")):
                    time.sleep(0.1)

    def test_two_runs_on_one_state_folder_leave_the_file_to_the_first(self):
        data = os.urandom(2 * 1024 * 1024 + 9)
        self.write("big.bin", data)
        config = self.blob_config()
        EMULATOR.control("POST", "/_emu/fault",
                         {"kind": "put_block", "fault": "delay", "seconds": 3, "count": 1})
        args = [CLI] + self.base_args("blob", config) + [self.files]
        first = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.blob_upload_under_way()
        started = time.monotonic()
        second = self.run_cli(*args[1:])
        self.assertLess(time.monotonic() - started, 20, "the second run does not wait")
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertIn("another upload (pid %d) holds the journal of big.bin" % first.pid,
                      second.stdout)
        self.assertIn("the completion was not reported", second.stderr)
        out, err = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0, out + err)
        blob = EMULATOR.control("GET", "/_emu/blob?container=guid-cli&name=DRBackup/big.bin")
        self.assertEqual(blob["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(len(EMULATOR.control("GET", "/_emu/completions")), 1)
        self.assertEqual(os.listdir(os.path.join(self.dir, "state")), [], "no lock file is left")

    def test_skipped_entries_are_named_and_quiet_prints_no_file_line(self):
        self.write("a.bin", b"abc")
        os.mkdir(os.path.join(self.files, "sub"))
        os.mkfifo(os.path.join(self.files, "pipe"))
        os.symlink(os.path.join(self.dir, "gone"), os.path.join(self.files, "dangling"))
        for quiet in (False, True):
            with self.subTest(quiet=quiet):
                result = self.run_cli(*(self.base_args("folder", self.folder_config())
                                        + (["--quiet"] if quiet else []) + [self.files]))
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("All 1 file(s) stored.", result.stdout)
                base = self.files + "/"
                for line in ("skipped %ssub: a directory (only the regular files directly "
                             "inside a folder are uploaded)" % base,
                             "skipped %spipe: a FIFO, not a regular file" % base,
                             "skipped %sdangling: cannot be read: No such file or directory"
                             % base):
                    self.assertIn("zucloud-upload: warning: " + line + "\n", result.stderr)
                self.assertNotIn("skipped %sa.bin" % base, result.stderr)
                self.assertRegex(result.stdout, r"\na\.bin +\S+ \S+ +stored")
                self.assertEqual(bool(re.search(r"(?m)^  a\.bin ", result.stdout)), not quiet,
                                 result.stdout)

    def test_a_password_for_plain_http_is_warned_about(self):
        self.write("a.bin", b"abc")
        # (Cloud URL, the reason named; None: no warning)
        cases = [
            (EMULATOR.base + "/webconsole", "(it is http)"),
            (EMULATOR.base.replace("http://", "") + "/webconsole",
             "(it names no scheme, so http is used)"),
            ("https://127.0.0.1:9/webconsole", None),
        ]
        for url, reason in cases:
            with self.subTest(url=url):
                config = self.config("[GlobalParam]\nCloud URL = %s\n" % url)
                result = self.run_cli(*(self.base_args("folder", config) + [self.files]))
                warning = ("zucloud-upload: WARNING: the password of ann will be sent over plain "
                           "http, readable by anyone on the network path: \"Cloud URL = %s\" in "
                           "%s " % (url, config))
                if reason is None:
                    self.assertNotIn("plain http", result.stderr)
                else:
                    self.assertIn(warning + reason, result.stderr)
                    self.assertNotIn("s3cr3t", result.stdout + result.stderr)

    def test_a_run_without_resume_says_why(self):
        self.write("a.bin", b"abc")
        not_a_folder = os.path.join(self.dir, "state-file")
        with open(not_a_folder, "w") as f:
            f.write("x")
        # (state folder, setting, the warning; None: resume is on)
        cases = [
            (os.path.join(self.dir, "state"), "", None),
            (os.path.join(self.dir, "new", "state"), "", None),
            (not_a_folder, "", "resume is off for this run: the state folder %s cannot be used "
             "(it is not a directory)" % not_a_folder),
            (os.path.join(self.dir, "state"), "bEnableZUCloudDRBackupResume = FALSE\n",
             "resume is off (\"bEnableZUCloudDRBackupResume = FALSE\" in "),
            (os.path.join(self.dir, "state"), "bEnableZUCloudDRBackupResume = True\n", None),
        ]
        for state, setting, warning in cases:
            with self.subTest(state=state, setting=setting):
                env = dict(self.env, ZUCLOUD_STATE_DIR=state)
                result = subprocess.run([CLI] + self.base_args("blob", self.blob_config(setting))
                                        + [self.files], env=env, capture_output=True, text=True,
                                        timeout=120)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                if warning is None:
                    self.assertNotIn("resume is off", result.stderr)
                else:
                    self.assertIn("zucloud-upload: warning: " + warning, result.stderr)

    def test_wide_and_accented_names_keep_the_summary_columns(self):
        names = ["plain.bin", "donne\u0301es-\u00e9t\u00e9.bin", "\u65e5\u672c\u8a9e.bin",
                 "\u65e5" * 20 + ".bin"]
        for name in names:
            self.write(name, b"x" * 10)
        result = self.run_cli(*(self.base_args("folder", self.folder_config()) + [self.files]))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        def columns(text):
            return sum(0 if unicodedata.combining(c) else
                       2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)

        summary = result.stdout[result.stdout.index("\nFILE "):].splitlines()[1:]
        rows = [line for line in summary if " stored " in line]
        self.assertEqual(len(rows), len(names), result.stdout)
        header = summary[0]
        for row in rows:
            self.assertEqual(columns(row), columns(header), row)
            # The size column starts where the header's does.
            self.assertEqual(columns(row[:row.index(" 10 B ")]), header.index(" SIZE"))

    def test_progress_in_a_pipe_is_plain_lines(self):
        self.write("p.bin", os.urandom(5 * 1024 * 1024))
        result = self.run_cli(*(self.base_args("folder", self.folder_config()) + [self.files]))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("\r", result.stdout)
        self.assertNotIn("\033[", result.stdout)
        progress = [l for l in result.stdout.splitlines() if l.startswith("  p.bin")]
        self.assertTrue(progress and "100%" in progress[-1], result.stdout)

    @unittest.skipUnless(shutil.which("script"), "script(1) not installed")
    def test_progress_on_a_terminal_is_redrawn_and_ends_at_100_percent(self):
        self.write("t.bin", os.urandom(6 * 1024 * 1024))
        args = self.base_args("folder", self.folder_config()) + [self.files]
        command = " ".join("'%s'" % a for a in [CLI] + args)
        result = subprocess.run(["script", "-qec", command, "/dev/null"], env=self.env,
                                capture_output=True, timeout=120)
        out = result.stdout.decode("utf-8", "replace")  # keep carriage returns as sent
        self.assertEqual(result.returncode, 0, out)
        self.assertIn("\r\033[K", out, "the line is redrawn in place")
        redraws = [seg for seg in out.split("\r\033[K") if "t.bin" in seg]
        final = redraws[-1].splitlines()[0]
        self.assertIn("100%", final)

    def test_readme_shows_each_example_program_verbatim(self):
        examples = os.path.join(SOURCE, "docs", "examples")
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        names = sorted(n for n in os.listdir(examples) if n.endswith(".cpp"))
        self.assertEqual(names, ["blob_upload.cpp", "folder_upload.cpp"])
        for name in names:
            with open(os.path.join(examples, name)) as f:
                code = f.read()
            self.assertIn("```cpp\n" + code + "```\n", readme, name)
        self.assertEqual(readme.count("```cpp\n"), len(names), "a README program without a file")

    def test_example_programs_upload_through_both_services(self):
        self.assertEqual(sorted(EXAMPLES), ["blob_upload", "folder_upload"])
        data = os.urandom(5 * 1024 * 1024 + 11)  # two chunks, six 1 MiB blocks
        self.write("host.bin", data)
        digest = hashlib.sha256(data).hexdigest()
        env = dict(self.env, ZU_PASSWORD="s3cr3t")
        args = ["ann", "guid-host", self.files + "/", "host.bin"]

        env["ZUCLOUD_CONFIG"] = self.folder_config()
        run = subprocess.run([EXAMPLES["folder_upload"]] + args, env=env, capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        stored = [f for f in EMULATOR.control("GET", "/_emu/files") if f["name"] == "host.bin"]
        self.assertEqual([(f["size"], f["sha256"]) for f in stored], [(len(data), digest)])
        self.assertIn("stored host.bin as " + stored[0]["fileGUID"], run.stdout)

        env["ZUCLOUD_CONFIG"] = self.blob_config()
        run = subprocess.run([EXAMPLES["blob_upload"]] + args, env=env, capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        done = EMULATOR.control("GET", "/_emu/completions")
        self.assertEqual([[(f["name"], f["size"]) for f in c["files"]] for c in done],
                         [[("host.bin", len(data))]])
        url = done[0]["files"][0]["url"]
        container = url.split("/devstoreaccount1/")[1].split("/")[0]
        blob = EMULATOR.control("GET", "/_emu/blob?container=%s&name=DRBackup/host.bin" % container)
        self.assertEqual((blob["size"], blob["sha256"]), (len(data), digest))

        run = subprocess.run([EXAMPLES["blob_upload"], "ann"], env=env, capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(run.returncode, 2, "a wrong call is refused before any request")


def main():
    global CLI, SOURCE, EMULATOR, EXAMPLES
    CLI, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    EXAMPLES = {os.path.basename(p).replace("example_", ""): os.path.abspath(p)
                for p in sys.argv[3:]}
    EMULATOR = Emulator()
    try:
        program = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
        result = program.result
    finally:
        EMULATOR.stop()
    run = result.testsRun
    # A test with failing subtests appears once per subtest: count tests.
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    print("%d passed, %d failed" % (run - failed - len(result.skipped), failed))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
