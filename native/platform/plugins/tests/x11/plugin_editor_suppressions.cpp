// Leak reports this test program must not raise: fontconfig, which Qt loads for the first widget
// with text, and the D-Bus library, which Qt's X11 platform opens for its session services, keep
// one-time allocations for the life of the process and never free them; Qt's own D-Bus connection,
// made on a thread of its own, still holds what it made when a short test ends while it connects.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libQt6DBus.so\n";
}
