#include "mime/mime.h"

#include "mime/extension_table.h"
#include "mime/mime_types_file.h"

namespace mime {

std::string_view extensionOf(std::string_view fileName) {
    size_t at = fileName.find_last_of("./\\");
    if (at == std::string_view::npos || fileName[at] != '.') return {};
    return fileName.substr(at);
}

std::string_view contentTypeForExtension(std::string_view extension) {
    // Built at the first lookup so that start-up does not pay for reading the
    // system's table; the static's guard makes concurrent first callers wait.
    static const ExtensionTable table = buildExtensionTable("/etc/mime.types");
    return table.lookup(extension);
}

}  // namespace mime
