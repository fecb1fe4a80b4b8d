#!/usr/bin/env python3
"""Runs the commands the README shows, as a user would in one shell, and compares what they
print with what it shows; then makes each error of its table of errors happen.

Blocks:
- ```console: a session. Lines starting with "$ " are commands (a trailing backslash continues
  one on the next line; a here-document's lines up to its end word belong to it); the lines after
  a command are what it prints, standard output and standard error together, as a terminal shows
  them. Trailing blanks and colours do not count, and "…" inside a line stands for any text. A
  line "… (N lines)" stands for exactly N lines; "… (the build's progress)" for the build
  engine's progress records (lines "#N …" and the further lines of a step's name that spans
  several). A line "…" that says neither is refused.
- ```sh: commands that must end with status 0 (their output is not compared).
- Others are shown, not run. A block after "<!-- readme-test: skip REASON -->" is not run
  either; the reason is printed. A block that bakes (darivarura-razurer, qkrctl or kr bake,
  scripts/bake -f) may not be skipped.

The commands run in one bash, in the README's order, in a scratch folder that stands for the
checkout (its examples/, with scripts/ and cmd/ linked to the source tree), with the built
programs first on PATH, HOME a scratch folder of its own and OZV_BUILD_DIR the build directory
(scripts/bake then builds nothing). The ozv configuration at HOME is the README's block marked
"readme-test: ozv-config" (its /home/alex is that HOME); the cluster it names is an API stand-in
(kube-standin) serving the release objects of the plug-in's tests.

Every row of the table under "When something fails" must be produced, by the scenarios of this
test: the text of its first cell (lines joined by <br>, "…" any text) is the whole red error
line the built executable prints on standard error (qkrctl's: its "Error: " line).

The bake needs root and the bake tools: without them the test says why and ends with status 77
(skipped).

  readme_test.py --readme README.md --bin build/bin --source .
"""

import argparse
import difflib
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
RED = "\x1b[31m\u2715 \x1b[0m"
QKRCTL_ERROR = "Error: "
MARK_CONFIG = "<!-- readme-test: ozv-config -->"
MARK_SKIP = re.compile(r"^<!-- readme-test: skip (.+) -->$")
# A bake of one's own configuration, through either program or the script.
BAKE_COMMAND = re.compile(r"\b(darivarura-razurer|kr|qkrctl)( [^|;&]*)? bake\b|scripts/bake -f\b")
COUNTED = re.compile(r"^… \((\d+) lines?\)$")
PROGRESS = "… (the build's progress)"
HEREDOC = re.compile(r"<<-?\s*(['\"]?)(\w+)\1")
SKIPPED = 77
# A command's time: a bake on two cores without SHA instructions hashes its 20 GiB disk for minutes.
COMMAND_TIMEOUT = 900
TOOLS = ["docker-registry", "unshare", "mount", "runc", "mke2fs", "e2fsck", "mkfs.erofs", "qemu-img", "jq",
         "sha256sum", "busybox", "flock"]


def fail(msg):
    sys.exit(f"readme_test: {msg}")


def blocks(lines):
    """(kind, first line number, body, skip reason) of every fenced block."""
    out, i = [], 0
    while i < len(lines):
        s = lines[i].strip()
        if s.startswith("```") and len(s) > 3:
            kind, start = s[3:], i + 1
            j = start
            while j < len(lines) and lines[j].strip() != "```":
                j += 1
            # The marker stands on the last non-empty line before the block.
            k = i - 1
            while k >= 0 and not lines[k].strip():
                k -= 1
            m = MARK_SKIP.match(lines[k].strip()) if k >= 0 else None
            out.append((kind, start + 1, lines[start:j], m.group(1) if m else None))
            i = j
        i += 1
    return out


def ozv_config(text):
    at = text.find(MARK_CONFIG)
    if at < 0:
        fail(f"the README has no {MARK_CONFIG} block")
    rest = text[at + len(MARK_CONFIG):].lstrip("\n")
    if not rest.startswith("```yaml\n"):
        fail("the ozv configuration mark is not followed by a yaml block")
    return rest[len("```yaml\n"):rest.index("\n```", len("```yaml"))] + "\n"


def command_at(body, n):
    """The command starting at body[n] (without its "$ "), and the index after it."""
    cmd = body[n]
    while cmd.endswith("\\") and n + 1 < len(body):
        n += 1
        cmd = cmd[:-1] + "\n" + body[n]
    here = HEREDOC.search(cmd)
    if here:
        while n + 1 < len(body):
            n += 1
            cmd += "\n" + body[n]
            if body[n] == here.group(2):
                break
    return cmd, n + 1


def sessions(start, body):
    """(line, command, expected lines) of a console block."""
    out, n = [], 0
    while n < len(body):
        if body[n].startswith("$ "):
            cmd, after = command_at([body[n][2:]] + body[n + 1:], 0)
            out.append([start + n, cmd, []])
            n += after
        elif out:
            line = body[n].rstrip()
            if line.startswith("…") and line.strip() == "…":
                fail(f"README.md:{start + n}: an elision says what it stands for: \"… (N lines)\" or \"{PROGRESS}\"")
            out[-1][2].append(line)
            n += 1
        else:
            fail(f"README.md:{start + n}: a console block starts with output, not a command")
    return out


def commands(start, body):
    """(line, command) of a sh block: its lines but blank ones and comments."""
    out, n = [], 0
    while n < len(body):
        if not body[n].strip() or body[n].lstrip().startswith("#"):
            n += 1
            continue
        cmd, after = command_at(body, n)
        out.append((start + n, cmd))
        n = after
    return out


def progress_run(lines):
    """Whether the lines are build progress: records "#N …", and the further lines of a step name
    whose single quotes are still open."""
    if not lines or not re.match(r"^#\d+ ", lines[0]):
        return False
    open_quote = False
    for line in lines:
        record = re.match(r"^#\d+ (.*)$", line)
        if open_quote or not record:
            if not open_quote:
                return False
            open_quote ^= line.replace("\\'", "").count("'") % 2 == 1
            continue
        rest = record.group(1)
        if re.match(r"^(DONE |CACHED$|ERROR: |\d+\.\d{3} )", rest):
            continue
        open_quote = rest.replace("\\'", "").count("'") % 2 == 1
    return not open_quote


def matches(expected, actual):
    """Whether the actual lines fit the expected ones, elisions and "…" in a line included."""

    def line_re(e):
        return re.compile("^" + ".*?".join(re.escape(p) for p in e.split("…")) + "$")

    pats = []
    for e in expected:
        counted = COUNTED.match(e)
        pats.append(("n", int(counted.group(1))) if counted else ("progress",) if e == PROGRESS else ("line", line_re(e)))
    memo = {}

    def fit(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(pats):
            r = j == len(actual)
        elif pats[i][0] == "n":
            r = j + pats[i][1] <= len(actual) and fit(i + 1, j + pats[i][1])
        elif pats[i][0] == "progress":
            r = any(progress_run(actual[j:k]) and fit(i + 1, k) for k in range(j + 1, len(actual) + 1))
        else:
            r = j < len(actual) and bool(pats[i][1].match(actual[j])) and fit(i + 1, j + 1)
        memo[(i, j)] = r
        return r

    sys.setrecursionlimit(max(10000, 4 * (len(actual) + len(pats))))
    return fit(0, 0)


class Shell:
    """One bash that runs the commands one after another, as a terminal does."""

    END = re.compile(rb"\x1e(\d+)\x1e\n")

    def __init__(self, cwd, env):
        self.p = subprocess.Popen(["bash", "--noprofile", "--norc"], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.buf = b""

    def run(self, cmd, timeout=COMMAND_TIMEOUT):
        """What the command printed, and its status (None when it did not end in time)."""
        self.p.stdin.write(("{\n" + cmd + "\n} </dev/null 2>&1\nprintf '\\036%d\\036\\n' $?\n").encode())
        self.p.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            m = self.END.search(self.buf)
            if m:
                out, self.buf = self.buf[:m.start()], self.buf[m.end():]
                return out.decode("utf-8", "replace"), int(m.group(1))
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                return self.buf.decode("utf-8", "replace") + f"(no end within {timeout} s)", None
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                return self.buf.decode("utf-8", "replace") + "(the shell ended)", None
            self.buf += chunk

    def close(self):
        try:
            os.killpg(self.p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait()


def lines_of(text):
    return [ANSI.sub("", l).rstrip() for l in text.rstrip("\n").split("\n")] if text.strip("\n") else []


def missing_for_the_bake():
    if os.geteuid() != 0:
        return "the bake needs root (its mount namespace)"
    absent = [t for t in TOOLS if shutil.which(t) is None and not os.path.exists("/usr/sbin/" + t)]
    return "the bake needs " + ", ".join(absent) if absent else ""


class Standin:
    """kube-standin serving the plug-in's test releases, with a kubeconfig for it."""

    def __init__(self, bin_dir, source, folder, extra=()):
        os.makedirs(folder, exist_ok=True)
        self.kubeconfig = os.path.join(folder, "kubeconfig")
        port = os.path.join(folder, "port")
        self.log = open(os.path.join(folder, "log"), "w")
        self.p = subprocess.Popen([os.path.join(bin_dir, "kube-standin"), "--token", "readme-token", "--load",
                                   os.path.join(source, "cmd/cli/ozv-plugin/kr/testdata/cluster"), "--kubeconfig",
                                   self.kubeconfig, "--port-file", port, *extra], stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 20
        while not (os.path.exists(port) and os.path.getsize(port) > 0):
            if self.p.poll() is not None or time.monotonic() > deadline:
                fail("kube-standin did not start:\n" + open(self.log.name).read())
            time.sleep(0.05)

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
        self.log.close()


def error_rows(text):
    """The texts of the first cells of the table under "When something fails"."""
    at = text.find("\n## When something fails")
    if at < 0:
        fail("the README has no section \"When something fails\"")
    section = text[at + 1:]
    end = section.find("\n## ", 1)
    rows = []
    for line in (section if end < 0 else section[:end]).split("\n"):
        cells = line.split(" | ")
        if not line.startswith("| `") or len(cells) < 2:
            continue
        spans = [s.strip() for s in cells[0][2:].split("<br>")]
        if not all(s.startswith("`") and s.endswith("`") for s in spans):
            fail(f"README.md: an error table row whose first cell is not code: {line}")
        rows.append("\n".join(s[1:-1] for s in spans))
    if not rows:
        fail("the table of errors is empty")
    return rows


def error_scenarios(work, bin_dir, standin, hanging, refused_port):
    """(row text, name, argv, environment additions, working folder, whether it needs the README's
    commands to have run) of every row's scenarios. work is the folder of the README's commands,
    standin the cluster of its releases, hanging a stand-in that takes a list and never answers,
    refused_port a port that refuses connections."""
    kr = os.path.join(bin_dir, "darivarura-razurer")
    qkrctl = os.path.join(bin_dir, "qkrctl")
    unsuffixed_row = ("…metadata name … is not specified in correct format: the standard OVA takes its release suffix "
                      "from the end of the name (a letter, letters or digits, a dot and digits, as in "
                      "ubuntu-2204-amd64-v1.36.0-rel.1)")
    folder = os.path.join(work, "errors")
    os.makedirs(folder)

    def write(name, text):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    kube = open(standin.kubeconfig).read()

    def context(name, kubeconfig_text=None, kube_context="standin", path=None):
        if path is None:
            path = write(name + ".kubeconfig", kubeconfig_text)
        return write(name + ".yaml", "contexts:\n  - name: mgmt\n    contextType: kubernetes\n    clusterOpts:\n"
                                     f"      path: {path}\n      context: {kube_context}\n"
                                     "currentContext:\n  kubernetes: mgmt\n")

    server = re.search(r'server: "?(https://[^"\s]+)', kube).group(1)
    name = "lumora-immutable-5-amd64-v1.36.0-rel.1"
    image = ("apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Image\nmetadata:\n"
             "  name: {name}\nspec:\n  osSpec:\n    name: lumora\n    version: {v}\n"
             "    image: 127.0.0.1:1/stub/lumora:5\n  kubernetesSpec:\n"
             "    image: 127.0.0.1:1/stub/kubernetes-distribution:v1.36.0_corvan.1\n"
             "  diskLayout:\n    usr:\n      mode: ReadOnly\n")
    good = write("image.yaml", image.format(name=name, v='"5"'))
    number = write("number.yaml", image.format(name=name, v="5"))
    unsuffixed = write("unsuffixed.yaml", image.format(name="my-node-image", v='"5"'))
    # The distribution image's tag says v1.36.0 (its registry does not answer, so the tag decides).
    mismatched = write("mismatched.yaml", image.format(name="lumora-immutable-5-amd64-v1.35.0-rel.1", v='"5"'))
    rhel = write("rhel.yaml", "metadata:\n  name: rhel-9-amd64-v1.36.0-rel.1\nspec:\n  osSpec:\n    name: rhel\n"
                              "    version: \"9\"\n    image: 127.0.0.1:1/stub/rhel:9\n  kubernetesSpec:\n"
                              "    image: 127.0.0.1:1/stub/kubernetes-distribution:v1.36.0_corvan.1\n")
    credentials = {"RH_USERNAME": "user", "RH_PASSWORD": "password"}
    debian = write("os-release", "ID=debian\n")

    def bake_in(name):
        """A working folder of its own for a bake (its cache is its own), and an engine state."""
        cwd = os.path.join(folder, name)
        os.makedirs(cwd)
        return cwd

    def state(cwd, rootless=True):
        env = {"XDG_DATA_HOME": os.path.join(cwd, "state")}
        if rootless:
            env.update(BAKER_FF_ROOTLESS_BUILDKIT="true", BAKER_FF_ROOTLESS_DISK="true")
        return env
    # A host that runs an engine daemon on the default socket is hidden from the daemon's row.
    hide_daemon = "[ ! -d /run/buildkit ] || mount -t tmpfs tmpfs /run/buildkit; "
    host = ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'{hide_daemon}mount --bind "$1" /etc/os-release && shift && exec "$@"', "sh", debian]
    # The README's bake left its artefacts folder: the same image into it again.
    earlier = os.path.join(work, "artifacts")
    ubuntu = write("ubuntu-os-release", "ID=ubuntu\n")
    (number_in, daemon_in, debian_in, again_in, no_file_in, unsuffixed_in, mismatched_in, locked_in, taken_in,
     rhel_in, rhel_graph_in) = (
        bake_in(n) for n in ("number", "daemon", "debian", "again", "no-file", "unsuffixed", "mismatched", "locked",
                             "taken", "rhel", "rhel-graph"))
    # Another bake's locks, held as a bake holds them (flock on the working directory's lock file, and
    # on the artefacts folder) by flock(1) while the bake runs as its child.
    os.makedirs(os.path.join(taken_in, "out", name))
    return [
        ("no current context set: … is missing, or its currentContext names none of its contexts", "no file",
         [kr, "get"], {"OZV_CONFIG": os.path.join(folder, "none.yaml")}, folder, False),
        ("no current context set: … is missing, or its currentContext names none of its contexts",
         "a current context naming no context",
         [kr, "get"], {"OZV_CONFIG": write("dangling.yaml", "contexts: []\ncurrentContext:\n  kubernetes: mgmt\n")},
         folder, False),
        ("unable to read kube config: open …: no such file or directory", "a kubeconfig path naming no file",
         [kr, "get"], {"OZV_CONFIG": context("nofile", path=os.path.join(folder, "absent.kubeconfig"))}, folder, False),
        ("unable to get client: Unable to set up rest config due to : invalid configuration: context was not found "
         "for specified context: …", "a context the kubeconfig lacks",
         [kr, "get"], {"OZV_CONFIG": context("context", kube, kube_context="elsewhere")}, folder, False),
        ("unable to get client: Failed to invoke API on cluster : Unauthorized", "a token the cluster refuses",
         [kr, "get"], {"OZV_CONFIG": context("token", kube.replace("readme-token", "expired-token"))}, folder, False),
        ("unable to get client: Failed to invoke API on cluster : Get \"https://…/version\": …",
         "a cluster that does not answer",
         [kr, "get"], {"OZV_CONFIG": context("refused", kube.replace(server, f"https://127.0.0.1:{refused_port}"))},
         folder, False),
        ("failed to get KR : … not found", "a release the cluster lacks",
         [kr, "os", "get", "v1.99.0---nope"], {"OZV_CONFIG": context("standin", kube)}, folder, False),
        ("failed to list Kr's: … Operation timed out after … milliseconds …", "a cluster that takes a list and stalls",
         [kr, "get"], {"OZV_CONFIG": context("hanging", open(hanging.kubeconfig).read())}, folder, False),
        ("failed to get KR : invalid resource name …", "a release name holding a /",
         [kr, "os", "get", "v1.31.1/x"], {"OZV_CONFIG": context("standin", kube)}, folder, False),
        ("bake failed: failed to parse config file …: decoding config file \"…\": json: cannot unmarshal number into "
         "Go struct field OSSpec.spec.osSpec.version of type string", "a version written as a number",
         [kr, "bake", "-f", number, "-o", "out"], state(number_in), number_in, False),
        ("bake failed: pre-bake checks failed: prebake/buildkit: stream open failed\n"
         "connect unix:///run/buildkit/buildkitd.sock: No such file or directory\n"
         "no build engine daemon answers on unix:///run/buildkit/buildkitd.sock: start one there (buildengined), or "
         "set BAKER_FF_ROOTLESS_BUILDKIT=true to run the engine inside the process (with BAKER_FF_ROOTLESS_DISK=true "
         "the disk is made inside the build graph too)", "no engine daemon",
         host + [kr, "bake", "-f", good, "-o", "out"], state(daemon_in, rootless=False), daemon_in, False),
        ("bake failed: error creating vmdk: error creating disk image: error retrieving system root certs: unsupported "
         "linux host debian: the disk stage takes the certificate bundle of a host whose os-release ID is ubuntu, "
         "rhel, rocky or lumora", "a Debian host",
         host + [kr, "bake", "-f", good, "-o", "out"], state(debian_in), debian_in, False),
        ("bake failed: pre-bake checks failed: prebake/output_dir: artefacts folder not empty\n"
         "prebake: artefacts folder … already holds files of an earlier bake: remove it, or bake into another output "
         "directory", "an artefacts folder holding an earlier bake",
         host[:-1] + [ubuntu, kr, "bake", "-f", good, "-o", earlier], state(again_in), work, True),
        ("bake failed: failed to parse config file : reading config file \".\": is a directory",
         "a bake without -f", [kr, "bake", "-o", "out"], state(no_file_in), no_file_in, False),
        (unsuffixed_row, "config validate of a name without a release suffix",
         [qkrctl, "config", "validate", "--file", unsuffixed], {}, folder, False),
        (unsuffixed_row, "a bake of a name without a release suffix",
         [kr, "bake", "-f", unsuffixed, "-o", "out"], state(unsuffixed_in), unsuffixed_in, False),
        ("bake failed: metadata name … carries Kubernetes version …, but the Kubernetes distribution image … holds … "
         "(from its …): rename metadata.name or change spec.kubernetesSpec.image",
         "a name whose Kubernetes version is not the distribution image's",
         [kr, "bake", "-f", mismatched, "-o", "out"], state(mismatched_in), mismatched_in, False),
        ("…RH_USERNAME environment variable is required for RHEL builds but is not set",
         "config validate of a RHEL configuration without credentials",
         [qkrctl, "config", "validate", "--file", rhel], {}, folder, False),
        ("…RH_USERNAME environment variable is required for RHEL builds but is not set",
         "a bake of a RHEL configuration without credentials",
         [kr, "bake", "-f", rhel, "-o", "out"], state(rhel_in), rhel_in, False),
        ("bake failed: error creating vmdk: error creating disk image: BAKER_FF_ROOTLESS_DISK is enabled but in-graph "
         "disk assembly does not support this bake: ingraph: unsupported OS for in-graph disk assembly: rhel (unset "
         "BAKER_FF_ROOTLESS_DISK to bake this configuration via the loop-device assembler)",
         "a RHEL bake with the disk made inside the build graph",
         host[:-1] + [ubuntu, kr, "bake", "-f", rhel, "-o", "out"], dict(state(rhel_graph_in), **credentials),
         rhel_graph_in, False),
        ("…another bake is using …", "a working directory another bake holds",
         ["flock", "-o", ".bake.lock", kr, "bake", "-f", good, "-o", "out"], state(locked_in), locked_in, False),
        ("…another bake is using …", "an artefacts folder another bake holds",
         ["flock", "-o", os.path.join("out", name), kr, "bake", "-f", good, "-o", "out"], state(taken_in), taken_in,
         False),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readme", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = ap.parse_args()
    text = open(args.readme, encoding="utf-8").read()
    lines = text.split("\n")
    bin_dir, source = os.path.abspath(args.bin), os.path.abspath(args.source)
    # Parsed before anything runs, so that a malformed README fails at once, on any machine.
    plan = []
    for kind, start, body, skip in blocks(lines):
        if kind not in ("console", "sh"):
            continue
        if skip:
            # What a user bakes and checks is the README's main road: it always runs.
            if any(BAKE_COMMAND.search(line) for line in body):
                fail(f"README.md:{start}: a block that bakes may not be skipped")
            plan.append(("skip", start, skip, None))
        elif kind == "console":
            plan.extend(("console", line, cmd, expected) for line, cmd, expected in sessions(start, body))
        else:
            plan.extend(("sh", line, cmd, None) for line, cmd in commands(start, body))
    rows = error_rows(text)
    why = missing_for_the_bake()
    if why:
        print(f"readme_test: skipped: {why}")
        return SKIPPED

    work = tempfile.mkdtemp(prefix="readme-test.")
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".config", "ozv"))
    standins, shell, errors = [], None, None
    try:
        config = ozv_config(text).replace("/home/alex", home)
        with open(os.path.join(home, ".config", "ozv", "config.yaml"), "w") as f:
            f.write(config)
        path = re.search(r"^\s*path:\s*(\S+)", config, re.M)
        context = re.search(r"^\s*context:\s*(\S+)", config, re.M)
        kubeconfig = path.group(1) if path else os.path.join(home, ".kube", "config")
        os.makedirs(os.path.dirname(kubeconfig), exist_ok=True)
        standins.append(Standin(bin_dir, source, os.path.join(work, "standin")))
        kube = open(standins[0].kubeconfig).read()
        if context:
            # The stand-in names its cluster, user and context "standin"; the README names them.
            kube = kube.replace('"standin"', '"%s"' % context.group(1))
        with open(kubeconfig, "w") as f:
            f.write(kube)

        checkout = os.path.join(work, "checkout")
        shutil.copytree(os.path.join(source, "examples"), os.path.join(checkout, "examples"))
        for linked in ("scripts", "cmd"):
            os.symlink(os.path.join(source, linked), os.path.join(checkout, linked))

        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("OZV_", "BAKER_", "BAKE_", "KUBECONFIG", "XDG_", "RH_"))}
        env.update(HOME=home, PATH=bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"), LC_ALL="C.UTF-8",
                   TERM="dumb", OZV_BUILD_DIR=os.path.dirname(bin_dir))
        errors = ErrorRows(rows, work, checkout, bin_dir, source, env, standins)
        errors.start(after_commands=False)
        shell = Shell(checkout, env)
        failures, ran = 0, 0
        for kind, line, cmd, expected in plan:
            if kind == "skip":
                print(f"skip README.md:{line}: {cmd}")
                continue
            ran += 1
            started = time.monotonic()
            got, status = shell.run(cmd)
            took = f"{time.monotonic() - started:.1f} s"
            actual = lines_of(got)
            if kind == "sh" and status is not None:
                if status == 0:
                    print(f"ok   README.md:{line}: {cmd} ({took})")
                    continue
                failures += 1
                print(f"FAIL README.md:{line}: {cmd}: status {status}\n{got}")
                continue
            if status is None:
                # The shell is still in that command: what follows cannot run after it.
                failures += 1
                print(f"FAIL README.md:{line}: $ {cmd}\n{got}\nthe commands after it did not run")
                break
            while expected and expected[-1] == "":
                expected = expected[:-1]
            if matches(expected, actual):
                print(f"ok   README.md:{line}: $ {cmd} ({took})")
                continue
            failures += 1
            print(f"FAIL README.md:{line}: $ {cmd}")
            sys.stdout.writelines(difflib.unified_diff(
                [e + "\n" for e in expected], [a + "\n" for a in actual], "README shows", "the command printed"))
        print(f"{ran - failures} of {ran} commands do what the README shows")

        errors.start(after_commands=True)
        failures += errors.check()
        return 1 if failures else 0
    finally:
        if shell is not None:
            shell.close()
        if errors is not None:
            errors.close()
        for s in standins:
            s.stop()
        if args.keep:
            print(f"scratch folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


class ErrorRows:
    """The scenarios of the table of errors: those that need nothing of the README's commands run
    beside them, the others after them."""

    def __init__(self, rows, work, checkout, bin_dir, source, env, standins):
        self.rows, self.env = rows, env
        self.refused = socket.socket()
        self.refused.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
        standins.append(Standin(bin_dir, source, os.path.join(work, "hanging"),
                                ["--hang", "/apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases"]))
        self.scenarios = error_scenarios(checkout, bin_dir, standins[0], standins[-1], self.refused.getsockname()[1])
        self.runs = []

    def start(self, after_commands):
        for row, name, argv, extra, cwd, after in self.scenarios:
            if after == after_commands:
                # qkrctl says "Error: " where the plug-in shows its red mark.
                mark = QKRCTL_ERROR if any(os.path.basename(a) == "qkrctl" for a in argv) else RED
                self.runs.append((row, name, mark, subprocess.Popen(
                    argv, cwd=cwd, env=dict(self.env, **extra), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)))

    def check(self):
        """The number of failures."""
        failures = 0
        for row, name, mark, p in self.runs:
            try:
                out, err = p.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
            err = err.decode("utf-8", "replace")
            # The last line that starts with the mark, and the lines after it.
            starts = [m.start() for m in re.finditer("^" + re.escape(mark), err, re.M)]
            red = starts[-1] if starts else -1
            message = err[red + len(mark):].rstrip("\n") if red >= 0 else ""
            pattern = "^" + "[^\n]*?".join(re.escape(part) for part in row.split("…")) + "$"
            if p.returncode == 1 and red >= 0 and re.match(pattern, message) and mark not in out.decode("utf-8", "replace"):
                print(f"ok   error row, {name}")
                continue
            failures += 1
            print(f"FAIL error row, {name}: status {p.returncode}, the table shows\n  {row}\n"
                  f"standard error was\n{err}")
        covered = {row for row, *_ in self.scenarios}
        for row in self.rows:
            if row not in covered:
                failures += 1
                print(f"FAIL the table of errors shows a row no scenario makes: {row}")
        for row in covered - set(self.rows):
            failures += 1
            print(f"FAIL the table of errors lacks the row: {row}")
        return failures

    def close(self):
        for _, _, _, p in self.runs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.refused.close()


if __name__ == "__main__":
    sys.exit(main())
