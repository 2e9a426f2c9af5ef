// Leak reports this test program must not raise: fontconfig, which Qt loads for the first widget
// with text, keeps its configuration for the life of the process and never frees it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
