// Native parser benchmark, every figure a ratio against an anchor measured in
// the same run (best of three each):
// - parse_pdf on a 50 MB uncompressed PDF against pdftotext on it;
// - parse_text on 100 MB of UTF-8 against wc -l -w -m (C.UTF-8);
// - parse_msoffice on a DOCX with a 20 MB document.xml against unzip -p of it;
// - adversarial 8 MiB inputs against a benign 8 MiB input of the same parser
//   (unmatched "<<", unclosed strings, a million "<h1", a root tag of prefixed
//   namespaces, nested and numerous boxes, a long chain of ID3 frames).
// ZARNDB_BENCH_PARSER_SCALE (default 1) scales the sizes for a quick look.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/native_parsers/audio.h"
#include "zarndb-lib/engine/native_parsers/html.h"
#include "zarndb-lib/engine/native_parsers/msoffice.h"
#include "zarndb-lib/engine/native_parsers/pdf.h"
#include "zarndb-lib/engine/native_parsers/text.h"
#include "zarndb-lib/engine/native_parsers/video.h"

using namespace zarndb;

namespace {

// Generates inputs in memory, times the native parsers on them and sets each time beside an
// anchor. For PDF, text and DOCX the same bytes also exist as a file, and the anchor is a
// command-line tool run on it through the shell; for the adversarial cases the anchor is the same
// parser on a benign input. Parsers and tools are both timed by best_of_three, and line() prints
// one row per comparison. A parser error or a failing command ends the process, so the hostile
// inputs have to be parsed successfully too.
double scale() {
  const char* v = std::getenv("ZARNDB_BENCH_PARSER_SCALE");
  return v && *v ? std::strtod(v, nullptr) : 1.0;
}

// A scale of 0.5 turns 50,000,000 bytes into 25,000,000; the floor of 4,096 keeps very small
// scales from producing next to no input.
std::size_t scaled(std::size_t bytes) { return std::max<std::size_t>(4096, std::size_t(double(bytes) * scale())); }

// Takes the minimum, so a disturbance that slows one or two of the runs does not show. The start
// value lies above any real duration, so the first run replaces it.
template <class Fn>
double best_of_three(Fn fn) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, bench::seconds_since(t0));
  }
  return best;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

using Parse = parsers::ParseOutcome (*)(core::ByteView, std::string_view, std::string_view, std::uint64_t);

// The outcome is destroyed at the end of the timed lambda, so freeing the parser's result is part
// of the figure.
double time_parser(Parse parse, const std::string& bytes, const char* name) {
  return best_of_three([&] {
    auto out = parse(core::as_bytes(bytes), name, "", bytes.size());
    if (!out) {
      std::fprintf(stderr, "parser failed on %s: %s\n", name, out.error().c_str());
      std::exit(1);
    }
  });
}

// The ratio is the anchor's time over the measured one, so above 1 means faster than the anchor:
// 200 ms against 300 ms prints 1.50.
void line(const char* what, double seconds, double anchor, const char* anchor_name) {
  std::printf("%-52s %9.2f ms  %-12s %9.2f ms  ratio %6.2f\n", what, seconds * 1e3, anchor_name, anchor * 1e3,
              anchor / seconds);
}

// Builds lines of 1 to 12 words that mix characters of one, two and three UTF-8 bytes. The size is
// checked only between lines, so the result can run a little past the requested bytes but never
// ends inside a character.
std::string words_text(std::size_t bytes, std::uint64_t seed) {
  static const char* kWords[] = {"alpha",
                                 "beta",
                                 "Gr\xC3\xBC\xC3\x9F"
                                 "e",
                                 "\xE6\x97\xA5\xE6\x9C\xAC",
                                 "document",
                                 "x",
                                 "parser",
                                 "caf\xC3\xA9",
                                 "lorem",
                                 "ipsum"};
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    const int n = 1 + int(rng() % 12);
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += kWords[rng() % std::size(kWords)];
    }
    out += '\n';
  }
  return out;
}

// A valid PDF: pages whose content streams show lines of text uncompressed.
std::string make_pdf(std::size_t bytes) {
  // Each line moves 14 units down, so 40 lines starting at 770 end at 210 and stay on the page.
  const std::string line_text = "(The quick brown fox jumps over the lazy dog and keeps on running) Tj 0 -14 Td\n";
  const std::size_t per_page = 40;
  std::string content = "BT /F1 11 Tf 72 770 Td\n";
  for (std::size_t i = 0; i < per_page; ++i) content += line_text;
  content += "ET\n";
  // The 200 bytes allow for the page object and the wrapping around each stream. The content is
  // 3,186 bytes, so 50,000,000 bytes give 14,766 pages; tiny sizes still get one.
  const std::size_t pages = std::max<std::size_t>(1, bytes / (content.size() + 200));
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  const auto object = [&](const std::string& body) {
    // The offset is taken before the object is appended, and the number of offsets then serves as
    // the object's number. Objects must therefore be added in numerical order, or the references
    // written into them would point at the wrong ones.
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  // 1 catalog, 2 pages, 3 font, 4 info, then page i at 5 + 2i and its content at 6 + 2i.
  std::string kids;
  for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(5 + 2 * i) + " 0 R ";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  object("<< /Title (Benchmark) /Author (ZarnDB) /Producer (parser_bench) >>");
  for (std::size_t i = 0; i < pages; ++i) {
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
           std::to_string(6 + 2 * i) + " 0 R >>");
    // The content ends in a newline of its own, which /Length includes, so endstream can follow
    // directly.
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  const std::size_t xref = pdf.size();
  // The count is one higher than the number of objects written because the table starts with the
  // free entry for object 0.
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (std::size_t off : offsets) {
    // A cross-reference entry has to be exactly 20 bytes, since readers find entries by
    // multiplication; the space before the newline makes up the two-byte line end.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R /Info 4 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Appends whole units only, so the result may be longer than asked: a 12-byte unit and 4,096 bytes
// give 342 units, or 4,104 bytes. The unit must not be empty, or the loop would not end.
std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

// Most significant byte first, the order that both MP4 boxes and ID3 frame sizes use: 258 becomes
// the bytes 0, 0, 1, 2.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The size field counts its own 8-byte header, so a box with an empty payload has size 8.
std::string box(std::string_view type, const std::string& payload) {
  return be32(std::uint32_t(payload.size() + 8)) + std::string(type) + payload;
}

}  // namespace

int main() {
  const auto dir = bench::temp_dir("parsers");

  // --- PDF against pdftotext ---
  {
    const std::string pdf = make_pdf(scaled(50'000'000));
    const auto path = dir / "big.pdf";
    write_file(path, pdf);
    const double ours = time_parser(parsers::parse_pdf, pdf, "big.pdf");
    const double anchor = best_of_three([&] { run_or_die("pdftotext -q '" + path.string() + "' /dev/null"); });
    std::printf("PDF of %.1f MB\n", pdf.size() / 1e6);
    line("parse_pdf", ours, anchor, "pdftotext");
  }

  // --- text against wc ---
  {
    const std::string text = words_text(scaled(100'000'000), 1);
    const auto path = dir / "big.txt";
    write_file(path, text);
    const double ours = time_parser(parsers::parse_text, text, "big.txt");
    const double anchor =
        best_of_three([&] { run_or_die("LC_ALL=C.UTF-8 wc -l -w -m < '" + path.string() + "' > /dev/null"); });
    std::printf("text of %.1f MB\n", text.size() / 1e6);
    line("parse_text", ours, anchor, "wc -l -w -m");
  }

  // --- DOCX against unzip -p ---
  {
    std::string document = "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>";
    std::mt19937_64 rng(2);
    while (document.size() < scaled(20'000'000)) {
      document += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t>";
      // The words contain no markup characters, so they can go into the XML without escaping.
      document += words_text(200 + rng() % 200, rng());
      document += "</w:t></w:r></w:p>";
    }
    document += "</w:body></w:document>";
    const auto docx_dir = dir / "docx";
    std::filesystem::create_directories(docx_dir / "word");
    write_file(docx_dir / "word" / "document.xml", document);
    write_file(docx_dir / "[Content_Types].xml", "<Types/>");
    const auto docx = dir / "big.docx";
    // Changing into the directory first makes the entry names relative, so the part is stored as
    // word/document.xml, the name the unzip command asks for. The quotes keep the shell from
    // reading the square brackets as a pattern.
    run_or_die("cd '" + docx_dir.string() + "' && zip -q -X '" + docx.string() +
               "' '[Content_Types].xml' word/document.xml");
    std::ifstream in(docx, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const double ours = time_parser(parsers::parse_msoffice, bytes, "big.docx");
    const double anchor =
        best_of_three([&] { run_or_die("unzip -p '" + docx.string() + "' word/document.xml > /dev/null"); });
    std::printf("DOCX with a %.1f MB document.xml (%.1f MB archive)\n", document.size() / 1e6, bytes.size() / 1e6);
    line("parse_msoffice", ours, anchor, "unzip -p");
  }

  // --- adversarial inputs against benign ones of the same size ---
  const std::size_t size = scaled(8 << 20);
  std::printf("adversarial %.1f MiB inputs against a benign one of the same parser (ratio: benign / adversarial)\n",
              size / 1048576.0);
  // The hostile time goes in as the measured value and the benign one as the anchor. A ratio near
  // 1 means the hostile input costs no more than ordinary data, while 0.10 means it takes ten
  // times as long, as work that grows faster than the input would show.
  const auto adversarial = [&](const char* what, Parse parse, const std::string& benign, const std::string& hostile) {
    const double b = time_parser(parse, benign, "benign");
    const double h = time_parser(parse, hostile, "hostile");
    line(what, h, b, "benign");
  };
  const std::string benign_pdf = make_pdf(size);
  adversarial("parse_pdf: unmatched << (scan for the dictionary)", parsers::parse_pdf, benign_pdf,
              "%PDF-1.4\n" + repeat("<< /Title (t) ", size));
  adversarial("parse_pdf: one run of < (scan for the dictionary)", parsers::parse_pdf, benign_pdf,
              "%PDF-1.4\n" + repeat("<", size) + " /Producer (p) >>");
  // Parentheses nest inside PDF strings, so every unit opens one more level and none is closed. A
  // parser that searched to the end of the input from each of them would take quadratic time.
  adversarial("parse_pdf: unclosed strings in one text object", parsers::parse_pdf, benign_pdf,
              "%PDF-1.4\nstream\nBT " + repeat("(a ", size) + " ET\nendstream\n");
  const std::string benign_html = "<html><head><title>t</title></head><body>" +
                                  repeat("<h2>Section</h2><p>Some <b>text</b> &amp; more.</p>\n", size);
  adversarial("parse_html: a million <h1 without closing", parsers::parse_html, benign_html,
              "<html>" + repeat("<h1 ", size));
  adversarial("parse_html: <h1> of every level, none closed", parsers::parse_html, benign_html,
              "<html>" + repeat("<h1><h2><h3><h4><h5><h6>", size));
  adversarial("parse_html: root tag of prefixed namespaces", parsers::parse_html,
              "<r>" + repeat("<p>xml text</p>", size), "<r " + repeat("xmlns:", size) + "=\"urn:x\">");
  // The video and audio parsers read headers only, so their benign inputs
  // carry 8 MiB in the structures they do read: tag values of 1 MiB each.
  std::string items;
  for (int i = 0; i < 8; ++i)
    items +=
        box("\xA9"
            "cmt",
            box("data", std::string(8, '\0') + std::string(size / 8, 'c')));
  // The four bytes ahead of ilst are needed because meta carries a version and flags before its
  // child boxes.
  const std::string benign_mp4 = box("ftyp", "isom" + be32(0)) +
                                 box("moov", box("mvhd", std::string(100, '\0')) +
                                                 box("udta", box("meta", std::string(4, '\0') + box("ilst", items))));
  // Boxes nested as deep as 8 MiB of headers allow, each one's size running to the end.
  std::string nested;
  // Every level is nothing but an 8-byte header, so the depth is the size divided by 8.
  const std::size_t levels = size / 8;
  nested.reserve(levels * 8);
  for (std::size_t depth = 0; depth < levels; ++depth) {
    // Each size covers its own header and all deeper ones: three levels would get 24, 16 and 8.
    // Writing the headers from the outside in keeps this linear, whereas nesting calls to box()
    // would copy the whole payload again at each level.
    nested += be32(std::uint32_t((levels - depth) * 8));
    nested += depth == 0 ? "moov" : depth % 2 ? "trak" : "mdia";
  }
  adversarial("parse_video: deeply nested boxes", parsers::parse_video, benign_mp4, nested);
  // Half of the bytes go to each kind of box, which at scale 1 makes 524,288 empty boxes directly
  // in moov and as many in trak.
  adversarial("parse_video: a million empty boxes in moov and trak", parsers::parse_video, benign_mp4,
              box("moov", repeat(box("free", ""), size / 2) + box("trak", repeat(box("mdia", ""), size / 2))));
  std::string big_frames;
  for (int i = 0; i < 8; ++i) {
    const std::string text = std::string(1, '\0') + std::string(size / 8, 'a');
    big_frames += std::string(i % 2 ? "TIT2" : "TALB") + be32(std::uint32_t(text.size())) + std::string(2, '\0') + text;
  }
  const auto id3 = [](const std::string& frames) {
    const std::size_t tag = frames.size();
    // The length is passed explicitly because the literal contains zero bytes and would otherwise
    // be cut at the first. The tag size is stored as four groups of 7 bits, unlike the plain
    // 32-bit frame sizes, so 300 becomes 0, 0, 2, 44; it can express at most 268,435,455 bytes.
    return std::string("ID3\x03\0\0", 6) +
           std::string{char((tag >> 21) & 0x7F), char((tag >> 14) & 0x7F), char((tag >> 7) & 0x7F), char(tag & 0x7F)} +
           frames + "\xFF\xFB\x90\x64";
  };
  // The benign tag has eight large frames, while the hostile one packs the same size with 12-byte
  // frames, 699,051 of them at scale 1, so the cost per frame dominates.
  adversarial("parse_audio: a long chain of ID3 frames", parsers::parse_audio, id3(big_frames),
              id3(repeat(std::string("TIT2\0\0\0\x02\0\0\0x", 12), size)));

  bench::remove_temp_dirs();
  return 0;
}
