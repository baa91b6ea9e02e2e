/*
 * Checks the holders for GLib memory: a GObject holder gives back one reference and no more, and
 * an error holder passed to a C out parameter ends up with just what the callee left there.
 */
#include "framework/glib_ptr.hpp"

#include <gtest/gtest.h>

namespace framework {
namespace {

// Counts the object's finalisation through a weak reference.
struct Watched {
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  bool finalized = false;
  Watched() {
    // The callback writes through the address of finalized, so a Watched must stay where it is
    // until its object is gone.
    g_object_weak_ref(
        object, [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, &finalized);
  }
};

TEST(GObjectPtr, GivesBackTheOneReferenceItHolds) {
  Watched watched;
  {
    // The owner adopts the reference from g_object_new, while new_ref adds a second one whose
    // release leaves the object alive.
    const GObjectPtr<GObject> owner(watched.object);
    { const GObjectPtr<GObject> second = new_ref(watched.object); }
    EXPECT_FALSE(watched.finalized);
  }
  EXPECT_TRUE(watched.finalized);
}

bool read_file(const char* path, GPtr<GError>& error) {
  gchar* contents = nullptr;
  const bool read = g_file_get_contents(path, &contents, nullptr, out_arg(error)) != FALSE;
  const GCharPtr owned(contents);
  return read;
}

TEST(OutArg, TheHolderTakesWhatTheCalleeLeavesAndNothingElse) {
  const struct {
    const char* path;
    bool fails;
  } cases[] = {
      {"/nonexistent/zentrel-glib-ptr-test", true},
      {ZD_SOURCE_DIR "/framework/glib_ptr.hpp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // GLib expects an empty error slot, so out_arg has to drop this older error before the call.
    GPtr<GError> error(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_FAILED, "an older error"));
    EXPECT_EQ(read_file(c.path, error), !c.fails);
    if (c.fails) {
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
    } else {
      EXPECT_EQ(error, nullptr);
    }
  }
}

}  // namespace
}  // namespace framework
