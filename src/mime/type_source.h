// The registry's list of file types, as much of it as the extension table
// needs: the subkey names of the classes root and each one's "Content Type"
// value. A Windows port implements `TypeSource` over the registry calls; the
// rules of which names and values count live in `importTypes`, so they are the
// same for every implementation and testable with a fake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mime {

class ExtensionTable;

// Registry value types; only the two string types are taken.
enum class ValueType : uint32_t { string = 1, expandableString = 2, dword = 4 };

struct TypeValue {
    ValueType type;
    // The stored bytes: UTF-16 in little-endian order for the string types.
    std::string data;
};

class TypeSource {
public:
    virtual ~TypeSource() = default;

    // Every subkey name of the classes root, in the order listed. A listing
    // that fails at any index fails as a whole.
    virtual Result<std::vector<std::u16string>> subkeyNames() = 0;

    // The "Content Type" value of one subkey, the subkey opened for reading
    // and closed again whether or not the read succeeded. A read whose buffer
    // is too small is made again with the length the registry asks for.
    virtual Result<TypeValue> contentType(std::u16string_view subkey) = 0;
};

// Adds the content type of every subkey whose name has at least 2 bytes (in
// UTF-8) and begins with ".", in listed order. Values that are not strings,
// and subkeys that cannot be read, are passed over; a failed listing adds
// nothing. Expandable strings are taken as stored, references unexpanded.
void importTypes(TypeSource& source, ExtensionTable& table);

// A string value's text: whole UTF-16 units up to the first NUL, or to the
// end when there is none, in UTF-8.
std::string stringValueText(std::string_view data);

}  // namespace mime
