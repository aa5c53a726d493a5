// Zip archives, read from memory with libzip.
#include <zip.h>

#include <algorithm>
#include <memory>

#include "importer/failure.h"
#include "importer/formats/formats.h"
#include "importer/read/source.h"

namespace importer {
namespace {

errors::Error ZipError(zip_error_t* error) {
  errors::Error err =
      errors::Error::New(std::string("not a readable zip archive: ") + zip_error_strerror(error));
  zip_error_fini(error);
  return err;
}

// The whole content of entry `index`, read to its end so that libzip checks it
// against the entry's CRC; its length must be the size that `stat` declares,
// and at most `room` bytes. Only the declared size is ever held: bytes beyond it
// are counted for the report.
errors::Result<std::string> Unpack(zip_t* archive, zip_int64_t index, const zip_stat_t& stat,
                                   size_t room) {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive, index, 0),
                                                         zip_fclose);
  if (!file) return errors::Error::New(std::string("cannot unpack: ") + zip_strerror(archive));
  std::string content;
  content.reserve(std::min<zip_uint64_t>(stat.size, room));
  uint64_t read = 0;
  char buffer[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      return errors::Error::New(std::string("cannot unpack: ") + zip_file_strerror(file.get()));
    }
    if (n == 0) break;
    read += static_cast<uint64_t>(n);
    if (read > room) return errors::Error::New(TooLargeText() + " unpacked");
    if (read <= stat.size) content.append(buffer, static_cast<size_t>(n));
  }
  if (read != stat.size) {
    return errors::Error::New("declares " + std::to_string(stat.size) + " bytes but holds " +
                              std::to_string(read));
  }
  return content;
}

}  // namespace

errors::Error ReadZip(
    std::string_view bytes,
    const std::function<errors::Error(const std::string& name, std::string_view content)>& read) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return ZipError(&error);
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(
      zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error), zip_discard);
  if (!archive) {
    zip_source_free(source);
    return ZipError(&error);
  }
  zip_error_fini(&error);

  size_t total = 0;
  size_t files = 0;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE)) {
      return errors::Error::New("entry " + std::to_string(i) + ": unreadable");
    }
    const std::string name = stat.name;
    if (name.ends_with('/')) continue;  // a directory
    auto content = Unpack(archive.get(), i, stat, kMaxSourceBytes - total);
    if (!content.ok()) return Located(name, content.error());
    total += content->size();
    ++files;
    if (errors::Error err = read(name, *content)) return err;
  }
  if (files == 0) return errors::Error::New("the archive holds no files");
  return {};
}

}  // namespace importer
