#include "world_nodes.hpp"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/event/event.h>
#include <lv2/midi/midi.h>
#include <lv2/port-props/port-props.h>
#include <lv2/ui/ui.h>

#include <new>

#include "kiv/foundation/dispatch.hpp"

namespace kiv::plugins::detail {
namespace {

constexpr const char* kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* kDoapName = "http://usefulinc.com/ns/doap#name";

// lilv and the parser under it go on with a null pointer where an allocation fails (a SIGSEGV while
// the bundles' descriptions are read), so a world is loaded only where the address space has room
// for it. Measured with 119 bundles (the LV2 core bundles and plugins, 0.9 MB of descriptions)
// installed: an exporter holding 239 MiB of address space listed them under a limit of 268 MiB and
// more, and ended by a signal at 248-264 MiB; asked with room to spare.
constexpr std::size_t kWorldRoom = std::size_t{48} << 20;

}  // namespace

WorldPtr loadAll() {
    if (!foundation::hasAddressSpaceFor(kWorldRoom)) throw std::bad_alloc();
    WorldPtr world(lilv_world_new());
    if (!world) throw std::bad_alloc();
    lilv_world_load_all(world.get());
    return world;
}

WorldNodes::WorldNodes(LilvWorld* world)
    : audioPort(lilv_new_uri(world, LV2_CORE__AudioPort)),
      controlPort(lilv_new_uri(world, LV2_CORE__ControlPort)),
      cvPort(lilv_new_uri(world, LV2_CORE__CVPort)),
      atomPort(lilv_new_uri(world, LV2_ATOM__AtomPort)),
      eventPort(lilv_new_uri(world, LV2_EVENT__EventPort)),
      inputPort(lilv_new_uri(world, LV2_CORE__InputPort)),
      outputPort(lilv_new_uri(world, LV2_CORE__OutputPort)),
      connectionOptional(lilv_new_uri(world, LV2_CORE__connectionOptional)),
      toggled(lilv_new_uri(world, LV2_CORE__toggled)),
      integer(lilv_new_uri(world, LV2_CORE__integer)),
      enumeration(lilv_new_uri(world, LV2_CORE__enumeration)),
      logarithmic(lilv_new_uri(world, LV2_PORT_PROPS__logarithmic)),
      atomSupports(lilv_new_uri(world, LV2_ATOM__supports)),
      midiEvent(lilv_new_uri(world, LV2_MIDI__MidiEvent)),
      rdfType(lilv_new_uri(world, kRdfType)),
      doapName(lilv_new_uri(world, kDoapName)),
      minorVersion(lilv_new_uri(world, LV2_CORE__minorVersion)),
      microVersion(lilv_new_uri(world, LV2_CORE__microVersion)),
      x11Ui(lilv_new_uri(world, LV2_UI__X11UI)),
      requiredFeature(lilv_new_uri(world, LV2_CORE__requiredFeature)) {}

LoadedWorld::LoadedWorld() : world(loadAll()), nodes(world.get()) {}

}  // namespace kiv::plugins::detail
