#pragma once
// LV2 bundles written by a test where the built test bundles cannot show the case.
#include <filesystem>
#include <fstream>
#include <string>

namespace kiv::testsupport {

inline constexpr const char* kUnloadablePlugin = "http://kiv.invalid/lv2/unloadable";

// Writes into `folder` (for LV2_PATH) one bundle holding the effect kUnloadablePlugin, "Test
// Unloadable", whose library is no shared object: it is listed, and loading it fails.
inline void writeUnloadablePluginBundle(const std::filesystem::path& folder) {
    const std::filesystem::path bundle = folder / "kiv-unloadable.lv2";
    std::filesystem::create_directories(bundle);
    const auto write = [&](const char* name, const std::string& text) {
        std::ofstream(bundle / name, std::ios::binary) << text;
    };
    const std::string subject = "<" + std::string(kUnloadablePlugin) + ">";
    write("manifest.ttl",
          "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
          "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n" +
              subject + " a lv2:Plugin ; lv2:binary <unloadable.so> ; rdfs:seeAlso <unloadable.ttl> .\n");
    write("unloadable.ttl",
          "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
          "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n" +
              subject +
              " a lv2:Plugin , lv2:AmplifierPlugin ; doap:name \"Test Unloadable\" ;\n"
              "    lv2:port [ a lv2:AudioPort , lv2:InputPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name "
              "\"In\" ] ,\n"
              "             [ a lv2:AudioPort , lv2:OutputPort ; lv2:index 1 ; lv2:symbol \"out\" ; lv2:name "
              "\"Out\" ] .\n");
    write("unloadable.so", "not a shared object\n");
}

}  // namespace kiv::testsupport
