#!/usr/bin/env python3
"""Runs the commands the README shows and compares what they print with what it shows.

Every ```console block of the README is a session: lines starting with "$ " are commands (a
trailing backslash continues one on the next line), the lines after a command are what it prints,
standard output and standard error together, as a terminal shows them. A line "…" stands for any
number of lines, "…" inside a line for any text; trailing blanks and colours do not count.
Blocks of another kind are shown, not run.

The commands run in one scratch folder, in the README's order, with the built programs first on
PATH and HOME a scratch folder of their own. The ozv configuration is the README's block marked
"readme-test: ozv-config" (its /home/alex is that HOME); the cluster it names is the API stand-in
(kube-standin) serving the release objects of the plug-in's tests. What the commands read that a
bake would have made (a manifest.json) comes from the bake's test data.

  readme_test.py --readme README.md --bin build/bin --source .
"""

import argparse
import difflib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
MARK = "<!-- readme-test: ozv-config -->"
# Files the README's commands read that a bake writes, and where the test takes them from.
FIXTURES = {
    "artifacts/lumora-5-amd64-v1.36.0-rel.1/manifest.json": "internal/bakery/testdata/metadata/lumora/manifest.json",
}


def blocks(text, kind):
    """The bodies of the fenced blocks of the given kind, with the line each starts on."""
    out, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        if lines[i].strip() == "```" + kind:
            start, i = i + 1, i + 1
            while i < len(lines) and lines[i].strip() != "```":
                i += 1
            out.append((start + 1, lines[start:i]))
        i += 1
    return out


def ozv_config(text):
    at = text.find(MARK)
    if at < 0:
        sys.exit(f"readme_test: the README has no {MARK} block")
    rest = text[at + len(MARK):].lstrip("\n")
    if not rest.startswith("```yaml\n"):
        sys.exit("readme_test: the ozv configuration mark is not followed by a yaml block")
    return rest[len("```yaml\n"):rest.index("\n```", len("```yaml"))] + "\n"


def sessions(text):
    """(line, command, expected lines) of every console block."""
    out = []
    for start, body in blocks(text, "console"):
        n = 0
        while n < len(body):
            line = body[n]
            if line.startswith("$ "):
                cmd = [start + n, line[2:], []]
                while cmd[1].endswith("\\") and n + 1 < len(body):
                    n += 1
                    cmd[1] = cmd[1][:-1] + "\n" + body[n]
                out.append(cmd)
            elif out and out[-1][0] >= start:
                out[-1][2].append(line.rstrip())
            else:
                sys.exit(f"readme_test: README.md:{start + n}: a console block starts with output, not a command")
            n += 1
    return out


def matches(expected, actual):
    """Whether actual lines fit the expected ones, "…" lines and "…" in a line included."""
    def line_re(e):
        return re.compile("^" + ".*?".join(re.escape(p) for p in e.split("…")) + "$")

    pats = [None if e == "…" else line_re(e) for e in expected]
    memo = {}

    def fit(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(pats):
            r = j == len(actual)
        elif pats[i] is None:
            r = any(fit(i + 1, k) for k in range(j, len(actual) + 1))
        else:
            r = j < len(actual) and bool(pats[i].match(actual[j])) and fit(i + 1, j + 1)
        memo[(i, j)] = r
        return r

    return fit(0, 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readme", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = ap.parse_args()
    text = open(args.readme, encoding="utf-8").read()
    bin_dir, source = os.path.abspath(args.bin), os.path.abspath(args.source)
    runs = sessions(text)
    if not runs:
        sys.exit("readme_test: the README shows no console session")

    work = tempfile.mkdtemp(prefix="readme-test.")
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".config", "ozv"))
    standin = None
    try:
        config = ozv_config(text).replace("/home/alex", home)
        with open(os.path.join(home, ".config", "ozv", "config.yaml"), "w") as f:
            f.write(config)
        path = re.search(r"^\s*path:\s*(\S+)", config, re.M)
        context = re.search(r"^\s*context:\s*(\S+)", config, re.M)
        kubeconfig = path.group(1) if path else os.path.join(home, ".kube", "config")
        os.makedirs(os.path.dirname(kubeconfig), exist_ok=True)

        raw = os.path.join(work, "standin.kubeconfig")
        port = os.path.join(work, "standin.port")
        log = open(os.path.join(work, "standin.log"), "w")
        standin = subprocess.Popen(
            [os.path.join(bin_dir, "kube-standin"), "--token", "readme-token",
             "--load", os.path.join(source, "cmd/cli/ozv-plugin/kr/testdata/cluster"),
             "--kubeconfig", raw, "--port-file", port],
            stdout=log, stderr=log)
        deadline = time.monotonic() + 20
        while not (os.path.exists(port) and os.path.getsize(port) > 0):
            if standin.poll() is not None or time.monotonic() > deadline:
                sys.exit("readme_test: kube-standin did not start:\n" + open(log.name).read())
            time.sleep(0.05)
        kube = open(raw).read()
        if context:
            # The stand-in names its cluster, user and context "standin"; the README names them.
            kube = kube.replace('"standin"', '"%s"' % context.group(1))
        with open(kubeconfig, "w") as f:
            f.write(kube)

        shutil.copytree(os.path.join(source, "examples"), os.path.join(work, "examples"))
        for dest, src in FIXTURES.items():
            os.makedirs(os.path.join(work, os.path.dirname(dest)), exist_ok=True)
            shutil.copy(os.path.join(source, src), os.path.join(work, dest))

        env = {k: v for k, v in os.environ.items() if not k.startswith(("OZV_", "BAKER_", "KUBECONFIG"))}
        env.update(HOME=home, PATH=bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                   LC_ALL="C.UTF-8", TERM="dumb")
        failures = 0
        for line, cmd, expected in runs:
            try:
                done = subprocess.run(["bash", "-c", cmd], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
                got = done.stdout.decode("utf-8", "replace")
            except subprocess.TimeoutExpired:
                got = "(no end within 120 s)"
            actual = [ANSI.sub("", l).rstrip() for l in got.rstrip("\n").split("\n")] if got else []
            while expected and expected[-1] == "":
                expected = expected[:-1]
            if matches(expected, actual):
                print(f"ok   README.md:{line}: $ {cmd}")
                continue
            failures += 1
            print(f"FAIL README.md:{line}: $ {cmd}")
            sys.stdout.writelines(difflib.unified_diff(
                [e + "\n" for e in expected], [a + "\n" for a in actual], "README shows", "the command printed"))
        print(f"{len(runs) - failures} of {len(runs)} commands print what the README shows")
        return 1 if failures else 0
    finally:
        if standin is not None:
            standin.send_signal(signal.SIGTERM)
            try:
                standin.wait(timeout=10)
            except subprocess.TimeoutExpired:
                standin.kill()
        if args.keep:
            print(f"scratch folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
