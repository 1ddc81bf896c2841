#!/usr/bin/python3
"""Makes the fixtures of the native parser tests with real tools and libraries,
and records what reference tools read from them.

Usage: make_fixtures.py OUTDIR. Each family writes into OUTDIR/<family>/. A
family whose tool or module is missing is listed in OUTDIR/errors.json, and
its tests fail with that text; the stamp file is written only when every
family succeeded, so the next build tries again.
"""

import json
import os
import shutil
import subprocess
import sys
import traceback

OUT = sys.argv[1]
errors = {}


def run(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, capture_output=True, **kw).stdout


def family(name):
    def wrap(fn):
        path = os.path.join(OUT, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        try:
            fn(path)
        except Exception as e:  # noqa: BLE001 - any failure is reported to the tests
            errors[name] = f"{type(e).__name__}: {e}\n{traceback.format_exc()}"
        return fn
    return wrap


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


@family("pdf")
def make_pdf(d):
    from reportlab.pdfgen import canvas

    original = os.path.join(d, "report.pdf")
    c = canvas.Canvas(original, pageCompression=1, invariant=1)
    c.setTitle("Quarterly Report")
    c.setAuthor("Ada Lovelace")
    c.setSubject("Analytical engines")
    c.setKeywords("alpha, beta, gamma")
    c.setCreator("Fixture Maker")
    c.setProducer("ZarnDB tests")
    c.setDateFormatter(lambda *a: "D:20240131093000-05'00'")
    for page in range(3):
        for line in range(6):
            c.drawString(72, 720 - 20 * line,
                         f"Page {page + 1} line {line + 1} holds (parenthesised) words and a \\ backslash")
        c.showPage()
    c.save()
    qdf = os.path.join(d, "report_qdf.pdf")
    run("qpdf", "--qdf", "--object-streams=disable", original, qdf)
    # A modification date of its own, written over the creation date's twin in
    # place (same length, so the cross-reference offsets stay right).
    with open(qdf, "rb") as f:
        data = f.read()
    old = b"/ModDate (D:20240131093000-05'00')"
    new = b"/ModDate (D:20250607081910+02'00')"
    assert data.count(old) == 1, "ModDate not found once"
    write(qdf, data.replace(old, new))
    write(os.path.join(d, "pdfinfo.txt"), run("pdfinfo", qdf))
    write(os.path.join(d, "pdfinfo_iso.txt"), run("pdfinfo", "-isodates", qdf))
    write(os.path.join(d, "pdftotext.txt"), run("pdftotext", "-raw", qdf, "-"))


os.makedirs(OUT, exist_ok=True)
write(os.path.join(OUT, "errors.json"), json.dumps(errors, indent=1))
stamp = os.path.join(OUT, "stamp")
if errors:
    if os.path.exists(stamp):
        os.remove(stamp)
    for name, text in errors.items():
        print(f"parser fixtures: {name} failed: {text.splitlines()[0]}", file=sys.stderr)
else:
    write(stamp, "ok\n")
