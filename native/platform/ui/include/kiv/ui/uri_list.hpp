#pragma once
// The "text/uri-list" form in which drag sources and clipboards hand over files.
#include <string>
#include <string_view>
#include <vector>

#include "kiv/foundation/result.hpp"

namespace kiv::ui {

// The local file paths of a uri-list, in list order. Lines end in CR LF (a bare LF is accepted too);
// comment lines ("#") and empty lines are skipped. URLs of other schemes and file URLs of another
// host are left out; percent escapes are decoded. Fails when a line is not a URL at all, or when a
// file URL's path cannot be a path (a NUL in it).
foundation::Result<std::vector<std::string>> fileUriListPaths(std::string_view uriList);

}  // namespace kiv::ui
