// For every test that runs GTK in this process: the font library keeps
// caches it never frees.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
