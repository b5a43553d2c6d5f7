/*
 * Copies file types from a TypeSource into an extension table. importTypes walks the subkey names,
 * keeps those that look like extensions, reads each one's value and passes its decoded text to
 * ExtensionTable::add.
 */
#include "mime/type_source.h"

#include "mime/extension_table.h"
#include "mime/unicode.h"

namespace mime {

std::string stringValueText(std::string_view data) {
    std::u16string units;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        // Units are read low byte first: bytes 0x41 0x00 give U+0041. An odd trailing byte is
        // dropped.
        char16_t unit = char16_t(static_cast<unsigned char>(data[i]) | static_cast<unsigned char>(data[i + 1]) << 8);
        if (unit == 0) break;
        units += unit;
    }
    return utf16ToUtf8(units);
}

void importTypes(TypeSource& source, ExtensionTable& table) {
    Result<std::vector<std::u16string>> names = source.subkeyNames();
    if (!names) return;
    for (const std::u16string& name : *names) {
        std::string extension = utf16ToUtf8(name);
        if (extension.size() < 2 || extension[0] != '.') continue;
        Result<TypeValue> value = source.contentType(name);
        if (!value) continue;
        if (value->type != ValueType::string && value->type != ValueType::expandableString) continue;
        table.add(extension, stringValueText(value->data));
    }
}

}  // namespace mime
