// Linked into the tests that run GStreamer, and into vidhost. GLib and GStreamer are built without
// frame pointers, so the sanitizer's fast unwinder stops at g_malloc and every leak inside them
// looks alike; the slower full unwinder gives the whole stack, which the suppressions in
// tests/lsan.supp match. Only a sanitizer build reads this; options given in ASAN_OPTIONS win.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
