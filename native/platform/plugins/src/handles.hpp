#pragma once
// One owner for every lilv and libplist resource of the module.
#include <lilv/lilv.h>
#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

namespace kiv::plugins::detail {

struct WorldDeleter {
    void operator()(LilvWorld* world) const { lilv_world_free(world); }
};
struct InstanceDeleter {
    void operator()(LilvInstance* instance) const { lilv_instance_free(instance); }
};
struct NodeDeleter {
    void operator()(LilvNode* node) const { lilv_node_free(node); }
};
struct NodesDeleter {
    void operator()(LilvNodes* nodes) const { lilv_nodes_free(nodes); }
};
struct UisDeleter {
    void operator()(LilvUIs* uis) const { lilv_uis_free(uis); }
};
struct LilvTextDeleter {
    void operator()(char* text) const { lilv_free(text); }
};
struct PlistDeleter {
    void operator()(plist_t plist) const { plist_free(plist); }
};
struct PlistBinaryDeleter {
    void operator()(char* bytes) const { plist_to_bin_free(bytes); }
};

// Texts, data and dictionary iterators that the property-list library hands out are malloc'd and
// belong to the caller.
struct PlistMemoryDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

using WorldPtr = std::unique_ptr<LilvWorld, WorldDeleter>;
using InstancePtr = std::unique_ptr<LilvInstance, InstanceDeleter>;
using NodePtr = std::unique_ptr<LilvNode, NodeDeleter>;
using NodesPtr = std::unique_ptr<LilvNodes, NodesDeleter>;
using UisPtr = std::unique_ptr<LilvUIs, UisDeleter>;
using LilvTextPtr = std::unique_ptr<char, LilvTextDeleter>;
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;
using PlistBinaryPtr = std::unique_ptr<char, PlistBinaryDeleter>;
using PlistTextPtr = std::unique_ptr<char, PlistMemoryDeleter>;
using PlistDictIterPtr = std::unique_ptr<std::remove_pointer_t<plist_dict_iter>, PlistMemoryDeleter>;

// The text of a node the caller owns, or "" for none.
inline std::string nodeText(const LilvNode* node) {
    if (!node) return {};
    const char* text = lilv_node_as_string(node);
    return text ? text : "";
}

}  // namespace kiv::plugins::detail
