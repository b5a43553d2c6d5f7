// The table from file extension (".html") to content type. It starts with ten
// built-in entries; further entries go through `add`, which applies the media
// type check and the charset rule. Once built it is only read, so lookups
// from any number of threads need no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mime {

class ExtensionTable {
public:
    // Holds the built-in entries.
    ExtensionTable();

    // Adds (extension, text) when the text is a valid media type. A "text/"
    // type without a charset gets "charset=utf-8" and is stored in its rebuilt
    // form; any other text is stored as given.
    void add(std::string_view extension, std::string_view text);

    // The exact spelling first, then the lower-cased one; empty when neither
    // is known. The view stays valid for the table's life.
    std::string_view lookup(std::string_view extension) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

    void put(std::string_view extension, std::string value);

    Map exact_;
    Map lowerCase_;
};

}  // namespace mime
