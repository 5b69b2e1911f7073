"""scripts/wheel_check.py WHEEL: install a repaired wheel into a fresh venv and check it there.

- The metadata names the licence, the Python requirement and carries the README as description.
- No build tree, no PYTHONPATH, an empty LD_LIBRARY_PATH, a working directory outside the source.
- Every shared object the wheel installs: no absolute RUNPATH, libc among the needs of ours, and each
  library it loads (ldd) either in the wheel's tag's allowed system set or inside the install.
- Prints the wheel's size, and `import vorka` time and RSS (median of five fresh interpreters).
- scripts/wheel_smoke.py: every module imports and one call per service-free component works.
Runs under the interpreter that repaired the wheel (auditwheel's policy list names the allowed set).
"""
import email.parser
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import zipfile
from importlib import resources

HERE = pathlib.Path(__file__).resolve().parent


def allowed_libraries(wheel):
    """The system libraries the wheel's manylinux tag lets it take from the host."""
    tag = re.search(r"(manylinux_\d+_\d+)_x86_64", wheel.name)
    if not tag:
        sys.exit(f"{wheel.name}: not a manylinux wheel")
    policies = json.loads(resources.files("auditwheel.policy").joinpath("manylinux-policy.json").read_text())
    (policy,) = [p for p in policies if p["name"] == tag.group(1)]
    # The loader itself is named by its absolute path, and the kernel's vDSO by no path.
    return set(policy["lib_whitelist"]) | {"ld-linux-x86-64.so.2", "linux-vdso.so.1"}


def check_metadata(wheel):
    with zipfile.ZipFile(wheel) as z:
        (name,) = [n for n in z.namelist() if n.endswith(".dist-info/METADATA")]
        meta = email.parser.Parser().parsestr(z.read(name).decode())
    readme = (HERE.parent / "README.md").read_text()
    faults = [f"METADATA: no {field}" for field in ("License", "Summary") if not meta[field]]
    if meta["Requires-Python"] != ">=3.12":
        faults.append(f"METADATA: Requires-Python is {meta['Requires-Python']!r}")
    if meta.get_payload().strip() != readme.strip():
        faults.append("METADATA: the description is not the README")
    return faults


def dynamic_section(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", out)
    paths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", out)
    return needed, [p for entry in paths for p in entry.split(":") if p]


def loaded_libraries(path, env):
    """(name, resolved path or None) for every library the loader finds for path."""
    out = subprocess.run(["ldd", str(path)], check=True, capture_output=True, text=True, env=env).stdout
    found = []
    for line in out.splitlines():
        line = line.strip()
        if "=>" in line:
            name, target = (part.strip() for part in line.split("=>", 1))
            found.append((name, None if target.startswith("not found") else target.split(" (")[0]))
        elif line and line != "statically linked":  # a library with no needs (ICU's data)
            target = line.split(" (")[0]
            found.append((os.path.basename(target), target))
    return found


def check_shared_objects(site, wheel, env):
    allowed = allowed_libraries(wheel)
    objects = sorted(p for p in site.rglob("*.so*") if p.is_file())  # the venv's own pip has none
    faults = []
    for path in objects:
        needed, runpath = dynamic_section(path)
        rel = path.relative_to(site)
        faults += [f"{rel}: absolute RUNPATH entry {entry}" for entry in runpath if not entry.startswith("$ORIGIN")]
        if "libc.so.6" not in needed and rel.parts[0] != "vorka.libs":  # ours, not the grafted ones
            faults.append(f"{rel}: does not name libc.so.6")
        for name, target in loaded_libraries(path, env):
            if target is None:
                faults.append(f"{rel}: {name} not found")
            elif name not in allowed and not pathlib.Path(target).resolve().is_relative_to(site):
                faults.append(f"{rel}: {name} taken from the host ({target})")
    return objects, faults


def import_figures(python, env, cwd, runs=5):
    probe = (
        "import time, re\n"
        "def rss(): return int(re.search(r'VmRSS:\\s+(\\d+)', open('/proc/self/status').read()).group(1))\n"
        "before = rss(); t = time.perf_counter()\n"
        "import vorka\n"
        "print((time.perf_counter() - t) * 1000, (rss() - before) / 1024, rss() / 1024)\n"
    )
    samples = [
        [float(v) for v in subprocess.run([python, "-c", probe], check=True, capture_output=True, text=True,
                                          env=env, cwd=cwd).stdout.split()]
        for _ in range(runs)
    ]
    return [statistics.median(column) for column in zip(*samples)]


def main():
    (wheel,) = [pathlib.Path(a).resolve() for a in sys.argv[1:]]
    with tempfile.TemporaryDirectory(prefix="vorka-wheel-") as tmp:
        tmp = pathlib.Path(tmp)
        venv = tmp / "venv"
        base = getattr(sys, "_base_executable", sys.executable)
        subprocess.run([base, "-m", "venv", str(venv)], check=True)
        python = str(venv / "bin" / "python")
        subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)], check=True)
        site = pathlib.Path(subprocess.run(
            [python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
            check=True, capture_output=True, text=True).stdout.strip()).resolve()
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
        env["LD_LIBRARY_PATH"] = ""

        objects, faults = check_shared_objects(site, wheel, env)
        faults += check_metadata(wheel)
        for fault in faults:
            print("wheel check:", fault)
        if faults:
            sys.exit(f"wheel check: {len(faults)} faults")
        print(f"wheel check: {len(objects)} shared objects load only the wheel's libraries and allowed ones")

        ms, grown, rss = import_figures(python, env, tmp)
        print(f"wheel: {wheel.name}, {wheel.stat().st_size / 2**20:.1f} MiB;"
              f" {sum(p.stat().st_size for p in objects) / 2**20:.0f} MiB of shared objects installed")
        print(f"import vorka: {ms:.0f} ms, RSS +{grown:.1f} MiB ({rss:.1f} MiB in all); median of 5", flush=True)
        smoke = subprocess.run([python, str(HERE / "wheel_smoke.py")], env=env, cwd=tmp, timeout=300)
        if smoke.returncode:
            sys.exit("wheel check: the smoke test failed")


if __name__ == "__main__":
    main()
