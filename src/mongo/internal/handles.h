// Owning handles of driver objects, each destroyed by the driver's own function.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>

namespace mongo {

// The destroy function is a template argument, not a stored pointer, so the deleter has no state
// and a handle can be default-constructed empty, without naming a function.
template <class T, void (*Destroy)(T*)>
struct DriverDeleter {
  // unique_ptr calls its deleter only for a non-null pointer, so an empty handle never reaches
  // Destroy.
  void operator()(T* p) const { Destroy(p); }
};
using Collection = std::unique_ptr<mongoc_collection_t,
                                   DriverDeleter<mongoc_collection_t, mongoc_collection_destroy>>;
using Cursor =
    std::unique_ptr<mongoc_cursor_t, DriverDeleter<mongoc_cursor_t, mongoc_cursor_destroy>>;
using ClientSession =
    std::unique_ptr<mongoc_client_session_t,
                    DriverDeleter<mongoc_client_session_t, mongoc_client_session_destroy>>;
using ReadPrefs = std::unique_ptr<mongoc_read_prefs_t,
                                  DriverDeleter<mongoc_read_prefs_t, mongoc_read_prefs_destroy>>;

}  // namespace mongo
