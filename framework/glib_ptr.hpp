#pragma once

// Owners for GLib references: each holds one reference (or one allocation)
// and gives it back when it goes, so that a C++ scope or object shows what
// it owns. Framework-internal; the shell does not call GLib.
//
//   GObjectPtr<T>  any GObject (widgets, streams, D-Bus connections, WebKit
//                  objects): g_object_unref
//   GPtr<T>        the other reference-counted and boxed types, each with its
//                  own free function (GError, GVariant, GUri, ...); a type
//                  without one does not compile
//   GCharPtr, GMallocPtr<T>  memory from g_malloc: g_free
//
// A reference a C callback takes over (a destroy notify, a pointer handed
// through user data) stays a raw pointer at that hand-over.

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace framework {

template <auto Free>
struct GDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GDeleter<&g_object_unref>>;

template <class T = gchar>
using GMallocPtr = std::unique_ptr<T, GDeleter<&g_free>>;
using GCharPtr = GMallocPtr<gchar>;

// The free function of each non-GObject type held; WebKit's own types have
// theirs in gtk_internal.hpp.
template <class T>
struct GFree;
template <>
struct GFree<GError> : GDeleter<&g_error_free> {};
template <>
struct GFree<GVariant> : GDeleter<&g_variant_unref> {};
template <>
struct GFree<GBytes> : GDeleter<&g_bytes_unref> {};
template <>
struct GFree<GUri> : GDeleter<&g_uri_unref> {};
template <>
struct GFree<GMainLoop> : GDeleter<&g_main_loop_unref> {};
template <>
struct GFree<GDBusNodeInfo> : GDeleter<&g_dbus_node_info_unref> {};

template <class T>
using GPtr = std::unique_ptr<T, GFree<T>>;

// A second reference to a GObject the caller does not own.
template <class T>
GObjectPtr<T> new_ref(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

// Lets a C function fill a holder through its out-parameter:
// `g_file_get_contents(path, &text, &size, out_arg(error))`. The holder is
// emptied first and takes what the callee left there at the end of the full
// expression, as GLib's `GError**` convention expects. Not through C varargs
// (g_variant_get): those take a raw pointer's address.
template <class Holder>
class OutArg {
 public:
  explicit OutArg(Holder& holder) : holder_(holder) { holder_.reset(); }
  OutArg(const OutArg&) = delete;
  OutArg& operator=(const OutArg&) = delete;
  ~OutArg() {
    if (raw_ != nullptr) {
      holder_.reset(raw_);
    }
  }
  operator typename Holder::pointer *() { return &raw_; }  // NOLINT(google-explicit-constructor)

 private:
  Holder& holder_;
  typename Holder::pointer raw_ = nullptr;
};

template <class Holder>
OutArg<Holder> out_arg(Holder& holder) {
  return OutArg<Holder>(holder);
}

}  // namespace framework
