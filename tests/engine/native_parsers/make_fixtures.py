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
