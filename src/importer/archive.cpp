// Zip archives, read from memory with libzip.
#include <zip.h>

#include <memory>

#include "importer/formats.h"
#include "importer/source.h"

namespace importer {
namespace {

// Takes over the error: its text is copied into the result before zip_error_fini releases it, so
// callers must not use it afterwards.
errors::Error ZipError(zip_error_t* error) {
  errors::Error err =
      errors::Error::New(std::string("not a readable zip archive: ") + zip_error_strerror(error));
  zip_error_fini(error);
  return err;
}

}  // namespace

errors::Result<std::vector<ArchiveFile>> ReadZip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves `bytes` with the caller: the archive reads them in place, so they must outlive
  // it, as they do until this function returns.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return ZipError(&error);
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(zip_open_from_source(source, ZIP_RDONLY, &error),
                                                   zip_discard);
  if (!archive) {
    // libzip takes over the source only when opening succeeds; after a failure it is still ours to
    // free.
    zip_source_free(source);
    return ZipError(&error);
  }
  zip_error_fini(&error);

  std::vector<ArchiveFile> files;
  size_t total = 0;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE)) {
      return errors::Error::New("entry " + std::to_string(i) + ": unreadable");
    }
    const std::string name = stat.name;
    if (name.ends_with('/')) continue;  // a directory
    total += stat.size;
    // Checked before the content is allocated, from the sizes the archive declares. The first test
    // also covers a size so large that adding it wraps `total` round to a small number.
    if (stat.size > kMaxSourceBytes || total > kMaxSourceBytes) {
      return errors::Error::New(name + ": larger than " + std::to_string(kMaxSourceBytes >> 20) +
                                " MiB unpacked");
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive.get(), i, 0),
                                                           zip_fclose);
    std::string content(stat.size, '\0');
    if (!file ||
        zip_fread(file.get(), content.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      // A failed open leaves no file to ask, so the reason then comes from the archive.
      const char* why = file ? zip_file_strerror(file.get()) : zip_strerror(archive.get());
      return errors::Error::New(name + ": cannot unpack: " + why);
    }
    files.push_back({name, std::move(content)});
  }
  return files;
}

}  // namespace importer
