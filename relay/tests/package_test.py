#!/usr/bin/env python3
"""The relay's Debian package: made by CPack, unpacked into a folder of the
test's own (nothing is installed on the machine), its files and control data
checked, its systemd unit verified, and its binary started with the
packaged configuration and asked for a session."""
import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import json
import urllib.request


def check(condition, message):
    if not condition:
        print("FAIL: " + message, file=sys.stderr)
        sys.exit(1)


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def build_package(cpack, build_dir, out):
    run(cpack, "-G", "DEB", "-D", "CPACK_COMPONENTS_ALL=relay", "-B", out,
        "--config", os.path.join(build_dir, "CPackConfig.cmake"))
    debs = glob.glob(os.path.join(out, "vavezev-relay_*.deb"))
    check(len(debs) == 1, f"one vavezev-relay package expected, found {debs} in {os.listdir(out)}")
    check(not glob.glob(os.path.join(out, "rizavera-vozirar_*.deb")), "the companion's package made as well")
    return debs[0]


def check_control(deb, tmp):
    fields = {f: run("dpkg-deb", "-f", deb, f).strip() for f in ("Package", "Depends", "Section", "Suggests")}
    check(fields["Package"] == "vavezev-relay", f"package name {fields['Package']}")
    check("libssl" in fields["Depends"], f"libssl missing from Depends: {fields['Depends']}")
    check("redis-server" in fields["Suggests"], f"Suggests: {fields['Suggests']}")
    control = os.path.join(tmp, "control")
    run("dpkg-deb", "-e", deb, control)
    with open(os.path.join(control, "conffiles")) as f:
        check(f.read().split() == ["/etc/default/vavezev-relay"], "conffiles")
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        check(os.access(path, os.X_OK), f"{script} missing or not executable")
        with open(path) as f:
            commands = [l for l in f.read().splitlines() if not l.lstrip().startswith("#")]
        # The service is never enabled or started by the package itself.
        check(not any(re.search(r"systemctl\s+(enable|start|restart)|invoke-rc.d", c) for c in commands),
              f"{script} starts or enables the service")


def check_files(root):
    binary = os.path.join(root, "usr/bin/vavezev-relay")
    check(os.access(binary, os.X_OK), "usr/bin/vavezev-relay missing or not executable")
    for f in ("usr/lib/systemd/system/vavezev-relay.service", "etc/default/vavezev-relay",
              "usr/share/doc/vavezev-relay/examples/nginx.conf"):
        check(os.path.isfile(os.path.join(root, f)), f"{f} missing")
    return binary


def check_depends(deb, binary):
    """Every shared library the packaged binary loads comes from a package it depends on."""
    depends = run("dpkg-deb", "-f", deb, "Depends")
    declared = {d.strip().split(" ")[0].split(":")[0] for d in depends.split(",")}
    for line in run("ldd", binary).splitlines():
        m = re.match(r"\s*\S+ => (/\S+)", line)
        if not m:
            continue
        path = os.path.realpath(m.group(1))
        owners = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
        if owners.returncode != 0:
            owners = subprocess.run(["dpkg", "-S", m.group(1)], capture_output=True, text=True)
        check(owners.returncode == 0, f"no package holds {path}")
        packages = {o.split(":")[0] for o in owners.stdout.split(": ")[0].split(", ")}
        check(packages & declared, f"{path} (from {packages}) is not among the dependencies: {depends}")


def verify_unit(root, binary, tmp):
    with open(os.path.join(root, "usr/lib/systemd/system/vavezev-relay.service")) as f:
        unit = f.read()
    check("ExecStart=/usr/bin/vavezev-relay $VAVEZEV_RELAY_OPTIONS" in unit, "ExecStart of the unit")
    check("EnvironmentFile=/etc/default/vavezev-relay" in unit, "EnvironmentFile of the unit")
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("systemd-analyze not found: the unit is not verified")
        return
    # The same unit, pointing at the unpacked binary, so that the check of
    # ExecStart looks at what the package holds.
    copy = os.path.join(tmp, "vavezev-relay.service")
    with open(copy, "w") as f:
        f.write(unit.replace("ExecStart=/usr/bin/vavezev-relay", "ExecStart=" + binary)
                    .replace("EnvironmentFile=/etc/default/", "EnvironmentFile=" + root + "/etc/default/"))
    r = subprocess.run([analyze, "verify", "--man=no", copy], capture_output=True, text=True)
    check(r.returncode == 0 and not r.stdout.strip() and not r.stderr.strip(),
          f"systemd-analyze verify: {r.returncode} {r.stdout} {r.stderr}")
    # The sandbox: the packaged unit and the samples beside the sources, each
    # at an exposure of 2.0 or less.
    deploy = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy")
    for unit_file in [copy] + sorted(glob.glob(os.path.join(deploy, "*.service"))):
        r = subprocess.run([analyze, "security", "--offline=yes", "--no-pager", unit_file],
                           capture_output=True, text=True)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
        check(m is not None, f"systemd-analyze security {unit_file}: {r.returncode} {r.stdout[-500:]} {r.stderr}")
        check(float(m.group(1)) <= 2.0, f"{os.path.basename(unit_file)} exposed at {m.group(1)}:\n" +
              "\n".join(l for l in r.stdout.splitlines() if l.startswith("✗")))


def packaged_options(root):
    with open(os.path.join(root, "etc/default/vavezev-relay")) as f:
        m = re.search(r'^VAVEZEV_RELAY_OPTIONS="([^"]*)"', f.read(), re.M)
    check(m is not None, "no VAVEZEV_RELAY_OPTIONS in etc/default/vavezev-relay")
    return shlex.split(m.group(1))


def start_relay(binary, options, state_dir):
    # As the unit starts it, but on a free port and with a state folder of the test's own.
    args = []
    i = 0
    while i < len(options):
        if options[i] == "--listen":
            args += ["--listen", "127.0.0.1:0"]
            i += 2
        elif options[i] == "--state-dir":
            args += ["--state-dir", state_dir]
            i += 2
        else:
            args.append(options[i])
            i += 1
    proc = subprocess.Popen([binary] + args, stderr=subprocess.PIPE, text=True)
    port = None
    for line in proc.stderr:
        m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
            break
    check(port is not None, "the packaged relay did not start")
    return proc, port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cpack", required=True)
    a = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="relay-package-") as tmp:
        deb = build_package(a.cpack, a.build_dir, os.path.join(tmp, "out"))
        check_control(deb, tmp)
        root = os.path.join(tmp, "root")
        run("dpkg-deb", "-x", deb, root)
        binary = check_files(root)
        check_depends(deb, binary)
        check("Usage: vavezev-relay" in run(binary, "--help"), "--help of the packaged binary")
        verify_unit(root, binary, tmp)

        proc, port = start_relay(binary, packaged_options(root), os.path.join(tmp, "state"))
        try:
            request = urllib.request.Request(f"http://127.0.0.1:{port}/api/relay/sessions", data=b"{}",
                                             headers={"Content-Type": "application/json"}, method="POST")
            with urllib.request.urlopen(request, timeout=10) as r:
                check(r.status == 201, f"session creation answered {r.status}")
                session = json.load(r)
            # The packaged configuration's public origin builds the remote URL.
            check(session["remoteUrl"].startswith("https://relay.example.org/r/"), session["remoteUrl"])
            check(os.path.isfile(os.path.join(tmp, "state", "key")), "no key in the state folder")
        finally:
            proc.send_signal(signal.SIGTERM)
            rest = proc.communicate(timeout=10)[1]
        check(proc.returncode == 0, f"the relay ended with {proc.returncode}: {rest}")
    print("vavezev-relay package: built, unpacked, verified and started")


if __name__ == "__main__":
    main()
