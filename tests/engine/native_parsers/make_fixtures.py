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


@family("images")
def make_images(d):
    from PIL import Image, PngImagePlugin

    def picture(mode, size, shade=0):
        w, h = size
        im = Image.new("RGBA", size)
        for y in range(h):
            for x in range(w):
                im.putpixel((x, y), ((x * 7 + shade) % 256, (y * 11) % 256, (x + y) % 256, 64 + (x * 3) % 192))
        return im.convert(mode) if mode != "RGBA" else im

    made = {}

    def save(name, im, **kw):
        im.save(os.path.join(d, name), **kw)
        made[name] = True

    save("rgb.png", picture("RGB", (33, 17)))
    save("rgba.png", picture("RGBA", (20, 31)))
    save("animated.png", picture("RGBA", (12, 10)), save_all=True, format="PNG",
         append_images=[picture("RGBA", (12, 10), 90)], duration=100)
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "Hello")
    info.add_text("Empty", "")
    info.add_itxt("Caption", "caf\u00e9 au lait", lang="fr", tkey="L\u00e9gende")
    save("text.png", picture("RGB", (8, 9)), pnginfo=info)
    save("one.gif", picture("P", (25, 14)), transparency=0)
    save("two.gif", picture("P", (16, 12)), save_all=True, append_images=[picture("P", (16, 12), 77)],
         transparency=0, duration=100)
    save("rgb24.bmp", picture("RGB", (19, 7)))
    save("rgba32.bmp", picture("RGBA", (6, 13)))
    save("rgb.tif", picture("RGB", (14, 22)))
    save("rgba.tif", picture("RGBA", (9, 5)))
    save("lossy.webp", picture("RGB", (40, 24)), quality=80)
    save("lossless.webp", picture("RGBA", (27, 18)), lossless=True)
    save("animated.webp", picture("RGBA", (30, 20)), save_all=True, append_images=[picture("RGBA", (30, 20), 50)],
         duration=100, lossless=True)
    save("grey.jpg", picture("L", (21, 11)))
    save("rgb.jpg", picture("RGB", (35, 26)))
    save("cmyk.jpg", picture("CMYK", (10, 18)))

    facts = {}
    for name in made:
        with Image.open(os.path.join(d, name)) as im:
            # Depth as each format states it: JPEG's sample precision, TIFF's
            # first BitsPerSample, BMP's bits per pixel (from the raw layout),
            # 8 bits per band for the others.
            if im.format == "JPEG":
                bits = im.bits
            elif im.format == "TIFF":
                bits = im.tag_v2[258][0]
            elif im.format == "BMP":
                bits = 8 * len(im.tile[0][3][0])
            else:
                bits = 8
            facts[name] = {
                "format": im.format,
                "width": im.width,
                "height": im.height,
                "mode": im.mode,
                "bits": bits,
                "frames": getattr(im, "n_frames", 1),
                "transparency": "transparency" in im.info,
            }
    write(os.path.join(d, "pil.json"), json.dumps(facts, indent=1))

    # EXIF fields written by exiftool, into a JPEG and into a TIFF's IFD0.
    for name in ("exif.jpg", "exif.tif"):
        save(name, picture("RGB", (16, 16)))
        run("exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=EOS 5D Mark II", "-Orientation#=6",
            "-DateTimeOriginal=2021:07:04 18:30:00", "-ModifyDate=2020:01:02 03:04:05",
            "-GPSLatitude=40.446111", "-GPSLatitudeRef=N", "-GPSLongitude=79.982222", "-GPSLongitudeRef=W",
            "-UserComment=hello from the fixture", "-Artist=Ann Example", "-Copyright=CC0",
            os.path.join(d, name))
        write(os.path.join(d, name + ".exiftool.json"), run("exiftool", "-j", "-n", os.path.join(d, name)))


@family("media")
def make_media(d):
    ff = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]
    video = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2"]
    audio = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2"]
    h264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]
    title = ["-metadata", "title=Clip Title"]
    jobs = {
        "a.wav": audio + ["-ac", "2", "-c:a", "pcm_s16le", "-metadata", "title=Wave Title",
                          "-metadata", "artist=Wave Artist"],
        "a.mp3": ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=10", "-ac", "2",
                  "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3", "-write_id3v1", "1",
                  "-metadata", "title=Mp3 Title", "-metadata", "artist=Mp3 Artist", "-metadata", "album=Mp3 Album",
                  "-metadata", "date=2021", "-metadata", "track=7", "-metadata", "genre=Rock",
                  "-metadata", "comment=a comment"],
        "a.ogg": audio + ["-ac", "2", "-c:a", "libvorbis", "-metadata", "title=Song", "-metadata", "track=3",
                          "-metadata", "artist=Ogg Artist"],
        "v.mp4": video + audio + h264 + ["-c:a", "aac"] + title,
        "v.mov": video + audio + h264 + ["-c:a", "aac"] + title,
        "a.m4a": audio + ["-c:a", "aac", "-metadata", "title=Song Title"],
        "v.avi": video + audio + ["-c:v", "mpeg4", "-c:a", "libmp3lame"] + title,
        "v.mkv": video + audio + ["-c:v", "mpeg4", "-c:a", "libvorbis"] + title,
        "v.webm": video + ["-c:v", "libvpx", "-deadline", "realtime", "-an"] + title,
        "v.flv": video + audio + ["-c:v", "flv1", "-c:a", "libmp3lame"] + title,
    }
    for name, args in jobs.items():
        path = os.path.join(d, name)
        run(*ff, *args, path)
        write(path + ".ffprobe.json",
              run("ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path))


def share_strings(path):
    """Moves the inline strings that openpyxl writes into a shared-string
    table, the form spreadsheet applications write; openpyxl reads it back."""
    import re
    import zipfile

    with zipfile.ZipFile(path) as z:
        members = {name: z.read(name) for name in z.namelist()}
    table = []

    def share(match):
        table.append(match.group(3))
        return f'<c {match.group(1)}t="s"{match.group(2)}><v>{len(table) - 1}</v></c>'

    for name in list(members):
        if name.startswith("xl/worksheets/"):
            members[name] = re.sub(r'<c ([^>]*)t="inlineStr"([^>]*)><is><t>(.*?)</t></is></c>', share,
                                   members[name].decode()).encode()
    items = "".join(f"<si><t>{t}</t></si>" for t in table)
    members["xl/sharedStrings.xml"] = (
        '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        f'count="{len(table)}" uniqueCount="{len(table)}">{items}</sst>').encode()
    members["[Content_Types].xml"] = members["[Content_Types].xml"].replace(
        b"</Types>", b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
        b'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
    members["xl/_rels/workbook.xml.rels"] = members["xl/_rels/workbook.xml.rels"].replace(
        b"</Relationships>", b'<Relationship Id="rIdShared" Type="http://schemas.openxmlformats.org/officeDocument/'
        b'2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)


@family("office")
def make_office(d):
    import datetime
    import struct
    import tempfile
    import zipfile

    import docx
    import openpyxl
    from odf import dc, meta, teletype, text as odf_text
    from odf.opendocument import OpenDocumentSpreadsheet, OpenDocumentText, load
    from odf.table import Table, TableCell, TableRow

    created = datetime.datetime(2024, 1, 31, 9, 30, 0)
    modified = datetime.datetime(2025, 6, 7, 8, 19, 10)

    # DOCX: paragraphs written without white space between them, a tab and a break.
    document = docx.Document()
    props = document.core_properties
    props.title, props.author, props.subject = "Quarterly Report", "Ada Lovelace", "Engines"
    props.comments, props.keywords, props.last_modified_by = "A description", "alpha, beta", "Grace Hopper"
    props.created, props.modified = created, modified
    document.add_paragraph("Hello")
    document.add_paragraph("World")
    tabbed = document.add_paragraph("Tabbed").add_run()
    tabbed.add_tab()
    tabbed.add_text("after")
    tabbed.add_break()
    tabbed.add_text("broken line")
    document.add_paragraph("Last paragraph with several words")
    path = os.path.join(d, "report.docx")
    document.save(path)
    back = docx.Document(path)
    p = back.core_properties
    stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
    write(os.path.join(d, "report.docx.json"), json.dumps({
        "title": p.title, "author": p.author, "subject": p.subject, "description": p.comments,
        "keywords": p.keywords, "last_modified_by": p.last_modified_by,
        "created": stamp(p.created), "modified": stamp(p.modified),
        "paragraphs": [para.text for para in back.paragraphs],
    }, indent=1))

    # The same package rebuilt by zip: document.xml encrypted, or every record ZIP64.
    with tempfile.TemporaryDirectory() as tmp:
        with zipfile.ZipFile(path) as z:
            members = z.namelist()
            z.extractall(tmp)
        others = [m for m in members if m != "word/document.xml"]
        encrypted = os.path.join(d, "encrypted.docx")
        run("zip", "-q", "-X", encrypted, *others, cwd=tmp)
        run("zip", "-q", "-X", "-P", "secret", encrypted, "word/document.xml", cwd=tmp)
        run("zip", "-q", "-X", "-fz", os.path.join(d, "zip64.docx"), *members, cwd=tmp)

    # 200 MiB of zeros as word/document.xml, once with its true size and once
    # with a declared size of 1,000 bytes.
    for name in ("zeros.docx", "zeros_lying.docx"):
        target = os.path.join(d, name)
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.writestr("[Content_Types].xml", "<Types/>")
            with z.open("word/document.xml", "w") as member:
                chunk = bytes(1 << 20)
                for _ in range(200):
                    member.write(chunk)
        if name == "zeros_lying.docx":
            with zipfile.ZipFile(target) as z:
                info = z.getinfo("word/document.xml")
            with open(target, "r+b") as f:
                data = bytearray(f.read())
                struct.pack_into("<I", data, info.header_offset + 22, 1000)
                central = data.rfind(b"PK\x01\x02")
                struct.pack_into("<I", data, central + 24, 1000)
                f.seek(0)
                f.write(data)

    # XLSX: three sheets of shared strings and numbers.
    book = openpyxl.Workbook()
    book.active.title = "First"
    book.active.append(["alpha beta", 1, "gamma"])
    book.active.append(["delta", 2.5])
    second = book.create_sheet("Second")
    second.append(["epsilon", "zeta eta"])
    book.create_sheet("Third").append([3, "theta"])
    wp = book.properties
    wp.title, wp.creator, wp.subject = "Workbook Title", "Ada Lovelace", "Figures"
    wp.description, wp.keywords, wp.lastModifiedBy = "Sheet description", "one, two", "Grace Hopper"
    wp.created = created
    path = os.path.join(d, "book.xlsx")
    book.save(path)
    share_strings(path)
    back = openpyxl.load_workbook(path)
    bp = back.properties
    strings = []
    for sheet in back.worksheets:
        for row in sheet.iter_rows(values_only=True):
            strings += [v for v in row if isinstance(v, str)]
    write(os.path.join(d, "book.xlsx.json"), json.dumps({
        "title": bp.title, "author": bp.creator, "subject": bp.subject, "description": bp.description,
        "keywords": bp.keywords, "last_modified_by": bp.lastModifiedBy,
        "created": stamp(bp.created), "modified": stamp(bp.modified),
        "sheet_count": len(back.sheetnames), "strings": strings,
    }, indent=1))

    # ODT and ODS with their meta.xml properties and statistics.
    def fill_meta(doc, title):
        doc.meta.addElement(dc.Title(text=title))
        doc.meta.addElement(dc.Creator(text="Ada Lovelace"))
        doc.meta.addElement(dc.Subject(text="Engines"))
        doc.meta.addElement(dc.Description(text="An OpenDocument fixture"))
        for word in ("alpha", "beta"):
            doc.meta.addElement(meta.Keyword(text=word))
        doc.meta.addElement(meta.CreationDate(text="2024-01-31T09:30:00"))
        doc.meta.addElement(dc.Date(text="2025-06-07T08:19:10"))
        doc.meta.addElement(meta.DocumentStatistic(pagecount="2", paragraphcount="3", wordcount="9",
                                                   charactercount="51", tablecount="0"))

    odt = OpenDocumentText()
    fill_meta(odt, "Text Title")
    for para in ("Hello", "World", "A third paragraph of words"):
        odt.text.addElement(odf_text.P(text=para))
    odt.save(os.path.join(d, "notes.odt"))
    ods = OpenDocumentSpreadsheet()
    fill_meta(ods, "Sheet Title")
    table = Table(name="Numbers")
    for cells in (("red", "green"), ("blue", "cyan magenta")):
        row = TableRow()
        for value in cells:
            cell = TableCell(valuetype="string")
            cell.addElement(odf_text.P(text=value))
            row.addElement(cell)
        table.addElement(row)
    ods.spreadsheet.addElement(table)
    ods.save(os.path.join(d, "sheet.ods"))
    for name in ("notes.odt", "sheet.ods"):
        doc = load(os.path.join(d, name))
        first = lambda kind: teletype.extractText(doc.meta.getElementsByType(kind)[0])
        write(os.path.join(d, name + ".json"), json.dumps({
            "title": first(dc.Title), "author": first(dc.Creator), "subject": first(dc.Subject),
            "description": first(dc.Description),
            "keywords": [teletype.extractText(k) for k in doc.meta.getElementsByType(meta.Keyword)],
            "created": first(meta.CreationDate), "modified": first(dc.Date),
            "statistics": {k.split("}")[-1]: v for k, v in
                           [(str(a[1]), b) for a, b in doc.meta.getElementsByType(meta.DocumentStatistic)[0]
                            .attributes.items()]},
            "paragraphs": [teletype.extractText(p) for p in doc.getElementsByType(odf_text.P)],
        }, indent=1))

    # content.xml compressed with bzip2, which the parsers refuse.
    with tempfile.TemporaryDirectory() as tmp:
        with zipfile.ZipFile(os.path.join(d, "notes.odt")) as z:
            members = z.namelist()
            z.extractall(tmp)
        target = os.path.join(d, "bzip2.odt")
        run("zip", "-q", "-X", "-0", target, "mimetype", cwd=tmp)
        run("zip", "-q", "-X", target, *[m for m in members if m not in ("mimetype", "content.xml")], cwd=tmp)
        run("zip", "-q", "-X", "-Z", "bzip2", target, "content.xml", cwd=tmp)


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
