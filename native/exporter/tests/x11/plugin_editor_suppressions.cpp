// Leak reports this test program must not raise: fontconfig, which Qt loads for the first widget
// with text, and the D-Bus library, which Qt's X11 platform opens for its session services, keep
// one-time allocations for the life of the process and never free them. Qt's own session bus
// connection is made on a thread of its own: a test of a few hundred milliseconds can end while that
// thread still holds what it made (an object Qt Core allocated, with strings Qt D-Bus gave it, in
// about one run in ten on two cores); those allocations are Qt's, made inside its libraries.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libQt6DBus.so\nleak:libQt6Core.so\n";
}
