#!/usr/bin/env python3
"""The project's command-line code generator, as the launcher's set-up jobs run it.

  generate --project-root DIR --config FILE --disc IMAGE [--bios FILE] --gen-marker NAME [--json-progress]
      reads the boot program named by the disc's SYSTEM.CNF, checks it against the game
      description's "exe", and translates it with kv_codegen into DIR/generated/game.
  ensure-toolchain --project-root DIR
      checks that cmake and a C++ compiler can be run.
  rebuild --project-root DIR --config FILE --build-dir DIR --target NAME --exe-basename NAME [...]
      configures the build with the generated units (KV_GENERATED_DIR) and builds the target.

Exit status: 0 success, 1 failure, 2 a request this generator does not serve, 3 the disc is not
the expected one. Progress goes to standard output as one JSON object a line.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

JSON = False


def emit(event, **fields):
    if JSON:
        fields["event"] = event
        print(json.dumps(fields, separators=(",", ":")), flush=True)
    elif fields.get("message"):
        print(fields["message"], flush=True)


def fail(message, status=1):
    emit("error", message=message)
    sys.exit(status)


def find_tool(root, name):
    """A tool of this project: KELVAROTH_TOOLS_DIR, the project's build folders, then PATH."""
    dirs = []
    if os.environ.get("KELVAROTH_TOOLS_DIR"):
        dirs.append(os.environ["KELVAROTH_TOOLS_DIR"])
    for sub in ("build-release", "build", "build-ci"):
        dirs.append(os.path.join(root, sub, "bin"))
    for d in dirs:
        p = os.path.join(d, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return shutil.which(name)


def run(argv, what):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        tail = (r.stdout or "").strip().splitlines()[-1:] or [""]
        fail("%s failed (exit %d): %s" % (what, r.returncode, tail[0]))
    return r.stdout


def config_exe(config):
    with open(config, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'\s*exe\s*=\s*"([^"]*)"', line)
            if m:
                return m.group(1)
    return ""


def cmd_generate(a):
    disctool = find_tool(a.project_root, "kv_disctool")
    codegen = find_tool(a.project_root, "kv_codegen")
    if not disctool or not codegen:
        fail("kv_disctool or kv_codegen not found: build the project's tools first")
    if not os.path.isfile(a.disc):
        fail("disc image not found: %s" % a.disc)
    emit("phase", phase="verify", pct=0.05, message="Reading the disc's boot program")
    with tempfile.TemporaryDirectory(prefix="kelvaroth-gen-") as tmp:
        cnf = os.path.join(tmp, "SYSTEM.CNF")
        run([disctool, "extract", a.disc, "SYSTEM.CNF", cnf], "reading SYSTEM.CNF")
        with open(cnf, encoding="latin-1") as f:
            m = re.search(r"BOOT\s*=\s*cdrom:\\?\\?([^;\s]+)", f.read())
        if not m:
            fail("the disc's SYSTEM.CNF names no boot program", 3)
        boot = m.group(1).replace("\\", "/").lstrip("/")
        want = config_exe(a.config)
        if want and os.path.basename(boot).upper() != want.upper():
            fail("the disc boots %s, the game description expects %s" % (boot, want), 3)
        exe = os.path.join(tmp, "boot.exe")
        run([disctool, "extract", a.disc, boot, exe], "reading " + boot)
        emit("phase", phase="translate", pct=0.3, message="Translating %s" % boot)
        out = os.path.join(a.project_root, "generated", "game")
        os.makedirs(out, exist_ok=True)
        run([codegen, "exe", "--in", exe, "--out", out], "kv_codegen")
    if a.bios:
        emit("log", message="The retail BIOS is run by the project's own BIOS translation; %s is kept as chosen" % a.bios)
    marker = os.path.join(a.project_root, "generated", "game", a.gen_marker)
    if not os.path.isfile(marker):
        fail("generated/game/%s was not written" % a.gen_marker)
    emit("phase", phase="done", pct=0.95, message="Sources written to generated/game")
    emit("result", ok=True)


def cmd_ensure_toolchain(a):
    cmake = os.environ.get("CMAKE") or shutil.which("cmake")
    cxx = shutil.which("c++") or shutil.which("clang++")
    if not cmake or not cxx:
        fail("cmake and a C++ compiler are needed (Debian: cmake, g++ or clang)")
    emit("log", message="cmake %s, compiler %s" % (cmake, cxx))


def cmd_rebuild(a):
    if a.force_pgo or a.pgo_video:
        fail("profile-guided rebuilds are not served by this generator", 2)
    cmake = os.environ.get("CMAKE") or shutil.which("cmake")
    if not cmake:
        fail("cmake not found")
    gen_dir = os.path.join(a.project_root, "generated")
    configure = [cmake, "-S", a.project_root, "-B", a.build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DKV_DEBUG_INFO=OFF", "-DKV_GENERATED_DIR=" + gen_dir]
    if shutil.which("ninja") and not os.path.isfile(os.path.join(a.build_dir, "CMakeCache.txt")):
        configure += ["-G", "Ninja"]
    emit("phase", phase="configure", pct=0.1, message="Configuring %s" % a.build_dir)
    if subprocess.run(configure).returncode != 0:
        fail("cmake configure failed")
    emit("phase", phase="build", pct=0.3, message="Building %s" % a.target)
    if subprocess.run([cmake, "--build", a.build_dir, "--target", a.target, "-j4"]).returncode != 0:
        fail("cmake build failed")
    with open(os.path.join(a.build_dir, "kelvaroth_exe_name-%s.txt" % a.target), "w", encoding="utf-8") as f:
        f.write(a.exe_basename + "\n")
    emit("result", ok=True)


def main():
    global JSON
    p = argparse.ArgumentParser(prog="kelvaroth_cli")
    sub = p.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--project-root", required=True)
    g.add_argument("--config", required=True)
    g.add_argument("--disc", required=True)
    g.add_argument("--bios")
    g.add_argument("--gen-marker", required=True)
    g.add_argument("--json-progress", action="store_true")
    t = sub.add_parser("ensure-toolchain")
    t.add_argument("--project-root", required=True)
    r = sub.add_parser("rebuild")
    for opt in ("--project-root", "--config", "--build-dir", "--target", "--exe-basename"):
        r.add_argument(opt, required=True)
    r.add_argument("--disc")
    r.add_argument("--no-pgo", action="store_true")
    r.add_argument("--prune-after")
    r.add_argument("--force-pgo", action="store_true")
    r.add_argument("--pgo-video", action="store_true")
    a = p.parse_args()
    JSON = getattr(a, "json_progress", False)
    {"generate": cmd_generate, "ensure-toolchain": cmd_ensure_toolchain, "rebuild": cmd_rebuild}[a.cmd](a)


if __name__ == "__main__":
    main()
