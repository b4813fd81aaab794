#!/usr/bin/env python3
"""One LibreOffice conversion as the office engine pack runs it, against soffice itself. Nothing is asserted.

Usage: bench/engine_office_vs_soffice.py

A twelve-page Word document (python-docx: 60 headings, each with four paragraphs) converted to PDF:
1. engine, kept profile: `quillmark-headless convert report.docx --to pdf --out x.pdf --json` with
   QUILLMARK_OFFICE_PROFILE naming a profile folder, as the workbench's runner passes it; the folder is
   prepared by the engine's first call before the rounds, as it is at the program's first conversion.
2. engine, one new profile per call: the same command with the engine's office module as the last commit
   has it (`git show HEAD:quillmark-headless/lib/office.cjs`, in a copy of the pack's scripts in a
   temporary folder; the pack's packages are linked): LibreOffice starts on a profile it has never seen.
3. the floor: `soffice --convert-to pdf` with the same options on a profile freshly prepared with the
   engine's own settings before each round (the preparation is a few file writes and is not timed).
All three run the same soffice (QUILLMARK_SOFFICE and OXVANTIS_SOFFICE name it) on the same input; whole
process against whole process; seven alternating rounds (ROUNDS=N in the environment for another count);
medians of the wall time; the ratios to the floor (below 1.3: the engine adds less than 30 %). The load
average is printed with the result."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = int(os.environ.get("ROUNDS", "7"))
HERE = os.path.dirname(os.path.abspath(__file__))
PACK = os.path.normpath(os.path.join(HERE, "..", "quillmark-headless"))
DEBIAN_PYTHON = "/usr/bin/python3"

REPORT = r"""
import sys, docx
d = docx.Document()
for s in range(60):
    d.add_heading(f"Section {s + 1}", level=1)
    for p in range(4):
        d.add_paragraph(f"Paragraph {p + 1} of section {s + 1}: " + "the quarterly figures moved as planned " * 6)
d.save(sys.argv[1])
"""


def old_pack(folder):
    """A copy of the pack's scripts with the office module of the last commit; the packages linked."""
    old = os.path.join(folder, "old-pack")
    os.makedirs(old)
    for name in os.listdir(PACK):
        source = os.path.join(PACK, name)
        if name in ("node_modules", "wasm"):
            os.symlink(source, os.path.join(old, name))
        elif os.path.isdir(source):
            shutil.copytree(source, os.path.join(old, name))
        else:
            shutil.copy2(source, os.path.join(old, name))
    office = subprocess.run(["git", "-C", PACK, "show", "HEAD:quillmark-headless/lib/office.cjs"], check=True,
                            capture_output=True).stdout
    with open(os.path.join(old, "lib", "office.cjs"), "wb") as f:
        f.write(office)
    return os.path.join(old, "quillmark-headless.cjs")


def profile_settings():
    """The settings the engine gives a new profile."""
    return subprocess.run(["node", "-e", "process.stdout.write(require(process.argv[1]).PROFILE_SETTINGS)",
                           os.path.join(PACK, "lib", "office.cjs")], check=True, capture_output=True, text=True).stdout


def prepare(profile, settings):
    shutil.rmtree(profile, ignore_errors=True)
    os.makedirs(os.path.join(profile, "user"), mode=0o700)
    with open(os.path.join(profile, "user", "registrymodifications.xcu"), "w") as f:
        f.write(settings)


def timed(argv, cwd, env):
    start = time.perf_counter()
    run = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if run.returncode != 0:
        raise subprocess.CalledProcessError(run.returncode, argv, stderr=run.stderr)
    return elapsed


def main():
    soffice = shutil.which("soffice")
    if not soffice:
        sys.exit("soffice is missing: apt-get install libreoffice-writer-nogui")
    soffice = os.path.realpath(soffice)
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([DEBIAN_PYTHON, "-c", REPORT, os.path.join(folder, "report.docx")], check=True)
        old_engine = old_pack(folder)
        new_engine = os.path.join(PACK, "quillmark-headless.cjs")
        settings = profile_settings()
        kept = os.path.join(folder, "kept-profile")
        env = {**os.environ, "QUILLMARK_ALLOWED_ROOTS": folder, "QUILLMARK_SOFFICE": soffice, "OXVANTIS_SOFFICE": soffice,
               "QUILLMARK_OFFICE_PROFILE": kept}
        convert = ["convert", "report.docx", "--to", "pdf", "--force", "--json", "--out"]
        floor_profile = os.path.join(folder, "floor-profile")
        floor = [soffice, "-env:UserInstallation=file://" + floor_profile, "--headless", "--norestore", "--nolockcheck",
                 "--nologo", "--nodefault", "--convert-to", "pdf", "--outdir", os.path.join(folder, "floor-out"),
                 os.path.join(folder, "report.docx")]
        # The engine's first call prepares the kept profile, as the program's first conversion does.
        timed(["node", new_engine] + convert + ["warm.pdf"], folder, env)
        kept_runs, old_runs, floor_runs = [], [], []
        for _ in range(ROUNDS):
            kept_runs.append(timed(["node", new_engine] + convert + ["kept.pdf"], folder, env))
            old_runs.append(timed(["node", old_engine] + convert + ["old.pdf"], folder, env))
            prepare(floor_profile, settings)
            floor_runs.append(timed(floor, folder, env))
        k, o, f = (statistics.median(r) for r in (kept_runs, old_runs, floor_runs))
        print(f"docx to pdf: engine on its kept profile {k * 1000:.0f} ms, engine on a new profile per call "
              f"{o * 1000:.0f} ms, soffice on a freshly prepared profile {f * 1000:.0f} ms; ratio to the floor: "
              f"kept {k / f:.2f}, new per call {o / f:.2f} (load {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
