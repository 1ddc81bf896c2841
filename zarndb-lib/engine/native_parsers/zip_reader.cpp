#include "zarndb-lib/engine/native_parsers/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::parsers {
namespace {

constexpr std::size_t kReadChunk = 1 << 20;

std::string category(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_EOF:
      return "invalid Zip archive: ";
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_OPNOTSUPP:
      return "unsupported Zip archive: ";
    default:
      return "i/o error: ";
  }
}

// The description of a libzip error; copies the text before the error goes.
std::string describe(zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  if (code == ZIP_ER_NOENT) return "specified file not found in archive";
  return category(code) + zip_error_strerror(error);
}

std::string describe_code(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = describe(&error);
  zip_error_fini(&error);
  return text;
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

std::expected<ZipArchive, std::string> ZipArchive::open(core::ByteView data) {
  // libzip takes an empty buffer for an empty new archive; here it is none.
  if (data.empty()) return std::unexpected(describe_code(ZIP_ER_NOZIP));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    std::string text = describe(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  ::zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = describe(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}
ZipArchive::~ZipArchive() {
  if (archive_) zip_discard(archive_);
}

std::vector<std::string> ZipArchive::names() const {
  std::vector<std::string> out;
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_, zip_uint64_t(i), 0);
    out.emplace_back(name ? name : "");
  }
  return out;
}

std::expected<std::string, ZipMemberError> ZipArchive::read_text(std::string_view name) const {
  using Stage = ZipMemberError::Stage;
  const auto fail = [](Stage stage, std::string text) {
    return std::unexpected(ZipMemberError{stage, std::move(text)});
  };
  const std::string wanted(name);
  const zip_int64_t index = zip_name_locate(archive_, wanted.c_str(), 0);
  if (index < 0) return fail(Stage::Open, describe(zip_get_error(archive_)));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, zip_uint64_t(index), 0, &st) != 0) {
    return fail(Stage::Open, describe(zip_get_error(archive_)));
  }
  // Refused here whatever libzip could do: no password is ever given, and
  // only stored and deflated members are read.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return fail(Stage::Open, "unsupported Zip archive: encrypted member");
  }
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
    return fail(Stage::Open, "unsupported Zip archive: compression method " + std::to_string(st.comp_method));
  }
  if (!(st.valid & ZIP_STAT_SIZE)) return fail(Stage::Read, "invalid Zip archive: member size unknown");
  if (st.size > kMaxMemberBytes) return fail(Stage::Read, "unsupported Zip archive: member larger than 64 MiB");
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_, zip_uint64_t(index), 0));
  if (!file) return fail(Stage::Open, describe(zip_get_error(archive_)));

  // The declared size (at most the cap) is read into place, in memory taken
  // but not touched beforehand; one more byte read must find the end, so a
  // member whose data inflates beyond it is refused without holding more, and
  // the end is where libzip checks the CRC.
  const std::size_t declared = std::size_t(st.size);
  std::optional<ZipMemberError> error;
  std::string text;
  // The operation's own size argument is not used: libstdc++ 12 passes the
  // capacity it allocated, which may exceed the size asked for.
  text.resize_and_overwrite(declared, [&](char* buffer, std::size_t) {
    std::size_t got = 0;
    while (got < declared) {
      const zip_int64_t n = zip_fread(file.get(), buffer + got, std::min(kReadChunk, declared - got));
      if (n <= 0) {
        error = n < 0 ? ZipMemberError{Stage::Read, describe(zip_file_get_error(file.get()))}
                      : ZipMemberError{Stage::Read, "invalid Zip archive: member smaller than its declared size"};
        break;
      }
      got += std::size_t(n);
    }
    return got;
  });
  if (error) return std::unexpected(std::move(*error));
  char extra;
  const zip_int64_t n = zip_fread(file.get(), &extra, 1);
  if (n < 0) return fail(Stage::Read, describe(zip_file_get_error(file.get())));
  if (n > 0) return fail(Stage::Read, "invalid Zip archive: member larger than its declared size");
  if (!fuzzy::is_valid_utf8(text)) return fail(Stage::Read, "i/o error: stream did not contain valid UTF-8");
  return text;
}

}  // namespace zarndb::parsers
